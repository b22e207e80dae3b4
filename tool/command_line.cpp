#include "tool/command_line.hpp"

#include <cstdio>
#include <cstdlib>

#include "tool/decrypt_file.hpp"
#include "tool/platform.hpp"

namespace {

// The name shown in the usage line: the running executable, or failing that
// the name it was started under.
const char* program_path(int argc, char* argv[])
{
    if (const char* path = executable_path())
        return path;
    if (argc > 0 && argv[0] != nullptr)
        return argv[0];
    return "kestrelfix";
}

void print_usage(const char* program)
{
    std::printf("Kestrelfix 1.0\n"
                "--------------\n"
                "Decrypts files encrypted by the trojan Dusklock.\n"
                "\n"
                "Usage: %s <file>\n"
                "  <file>\tfile to decrypt\n",
                program);
}

} // namespace

int run_command_line(int argc, char* argv[])
{
    std::printf("\n");
    if (argc < 2) {
        print_usage(program_path(argc, argv));
        return EXIT_FAILURE;
    }
    decrypt_file(argv[1]);
    return EXIT_SUCCESS;
}
