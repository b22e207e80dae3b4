#include "tool/command_line.hpp"

#include <cstdio>
#include <cstdlib>

#include "tool/decrypt_file.hpp"
#include "tool/platform.hpp"

namespace {

// The usage line shows the running executable, or where the system cannot
// tell it, the name the tool was started under.
void print_usage(int argc, char* argv[])
{
    char* executable = executable_path();
    const char* program = executable;
    if (program == nullptr)
        program = argc > 0 && argv[0] != nullptr ? argv[0] : "kestrelfix";
    std::printf("Kestrelfix 1.0\n"
                "--------------\n"
                "Decrypts files encrypted by the trojan Dusklock.\n"
                "\n"
                "Usage: %s <file>\n"
                "  <file>\tfile to decrypt\n",
                program);
    std::free(executable);
}

} // namespace

int run_command_line(int argc, char* argv[])
{
    std::printf("\n");
    if (argc < 2) {
        print_usage(argc, argv);
        return EXIT_FAILURE;
    }
    decrypt_file(argv[1]);
    return EXIT_SUCCESS;
}
