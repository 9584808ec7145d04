// Proves a tool builds and runs on the board; deliberately depends on nothing.
#include <iostream>

int main() {
  std::cout << "Hello KorvaIO! At least compilation worked." << std::endl;
  return 0;
}
