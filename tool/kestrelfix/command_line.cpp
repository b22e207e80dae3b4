#include "tool/kestrelfix/command_line.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool/job/decrypt_file.hpp"
#include "tool/messages.hpp"
#include "tool/platform/platform.hpp"
#include "tool/streams.hpp"

namespace {

// Standard output, with the reason of its first failed write kept: by the
// time the run ends, errno tells of other calls.
class Output {
public:
    void print(const std::string& text)
    {
        errno = 0;
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
            keep_errno(errno);
    }

    void flush()
    {
        errno = 0;
        if (std::fflush(stdout) != 0)
            keep_errno(errno);
    }

    // Closes standard output; the first error it met, none when every line
    // went out.
    platform::Error close()
    {
        if (const platform::Error error = close_stream(stdout))
            keep(error);
        return error_;
    }

    // The first error is the one told, such as a closed standard output met
    // before any write.
    void keep(const platform::Error& error)
    {
        if (!error_)
            error_ = error;
    }

private:
    // The C library's errno after a failed call of its streams.
    void keep_errno(int error) { keep(platform::c_error(error != 0 ? error : EIO)); }

    platform::Error error_;
};

// The usage line shows the running executable, or where the system cannot
// tell it, the name the tool was started under.
void print_usage(Output& out, int argc, char* argv[])
{
    std::string program = platform::executable_path();
    if (program.empty())
        program = argc > 0 && argv[0] != nullptr ? argv[0] : "kestrelfix";
    out.print(messages::usage_banner(program.c_str()));
}

// One restore, its lines printed as the job reaches them: standard output is
// flushed after each, so that a run that is stopped has told how far it got.
int restore(Output& out, const char* path_argument)
{
    const std::string path = path_argument;
    RestoreContext context;
    context.on_stage = [&](Stage stage) {
        out.print(messages::stage_line(stage, path, path + BACKUP_SUFFIX));
        out.flush();
    };
    const Outcome outcome = decrypt_file(context, path);
    switch (outcome.result) {
    case Result::restored:
    case Result::resumed: // these three come of the whole-folder tool's jobs alone
    case Result::already_restored:
    case Result::leftover_removed:
        return EXIT_SUCCESS;
    case Result::not_encrypted:
        out.print(messages::not_encrypted_line(path));
        return EXIT_SUCCESS;
    case Result::failed:
        break;
    }
    out.flush(); // both streams keep their order in one log
    print(stderr, messages::error_line(outcome.failed_step, outcome.failed_path));
    return EXIT_FAILURE;
}

} // namespace

int run_command_line(int argc, char* argv[])
{
    Output out;
    if (const platform::Error closed = platform::prepare_standard_streams())
        out.keep(closed);
    out.print("\n");
    int status = EXIT_FAILURE;
    if (argc < 2)
        print_usage(out, argc, argv);
    else
        status = restore(out, argv[1]);

    // Every line on standard output is part of what the run tells; when they
    // could not all be written, the run fails, after the restore has finished.
    if (const platform::Error error = out.close()) {
        print(stderr, messages::output_error_line("kestrelfix", platform::error_text(error)));
        return EXIT_FAILURE;
    }
    return status;
}
