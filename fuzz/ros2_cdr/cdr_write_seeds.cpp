// Rewrites the seed corpus: cdr_write_seeds <corpus dir>. Not a test; run by hand when the
// fuzzed types change.
#include "../seed_files.hpp"
#include "cdr_seeds.hpp"

int main(int argc, char** argv) { return korva_fuzz::write_seed_files(argc, argv, korva_cdr_fuzz::samples()); }
