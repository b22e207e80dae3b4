// Writes the samples of examples/ into a folder, enciphered by the test
// support's own cipher (not the tool's):
//
//   build/test/tests/make_examples examples
//
// examples_test fails when the checked-in files differ from what this writes.
#include <cstdio>
#include <exception>

#include "support/examples.hpp"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_examples FOLDER\n");
        return 2;
    }
    try {
        write_examples(fs::u8path(argv[1]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_examples: %s\n", e.what());
        return 1;
    }
    return 0;
}
