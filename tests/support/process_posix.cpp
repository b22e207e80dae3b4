/*
 * Runs a program in a forked child and waits for it with a time limit. The output goes to
 * temporary files, not pipes, so a program that prints a lot cannot block while the parent only
 * waits. The child sets up its process group, streams, limits and environment before execve; the
 * parent polls, kills the group when time is up, and reads the files once the child is reaped. The
 * strace helpers build on the same run().
 */
#include "process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string read_all(std::FILE* file)
{
    std::string text;
    // Parent and child share one file offset, which the child's writes have moved to the end.
    std::rewind(file);
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, count);
    std::fclose(file);
    return text;
}

[[noreturn]] void child(const std::string& program, const std::vector<std::string>& args, const RunOptions& options,
                        int out_fd, int err_fd)
{
    // A process group of its own lets run() kill the program together with what it started.
    setpgid(0, 0);
    umask(static_cast<mode_t>(options.umask));
    // 126 tells a failed chdir from 127, a failed execve.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        _exit(126);
    dup2(out_fd, STDOUT_FILENO);
    dup2(options.merge_streams ? out_fd : err_fd, STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    if (options.file_size_limit >= 0) {
        // An ignored signal stays ignored across execve, so a write past the limit fails with
        // EFBIG instead of killing the program.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }

    std::vector<char*> argv;
    if (!options.empty_argument_vector) {
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // The additions first, and in place of the test's own of the same name.
    std::vector<char*> env;
    for (const auto& e : options.environment)
        env.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto overridden = [&](const std::string& added) {
            const std::size_t name_end = added.find('=');
            // Only the names before = are compared: an added "A=1" drops "A=2" but keeps "AB=2".
            return entry.substr(0, entry.find('=')) == std::string_view(added).substr(0, name_end);
        };
        if (std::none_of(options.environment.begin(), options.environment.end(), overridden))
            env.push_back(*e);
    }
    env.push_back(nullptr);
    execve(program.c_str(), argv.data(), env.data());
    // _exit leaves out the exit handlers and stream flushing that belong to the test process.
    _exit(127);
}

} // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr)
        throw std::runtime_error("no temporary file for the output");
    // Pending output is written before the fork, so the child gets no copy of it.
    std::fflush(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        child(program, args, options, fileno(out), fileno(err));

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    int status = 0;
    for (;;) {
        // WNOHANG returns at once, which lets the loop check the deadline between sleeps.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            // The group takes the program's descendants too. The second kill reaches a child that
            // has not got to setpgid yet, and the waitpid after it reaps the child.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A program killed by SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_all(out);
    // With merge_streams this is empty, but reading it also closes the file.
    result.err = read_all(err);
    return result;
}

bool strace_works()
{
    // Tried once per process and remembered. The trial traces /bin/true, since an installed strace
    // may still be refused permission to trace.
    static const bool works = access(strace_installed.c_str(), X_OK) == 0 &&
                              run(strace_program, {"-f", "-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
    return works;
}

void remove_strace_notes(std::string& text)
{
    const std::string note = strace_installed + ": ";
    // Cuts from the note through its line break; program output before it on the same line stays.
    for (std::size_t at; (at = text.find(note)) != std::string::npos;)
        text.erase(at, text.find('\n', at) + 1 - at);
}
