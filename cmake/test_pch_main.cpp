// Only there to give the tests' precompiled headers a target of their own.
int main() { return 0; }
