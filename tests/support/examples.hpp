// The samples in examples/: what each file holds, and whether it is
// enciphered there. make_examples writes them; examples_test checks that the
// checked-in files are exactly what it writes and that they restore.
#ifndef KESTRELFIX_TESTS_EXAMPLES_HPP
#define KESTRELFIX_TESTS_EXAMPLES_HPP

#include <string>
#include <vector>

#include "files.hpp"

struct ExampleFile {
    std::string path;  // below examples/, with /
    std::string plain; // the text it holds, or restores to
    bool encrypted;    // whether the file is written enciphered behind the marker
};

// Every file of examples/ but its README.md.
const std::vector<ExampleFile>& example_files();

// Writes example_files() into folder, making the folders below it.
void write_examples(const fs::path& folder);

#endif
