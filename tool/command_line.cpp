#include "tool/command_line.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tool/decrypt_file.hpp"
#include "tool/messages.hpp"
#include "tool/platform.hpp"

namespace {

void print(std::FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
}

// The usage line shows the running executable, or where the system cannot
// tell it, the name the tool was started under.
void print_usage(int argc, char* argv[])
{
    std::string program = platform::executable_path();
    if (program.empty())
        program = argc > 0 && argv[0] != nullptr ? argv[0] : "kestrelfix";
    print(stdout, messages::usage_banner(program.c_str()));
}

// One restore, its lines printed as the job reaches them: standard output is
// flushed after each, so that a run that is stopped has told how far it got.
int restore(const char* path_argument)
{
    const std::string path = path_argument;
    RestoreContext context;
    context.on_stage = [&](Stage stage) {
        print(stdout, messages::stage_line(stage, path, path + BACKUP_SUFFIX));
        std::fflush(stdout);
    };
    const Outcome outcome = decrypt_file(context, path);
    switch (outcome.result) {
    case Result::restored:
        return EXIT_SUCCESS;
    case Result::not_encrypted:
        print(stdout, messages::not_encrypted_line(path));
        return EXIT_SUCCESS;
    case Result::failed:
        break;
    }
    std::fflush(stdout); // both streams keep their order in one log
    print(stderr, messages::error_line(outcome.failed_step, outcome.failed_path));
    return EXIT_FAILURE;
}

// Every line on standard output is part of what the run tells; when they
// could not all be written, the run fails, after the restore has finished.
int close_output(int status, platform::Error closed)
{
    errno = 0;
    const bool failed_before = std::ferror(stdout) != 0;
    const bool failed_now = std::fclose(stdout) != 0;
    platform::Error error = closed;
    if (error == 0 && (failed_before || failed_now))
        error = errno != 0 ? errno : EIO;
    if (error == 0)
        return status;
    print(stderr, messages::output_error_line("kestrelfix", platform::error_text(error)));
    return EXIT_FAILURE;
}

} // namespace

int run_command_line(int argc, char* argv[])
{
    const platform::Error output_closed = platform::prepare_standard_streams();
    print(stdout, "\n");
    int status = EXIT_FAILURE;
    if (argc < 2)
        print_usage(argc, argv);
    else
        status = restore(argv[1]);
    return close_output(status, output_closed);
}
