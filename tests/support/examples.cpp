#include "examples.hpp"

const std::vector<ExampleFile>& example_files()
{
    static const std::string letter = "Dear reader,\n"
                                      "\n"
                                      "if you can read this, kestrelfix has restored the file: it was\n"
                                      "enciphered as Dusklock enciphers files, and the enciphered copy is\n"
                                      "now beside it as letter.txt.bak.\n";
    static const std::vector<ExampleFile> files = {
        // One file for kestrelfix, and the text it restores to beside it.
        {"letter.txt", letter, true},
        {"plain/letter.txt", letter, false},
        // A folder for kestrelfix-tree: two files to restore (one in a folder
        // below), one that was never enciphered, and one whose backup name is
        // taken by a backup of the user's own.
        {"folder/budget.csv", "month,rent,food\nJanuary,800,310\nFebruary,800,295\n", true},
        {"folder/budget.csv.bak", "month,rent,food\nJanuary,800,310\n", false},
        {"folder/letters/bank.txt", "To the bank: please send the December statement again.\n", true},
        {"folder/notes.txt", "Call the plumber on Monday.\nBuy a new disk for the backups.\n", true},
        {"folder/todo.txt", "This file was never enciphered: it is left as it is.\n", false},
    };
    return files;
}

void write_examples(const fs::path& folder)
{
    for (const ExampleFile& file : example_files()) {
        const fs::path path = folder / fs::u8path(file.path);
        fs::create_directories(path.parent_path());
        const Bytes plain = to_bytes(file.plain);
        write_file(path, file.encrypted ? encipher(plain) : plain);
    }
}
