// Runs a program to its end with its standard output and error captured.
#ifndef KESTRELFIX_TESTS_PROCESS_HPP
#define KESTRELFIX_TESTS_PROCESS_HPP

#include <filesystem>
#include <string>
#include <vector>

struct RunOptions {
    std::filesystem::path cwd;            // empty: the test's own
    bool merge_streams = false;           // standard error into standard output
    long long file_size_limit = -1;       // RLIMIT_FSIZE, with SIGXFSZ ignored
    bool empty_argument_vector = false;   // start the program with no argv at all
    std::vector<std::string> environment; // NAME=value, in place of the test's own of that name
    int timeout_seconds = 60;
    unsigned umask = 022;     // the program's (not on Windows)
    bool own_console = false; // on Windows, a console of the program's own, as a double-click gives
};

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs program with argv[0] = program and args after it; args are UTF-8.
RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// The kestrelfix executable under test.
std::string kestrelfix_path();

// A program of the build by the path the build gave it, as this system names
// it (under Wine, the Unix path on drive Z:).
std::string built_program(std::string path);

// A command, such as valgrind with its options, that run_kestrelfix() puts
// in front of the tool: KESTRELFIX_TEST_WRAPPER from the environment, or null.
const char* kestrelfix_wrapper();

// run() on kestrelfix, behind the wrapper if one is set.
RunResult run_kestrelfix(const std::vector<std::string>& args, const RunOptions& options = {});

#ifndef _WIN32
// strace, which the fault tests put in front of the tools.
// The tests run it through a small script (strace-for-tests) that keeps
// LeakSanitizer out of the traced program; strace itself is
// strace_installed.
inline const std::string strace_program = KESTRELFIX_STRACE;
inline const std::string strace_installed = "/usr/bin/strace";

// Whether strace is installed and may trace here (a container may forbid it).
bool strace_works();

// text without strace's own lines ("/usr/bin/strace: ..."), which share the
// traced program's standard error.
void remove_strace_notes(std::string& text);
#endif

#endif
