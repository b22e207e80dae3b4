// kestrelfix-tree end to end: a folder tree with every kind of entry, a few
// thousand files at once, the command line, and the progress line on a
// real terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/cipher.hpp"
#include "support/facilities.hpp"
#include "support/files.hpp"
#include "support/messages.hpp"
#include "support/process.hpp"

namespace {

// The program under test.
const std::string tree_program = built_program(KESTRELFIX_TREE);

[[maybe_unused]] std::string text_of(const fs::path& path)
{
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// The lines kestrelfix prints for a file that it restores.
std::string restored_block(const std::string& path)
{
    return "\n** File <" + path + "> encrypted, proceeding to decrypt\n** Copying encrypted file <" + path + "> to <" +
           path + ".bak>\n** Decrypting file <" + path + ">\n** Finished decrypting file <" + path + ">\n";
}

std::string not_encrypted_block(const std::string& path)
{
    return "\n** File <" + path + "> not encrypted\n";
}

// The lines of a file whose backup name is taken, up to the rename.
std::string already_restored_block(const std::string& path)
{
    return "\n** File <" + path + "> already restored from its backup <" + path + ".bak>\n";
}

std::string taken_block(const std::string& path)
{
    return "\n** File <" + path + "> encrypted, proceeding to decrypt\n** Copying encrypted file <" + path + "> to <" +
           path + ".bak>\n";
}

#ifndef _WIN32
// strace in front of a program, to slow or fail its calls: the options,
// then the program.
std::vector<std::string> under_strace(const std::string& inject, const std::vector<std::string>& args)
{
    // LeakSanitizer cannot work under ptrace: the leak check is off there.
    std::vector<std::string> traced = {
        "-f", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "inject=" + inject, "--", tree_program};
    traced.insert(traced.end(), args.begin(), args.end());
    return traced;
}

// A run that the test acts on while it goes: in a process group of its
// own, its output in files that the test reads as they grow.
class Started {
public:
    Started(const fs::path& cwd, const std::string& program, const std::vector<std::string>& args, fs::path out,
            fs::path err)
        : out_(std::move(out)), err_(std::move(err))
    {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            const int out_fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null_fd = open("/dev/null", O_RDONLY);
            if (out_fd < 0 || err_fd < 0 || null_fd < 0 || chdir(cwd.c_str()) != 0)
                _exit(126);
            dup2(out_fd, STDOUT_FILENO);
            dup2(err_fd, STDERR_FILENO);
            dup2(null_fd, STDIN_FILENO);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        setpgid(pid_, pid_); // also here, so that a signal to the group cannot come before it exists
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started()
    {
        if (!ended_) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Waits until the output file holds text; false when the run ended
    // first or a minute passed.
    bool wait_for_output(bool error_stream, const std::string& text)
    {
        const fs::path& file = error_stream ? err_ : out_;
        return wait_until([&] { return fs::exists(file) && text_of(file).find(text) != std::string::npos; });
    }

    // Waits until condition holds; false when the run ended first or a
    // minute passed.
    bool wait_until(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 6000; ++i) {
            if (condition())
                return true;
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                ended_ = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // To the whole group: strace in front of the program keeps fatal
    // signals blocked for itself and hands them on.
    void signal(int number) { kill(-pid_, number); }

    struct End {
        bool ended = false;
        int status = -1; // exit status, or -1 when ended by a signal
        int signal = 0;
    };
    End wait()
    {
        for (int i = 0; i < 12000 && !ended_; ++i) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_)
                ended_ = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended_)
            return {};
        // strace ends before a program it traced has finished dying, and
        // only then are the program's descriptors, and the locks on them,
        // let go: wait until the whole group is gone.
        for (int i = 0; i < 1000 && kill(-pid_, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return {true, WIFEXITED(status_) ? WEXITSTATUS(status_) : -1, WIFSIGNALED(status_) ? WTERMSIG(status_) : 0};
    }

    std::string out() const { return text_of(out_); }
    std::string err() const { return text_of(err_); }

private:
    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
};
#endif

// text is expected, but for REASON in it, the system's words for a
// missing file: on Linux strerror's, on Windows any words at all.
void expect_with_reason(const std::string& text, const std::string& expected)
{
    const std::size_t at = expected.find("REASON");
    if (at == std::string::npos) {
        EXPECT_EQ(text, expected);
        return;
    }
#ifdef _WIN32
    const std::string tail = expected.substr(at + 6);
    ASSERT_GT(text.size(), expected.size() - 6) << text;
    EXPECT_EQ(text.substr(0, at), expected.substr(0, at)) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
#else
    EXPECT_EQ(text, expected.substr(0, at) + std::strerror(ENOENT) + expected.substr(at + 6));
#endif
}

class Tree : public testing::Test {
protected:
    ScratchDir dir;

    RunResult tree(const std::vector<std::string>& args, int timeout_seconds = 120)
    {
        RunOptions options;
        options.cwd = dir.path();
        options.timeout_seconds = timeout_seconds;
        return run(tree_program, args, options);
    }

    Bytes make_encrypted(const std::string& name, const std::string& plain)
    {
        return write_encrypted(dir / name, to_bytes(plain));
    }

    void expect_restored(const std::string& name, const std::string& plain)
    {
        EXPECT_EQ(read_file(dir / name), to_bytes(plain)) << name;
        EXPECT_EQ(read_file(dir / (name + ".bak")), encipher(to_bytes(plain))) << name;
    }
};

TEST_F(Tree, RestoresEveryEncryptedFileAndCountsWhatItDid)
{
    fs::create_directories(dir / "disk/docs/deep/er");
    fs::create_directories(dir / "outside");
    make_encrypted("disk/top.txt", "top");
    make_encrypted("disk/docs/name with spaces", "spaces");
    make_encrypted("disk/docs/-leading hyphen", "hyphen");
#ifndef _WIN32
    make_encrypted("disk/docs/new\nline", "newline"); // no such name on Windows
#endif
    make_encrypted("disk/docs/deep/er/bottom", "bottom");
    write_file(dir / "disk/docs/plain.txt", to_bytes("never encrypted"));
    // A file that an earlier run restored, beside its backup: already
    // restored, and the backup is no file to restore of its own.
    const Bytes old_backup = make_encrypted("disk/docs/earlier.doc.bak", "earlier");
    write_file(dir / "disk/docs/earlier.doc", to_bytes("earlier"));
    // A taken backup name: this one file fails.
    const Bytes taken = make_encrypted("disk/taken", "taken");
    write_file(dir / "disk/taken.bak", to_bytes("in the way"));
    // Links are not followed: neither the folder outside nor the file.
    // Under Wine a link is made only where the Unix side makes it.
    const Bytes outside = make_encrypted("outside/secret", "outside");
    std::error_code no_links;
    fs::create_directory_symlink(dir / "outside", dir / "disk/link-to-outside", no_links);
    if (!no_links)
        fs::create_symlink(dir / "disk/top.txt", dir / "disk/link-to-top", no_links);

    const RunResult r = tree({"-j", "3", "disk"});
    EXPECT_EQ(r.status, 1);
#ifdef _WIN32
    const std::string summary = console("4 restored, 1 not encrypted, 1 already restored, 1 failed\n");
#else
    const std::string summary = "5 restored, 1 not encrypted, 1 already restored, 1 failed\n";
    EXPECT_NE(r.out.find("** Finished decrypting file <disk/docs/new\\nline>\n"), std::string::npos)
        << "a name's line break is shown escaped";
#endif
    ASSERT_GE(r.out.size(), summary.size());
    EXPECT_EQ(r.out.substr(r.out.size() - summary.size()), summary);
    EXPECT_NE(r.out.find(console("** Finished decrypting file <" + shown("disk", "docs/deep/er/bottom") + ">\n")),
              std::string::npos);
    // The error line, with its reason, on standard error and at the end of
    // the file's block in the log.
    const std::string taken_line = "** Error renaming file <" + shown("disk", "taken") + ">: {File exists}\n";
    EXPECT_TRUE(with_reasons(r.err, console(taken_line)));
    const std::size_t taken_at = r.out.find(console(taken_block(shown("disk", "taken"))));
    ASSERT_NE(taken_at, std::string::npos) << r.out;
    const std::string after_taken = r.out.substr(taken_at + console(taken_block(shown("disk", "taken"))).size());
    EXPECT_TRUE(with_reasons(after_taken.substr(0, after_taken.find('\n') + 1), console(taken_line)));

    const std::pair<const char*, const char*> restored[] = {
        {"disk/top.txt", "top"},
        {"disk/docs/name with spaces", "spaces"},
        {"disk/docs/-leading hyphen", "hyphen"},
#ifndef _WIN32
        {"disk/docs/new\nline", "newline"},
#endif
        {"disk/docs/deep/er/bottom", "bottom"},
    };
    for (const auto& [name, plain] : restored)
        expect_restored(name, plain);
    EXPECT_EQ(read_file(dir / "disk/docs/plain.txt"), to_bytes("never encrypted"));
    EXPECT_EQ(read_file(dir / "disk/docs/earlier.doc.bak"), old_backup);
    EXPECT_FALSE(fs::exists(dir / "disk/docs/earlier.doc.bak.bak"));
    EXPECT_EQ(read_file(dir / "disk/taken"), taken);
    EXPECT_EQ(read_file(dir / "disk/taken.bak"), to_bytes("in the way"));
    EXPECT_EQ(list_dir(dir / "outside"), std::vector<std::string>{"secret"});
    EXPECT_EQ(read_file(dir / "outside/secret"), outside);
    if (!no_links) {
        EXPECT_TRUE(fs::is_symlink(dir / "disk/link-to-top"));
        EXPECT_FALSE(fs::exists(dir / "disk/link-to-top.bak"));
    }
}

#ifdef KESTRELFIX_FAILING_MALLOC
// An allocation that fails on a worker fails that one file, which stays as
// it was, and the run goes on with the next.  A suite of its own: a
// preloaded allocator cannot run under ThreadSanitizer, whose preset takes
// the suites Job, Tree and TreeRerun.
using TreeAllocation = Tree;

TEST_F(TreeAllocation, AFailedAllocationFailsItsFileAndTheRunGoesOn)
{
    // A path of a length no other request of the run has: the file's name
    // with its backup suffix, "disk/" and 191 characters and ".bak", fails.
    fs::create_directories(dir / "disk");
    const std::string name(191, 'f');
    const std::string path = "disk/" + name;
    const Bytes encrypted = make_encrypted(path, "not restored");
    make_encrypted("disk/a", "a");
    make_encrypted("disk/z", "z");

    RunOptions options;
    options.cwd = dir.path();
    options.environment = {"LD_PRELOAD=" KESTRELFIX_FAILING_MALLOC,
#ifdef KESTRELFIX_SANITIZED
                           "ASAN_OPTIONS=verify_asan_link_order=0", // the preloaded malloc comes first
#endif
                           "KESTRELFIX_TEST_FAILING_MALLOC_SIZE=" + std::to_string(path.size() + 5)};
    const RunResult r = run(tree_program, {"-j", "2", "--report", "report.csv", "disk"}, options);
    EXPECT_EQ(r.status, 1);
    // With its reason, and at the end of its block in the log too.
    const std::string error = "** Error allocating memory for file <" + path + ">: Cannot allocate memory\n";
    EXPECT_EQ(r.err, error);
    EXPECT_EQ(r.out, restored_block("disk/a") + "\n** File <" + path + "> encrypted, proceeding to decrypt\n" + error +
                         restored_block("disk/z") + "2 restored, 0 not encrypted, 1 failed\n");
    EXPECT_EQ(list_dir(dir / "disk"), (std::vector<std::string>{"a", "a.bak", name, "z", "z.bak"}));
    EXPECT_EQ(read_file(dir / path), encrypted);
    expect_restored("disk/a", "a");
    expect_restored("disk/z", "z");
    // The report gives the C library's words for the reason.
    const std::string report = text_of(dir / "report.csv");
    EXPECT_NE(report.find(path + ",failed,0,** Error allocating memory for file <" + path + ">," +
                          std::strerror(ENOMEM) + "\r\n"),
              std::string::npos)
        << report;
}
#endif

#ifdef KESTRELFIX_FAILING_MALLOC
// The environment that has the preloaded allocator fail the requests picked
// by settings (its KESTRELFIX_TEST_FAILING_MALLOC_ variables, see
// failing_malloc.cpp).
std::vector<std::string> failing_allocations(const std::vector<std::pair<std::string, std::size_t>>& settings)
{
    std::vector<std::string> environment = {
        "LD_PRELOAD=" KESTRELFIX_FAILING_MALLOC,
#ifdef KESTRELFIX_SANITIZED
        "ASAN_OPTIONS=verify_asan_link_order=0",
#endif
    };
    for (const auto& [name, value] : settings)
        environment.push_back("KESTRELFIX_TEST_FAILING_MALLOC_" + name + "=" + std::to_string(value));
    return environment;
}

// No thread that the run starts ends the process when every allocation on
// it fails: not the thread that waits for interrupts, nor a worker, nor the
// ticker that draws the progress line (on a terminal, which script gives).
// The threads are numbered as they start: with -j 1, the interrupts' thread,
// the worker, the ticker.
TEST_F(TreeAllocation, NoThreadEndsTheProcessWhenItsAllocationsFail)
{
    REQUIRE_FACILITY(missing_program("/usr/bin/script", "bsdutils"));
    REQUIRE_FACILITY(missing_pseudo_terminal());
    struct Case {
        const char* thread;
        std::size_t number;
        bool restored; // else the run stops before the first file
    };
    for (const Case c : {Case{"interrupts", 1, true}, Case{"worker", 2, false}, Case{"ticker", 3, true}}) {
        SCOPED_TRACE(c.thread);
        ScratchDir scratch;
        fs::create_directory(scratch.path() / "disk");
        const Bytes a = write_encrypted(scratch.path() / "disk/a", to_bytes("a"));
        const Bytes b = write_encrypted(scratch.path() / "disk/b", to_bytes("b"));
        RunOptions options;
        options.cwd = scratch.path();
        options.environment = failing_allocations({{"THREAD", c.number}});
        const RunResult r = run("/usr/bin/script",
                                {"-qec", "'" + tree_program + "' -j 1 disk; echo \"exit=$?\"", "/dev/null"}, options);
        // What the terminal shows: of each line, what is after its last
        // carriage return (a progress line drawn, rubbed out and written
        // over by the summary leaves the summary alone).
        std::string out;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            while (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::size_t drawn_over = line.rfind('\r');
            out += (drawn_over == std::string::npos ? line : line.substr(drawn_over + 1)) + "\n";
        }
        if (c.restored) {
            // After the progress line, which the last tick may have drawn again.
            EXPECT_NE(out.find("2 restored, 0 not encrypted, 0 failed\nexit=0\n"), std::string::npos) << out;
            EXPECT_EQ(read_file(scratch.path() / "disk/a"), to_bytes("a"));
            EXPECT_EQ(read_file(scratch.path() / "disk/b"), to_bytes("b"));
        } else {
            EXPECT_NE(out.find("kestrelfix-tree: out of memory: no new file is started; run again to finish\n0 "
                               "restored, 0 not encrypted, 0 failed, 2 not started\nexit=1\n"),
                      std::string::npos)
                << out;
            EXPECT_EQ(read_file(scratch.path() / "disk/a"), a);
            EXPECT_EQ(read_file(scratch.path() / "disk/b"), b);
        }
    }
}

// A file whose lines cannot be made once its restore is done counts as what
// it came to: restored, or failed.  Its lines are made again once the
// memory is free; when that fails too, the run's line for lost lines, made
// at its start, stands in their place.  The allocator fails the requests
// on the worker after the one for the escaped name of the file (a newline
// in it makes that one of a size of its own), which is made for its lines
// only.
TEST_F(TreeAllocation, AFileWhoseLinesCannotBeMadeCountsAsWhatItCameTo)
{
    struct Case {
        const char* what;
        bool conflict; // a pair no restore leaves: failed
        // The requests that fail: the first of the lines; with the
        // exception's own (served from the runtime's reserve) and the first
        // of the lines made again, three.
        std::size_t fail;
    };
    for (const Case c : {Case{"restored, lines made again", false, 1}, Case{"restored, lines lost", false, 3},
                         Case{"failed, lines made again", true, 1}, Case{"failed, lines lost", true, 3}}) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const fs::path& root = scratch.path();
        fs::create_directory(root / "disk");
        const std::string name = "line\n" + std::string(200, 'n');
        const std::string path = "disk/" + name;
        const std::string shown_path = "disk/line\\n" + std::string(200, 'n');
        const Bytes encrypted = write_encrypted(root / path, to_bytes("the file"));
        if (c.conflict) {
            write_file(root / (path + ".bak"), encrypted);
            write_file(root / path, to_bytes("longer than the payload of its backup"));
        }
        RunOptions options;
        options.cwd = root;
        options.environment = failing_allocations({{"THREAD", 2}, {"ARM", shown_path.size() + 1}, {"TIMES", c.fail}});
        const RunResult r = run(tree_program, {"-j", "1", "--report", "report.csv", "disk"}, options);
        const std::string report = text_of(root / "report.csv");
        const std::string lost = "kestrelfix-tree: ** No memory left for the lines of a file: the summary counts it\n";
        if (c.conflict) {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.out.ends_with("0 restored, 0 not encrypted, 1 failed\n")) << r.out;
            EXPECT_EQ(read_file(root / path), to_bytes("longer than the payload of its backup"));
            EXPECT_EQ(read_file(root / (path + ".bak")), encrypted);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out.substr(r.out.size() - 38), "1 restored, 0 not encrypted, 0 failed\n") << r.out;
            EXPECT_EQ(read_file(root / path), to_bytes("the file"));
            EXPECT_EQ(read_file(root / (path + ".bak")), encrypted);
        }
        if (c.fail == 1) {
            if (c.conflict) {
                EXPECT_NE(r.err.find("it is not what its backup"), std::string::npos) << r.err;
                EXPECT_NE(r.err.find("<" + shown_path), std::string::npos) << r.err;
            } else {
                EXPECT_EQ(r.out, restored_block(shown_path) + "1 restored, 0 not encrypted, 0 failed\n");
            }
            EXPECT_NE(report.find(c.conflict ? ",failed," : ",restored,"), std::string::npos) << report;
        } else {
            EXPECT_EQ(r.err, lost);
            EXPECT_EQ(r.out, lost + (c.conflict ? "0 restored, 0 not encrypted, 1 failed\n"
                                                : "1 restored, 0 not encrypted, 0 failed\n"));
        }
        // The outcome is the true one: a second run finds the file restored.
        if (!c.conflict) {
            RunOptions plain_run;
            plain_run.cwd = root;
            const RunResult again = run(tree_program, {"disk"}, plain_run);
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_TRUE(again.out.ends_with("0 restored, 0 not encrypted, 1 already restored, 0 failed\n"))
                << again.out;
        }
    }
}

// A folder whose listing the memory cannot hold fails alone, with its
// reason, and the run goes on with the others.  The allocator fails the
// requests for a name of 150 characters, the first of which is in the
// folder's listing.
TEST_F(TreeAllocation, AFolderWhoseListingCannotBeHeldFailsAlone)
{
    const std::string big = "disk/big";
    const std::string sub = std::string(150, 's');
    fs::create_directories(dir / big / sub);
    const Bytes inside = make_encrypted(big + "/" + sub + "/file", "inside");
    make_encrypted("disk/a", "a");
    make_encrypted("disk/z", "z");
    RunOptions options;
    options.cwd = dir.path();
    options.environment = failing_allocations({{"SIZE", sub.size() + 1}});
    const RunResult r = run(tree_program, {"-j", "1", "--report", "report.csv", "disk"}, options);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string line = "kestrelfix-tree: cannot list folder <" + big + ">: " + std::strerror(ENOMEM) + "\n";
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(r.out,
              restored_block("disk/a") + line + restored_block("disk/z") + "2 restored, 0 not encrypted, 1 failed\n");
    EXPECT_EQ(read_file(dir / big / sub / "file"), inside);
    expect_restored("disk/a", "a");
    expect_restored("disk/z", "z");
    const std::string report = text_of(dir / "report.csv");
    EXPECT_NE(report.find(big + ",failed,"), std::string::npos) << report;
}

// An allocation that fails elsewhere in the listing stops the run as an
// interrupt does: what was listed is restored or counted as not started,
// the report is closed with a row for each, the rest is untouched, and the
// status is 1.  Once the folder disk is listed (the name of 150 characters
// in it arms the allocator), the allocator fails the next block of the
// listing's table of folders, made as the ninth record (disk/d08's) takes
// the last place of the first.
TEST_F(TreeAllocation, AListingThatCannotGoOnStopsTheRun)
{
    constexpr int folders = 12;
    std::vector<std::string> files;
    std::vector<Bytes> encrypted;
    for (int i = 1; i <= folders; ++i) {
        const std::string folder = "disk/d" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        fs::create_directories(dir / folder);
        files.push_back(folder + "/f");
        encrypted.push_back(make_encrypted(files.back(), "f"));
    }
    const std::string last = "disk/" + std::string(150, 'l');
    fs::create_directories(dir / last);
    const Bytes last_file = make_encrypted(last + "/f", "f");
    RunOptions options;
    options.cwd = dir.path();
    // A block of the table (a std::deque of records: the parent, the name,
    // the identity) holds as many as fit in 512 bytes.
    constexpr std::size_t record = sizeof(void*) + sizeof(std::string) + 2 * sizeof(std::uint64_t);
    options.environment = failing_allocations({{"ARM", std::size_t{151}}, {"SIZE", 512 / record * record}});
    const RunResult r = run(tree_program, {"-j", "1", "--report", "report.csv", "disk"}, options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "kestrelfix-tree: out of memory: no new file is started; run again to finish\n");
    const std::string report = text_of(dir / "report.csv");
    std::size_t restored = 0;
    std::size_t not_started = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        if (read_file(dir / files[i]) == to_bytes("f")) {
            ++restored;
            EXPECT_NE(report.find(files[i] + ",restored,"), std::string::npos) << report;
        } else {
            EXPECT_EQ(read_file(dir / files[i]), encrypted[i]);
            if (report.find(files[i] + ",skipped,") != std::string::npos)
                ++not_started;
            else
                EXPECT_GE(i, 7u) << "listed, but neither restored nor counted as not started";
        }
    }
    // d01 to d07 were listed: the folders after them were not.
    EXPECT_EQ(restored + not_started, 7u) << r.out;
    EXPECT_EQ(read_file(dir / last / "f"), last_file);
    const std::string summary = std::to_string(restored) + " restored, 0 not encrypted, 0 failed" +
                                (not_started > 0 ? ", " + std::to_string(not_started) + " not started" : "") + "\n";
    EXPECT_TRUE(r.out.ends_with(summary)) << r.out;
}

// --into lists DIR whole before the first file: a folder whose listing the
// memory cannot hold fails alone there too, and any other allocation of the
// listing that fails stops the run before it starts a file or makes DEST,
// with every entry listed counted as not started and its row in the report.
// The allocator fails as in the two tests above: the first request for the
// long name, or (once) the block of the table of folders for the ninth
// record.
TEST_F(TreeAllocation, IntoListingWithoutMemory)
{
    struct Case {
        const char* what;
        const char* folder; // the one that holds the long name
        bool stops;
    };
    for (const Case c : {Case{"one folder's listing", "src/z", false}, Case{"the listing's table", "src", true}}) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const fs::path& root = scratch.path();
        std::vector<std::pair<std::string, Bytes>> files;
        for (int i = 1; i <= 12; ++i) {
            const std::string file = "src/d" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "/f";
            fs::create_directories((root / file).parent_path());
            files.emplace_back(file, write_encrypted(root / file, to_bytes("f")));
        }
        const std::string big = std::string(c.folder) + "/" + std::string(150, 'l');
        fs::create_directories(root / big);
        const Bytes inside = write_encrypted(root / big / "f", to_bytes("inside"));
        RunOptions options;
        options.cwd = root;
        constexpr std::size_t record = sizeof(void*) + sizeof(std::string) + 2 * sizeof(std::uint64_t);
        options.environment =
            c.stops ? failing_allocations({{"ARM", std::size_t{151}}, {"SIZE", 512 / record * record}, {"TIMES", 1}})
                    : failing_allocations({{"SIZE", std::size_t{151}}});
        const RunResult r = run(tree_program, {"-j", "1", "--report", "report.csv", "--into", "dest", "src"}, options);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string report = text_of(root / "report.csv");
        EXPECT_EQ(read_file(root / big / "f"), inside);
        if (c.stops) {
            EXPECT_EQ(r.err, "kestrelfix-tree: out of memory: no new file is started; run again to finish\n");
            const std::regex summary("0 restored, 0 copied, 0 already there, 0 not copied, 0 failed, [1-9][0-9]* not "
                                     "started\n$");
            EXPECT_TRUE(std::regex_search(r.out, summary)) << r.out;
            EXPECT_FALSE(fs::exists(root / "dest"));
            EXPECT_NE(report.find(",skipped,"), std::string::npos) << report;
            for (const auto& [file, encrypted] : files)
                EXPECT_EQ(read_file(root / file), encrypted) << file;
        } else {
            const std::string line =
                "kestrelfix-tree: cannot list folder <src/z>: " + std::string(std::strerror(ENOMEM)) + "\n";
            EXPECT_EQ(r.err, line);
            EXPECT_TRUE(r.out.ends_with("12 restored, 0 copied, 0 already there, 0 not copied, 1 failed\n")) << r.out;
            for (const auto& [file, encrypted] : files)
                EXPECT_EQ(read_file(root / "dest" / fs::path(file).lexically_relative("src")), to_bytes("f")) << file;
            EXPECT_NE(report.find("src/z,failed,"), std::string::npos) << report;
            EXPECT_FALSE(fs::exists(root / "dest/z"));
        }
    }
}

// A bad_alloc in the failure path of the replace of a cut-short restore
// still removes the new file.  A file size limit fails the new file's
// write; the allocator then fails the failure's copy of the file's path,
// once the new file's name was asked for (a prefix of a size of its own).
TEST_F(TreeAllocation, ACutShortReplaceRemovesItsNewFileWhateverFails)
{
    fs::create_directory(dir / "disk");
    const std::string name(120, 'c');
    const std::string path = "disk/" + name;
    Bytes plain(std::size_t{64} * 1024, 0);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes encrypted = write_encrypted(dir / (path + ".bak"), plain);
    const Bytes partial(plain.begin(), plain.begin() + 4096);
    write_file(dir / path, partial);

    RunOptions options;
    options.cwd = dir.path();
    options.file_size_limit = 16LL * 1024;
    options.environment = failing_allocations({{"ARM", name.size() + 2}, {"SIZE", path.size() + 1}, {"TIMES", 1}});
    const RunResult r = run(tree_program, {"-j", "1", "disk"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "** Error allocating memory for file <" + path + ">: " + std::strerror(ENOMEM) + "\n");
    EXPECT_EQ(list_dir(dir / "disk"), (std::vector<std::string>{name, name + ".bak"}));
    EXPECT_EQ(read_file(dir / path), partial);
    EXPECT_EQ(read_file(dir / (path + ".bak")), encrypted);
}

// The unfinished file of a stopped resume, removed, counts as removed also
// when an allocation fails once the removal is done: the removal's outcome
// is handed on without a copy, and its lines are made again.  On the
// worker, the backup's name arms the allocator (a copy of the name grown by
// its suffix: a request of twice the name's length and one); the first
// request of the length of the pair's path after it, made before the
// removal, is served, and the next one fails.
TEST_F(TreeAllocation, ALeftoverRemovedCountsAsRemovedWhateverFailsAfter)
{
    fs::create_directory(dir / "disk");
    const std::string name(170, 'p');
    const std::string path = "disk/" + name;
    const std::string leftover = "disk/." + name + ".kestrelfix-abcdefghij";
    const Bytes plain = random_bytes(20000, 47);
    const Bytes encrypted = write_encrypted(dir / (path + ".bak"), plain);
    write_file(dir / path, plain); // restored by the run that left the leftover
    write_file(dir / leftover, Bytes(plain.begin(), plain.begin() + 5000));

    RunOptions options;
    options.cwd = dir.path();
    options.environment = failing_allocations(
        {{"THREAD", 2}, {"ARM", 2 * name.size() + 1}, {"SIZE", path.size() + 1}, {"SKIP", 1}, {"TIMES", 1}});
    const RunResult r = run(tree_program, {"-j", "1", "--report", "report.csv", "disk"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "\n** Removed <" + leftover + ">: an unfinished restore of <" + path +
                         "> that a stopped run left\n\n** File <" + path + "> already restored from its backup <" +
                         path + ".bak>\n0 restored, 0 not encrypted, 1 already restored, 0 failed\n");
    EXPECT_EQ(list_dir(dir / "disk"), (std::vector<std::string>{name, name + ".bak"}));
    EXPECT_EQ(read_file(dir / path), plain);
    EXPECT_EQ(read_file(dir / (path + ".bak")), encrypted);
    const std::string report = text_of(dir / "report.csv");
    EXPECT_EQ(report.find(",failed,"), std::string::npos) << report;
}

// --into: a file restored into DEST counts as restored when the memory for
// its line runs out (the run's line for lost lines stands in for it), and
// one whose copy could not get memory fails alone.  The allocator fails, on
// the worker, the first request of the length of the restored file's line
// and one, or of its path in DEST and one.
TEST_F(TreeAllocation, IntoCountsWhatWasDoneWhenMemoryRunsOut)
{
    const std::string name(150, 'q');
    const std::string restored_line = "** Restored file <src/" + name + "> into <dest/" + name + ">\n";
    const std::string lost = "kestrelfix-tree: ** No memory left for the lines of a file: the summary counts it\n";
    struct Case {
        const char* what;
        std::size_t size;
        bool done;
    };
    for (const Case c : {Case{"its line", restored_line.size() + 1, true},
                         Case{"its copy", std::string("dest/" + name).size() + 1, false}}) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const fs::path& root = scratch.path();
        fs::create_directory(root / "src");
        const Bytes encrypted = write_encrypted(root / "src" / name, to_bytes("restored"));
        write_file(root / "src/z", to_bytes("copied"));
        RunOptions options;
        options.cwd = root;
        options.environment = failing_allocations({{"THREAD", 2}, {"SIZE", c.size}, {"TIMES", 1}});
        const RunResult r = run(tree_program, {"-j", "1", "--report", "report.csv", "--into", "dest", "src"}, options);
        const std::string copied = "** Copied file <src/z> to <dest/z>\n";
        const std::string report = text_of(root / "report.csv");
        if (c.done) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, lost);
            EXPECT_EQ(r.out, lost + copied + "1 restored, 1 copied, 0 already there, 0 not copied, 0 failed\n");
            EXPECT_EQ(read_file(root / "dest" / name), to_bytes("restored"));
            EXPECT_EQ(report.find(",failed,"), std::string::npos) << report;
        } else {
            const std::string error =
                "** Error allocating memory for file <src/" + name + ">: " + std::strerror(ENOMEM) + "\n";
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, error);
            EXPECT_EQ(r.out, error + copied + "0 restored, 1 copied, 0 already there, 0 not copied, 1 failed\n");
            EXPECT_FALSE(fs::exists(root / "dest" / name));
            std::string row = "src/" + name;
            row += ",failed,0,** Error allocating memory for file <src/";
            row += name;
            row += ">,";
            row += std::strerror(ENOMEM);
            row += "\r\n";
            EXPECT_NE(report.find(row), std::string::npos) << report;
        }
        EXPECT_EQ(read_file(root / "src" / name), encrypted);
        // The outcome is the true one: a second run finds what is there.
        RunOptions plain_run;
        plain_run.cwd = root;
        const RunResult again = run(tree_program, {"--into", "dest", "src"}, plain_run);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(again.out.ends_with(c.done ? "0 restored, 0 copied, 2 already there, 0 not copied, 0 failed\n"
                                               : "1 restored, 0 copied, 1 already there, 0 not copied, 0 failed\n"))
            << again.out;
    }
}
#endif

// --into on either system: the tree made again in another folder, the
// encrypted file restored and the plain one copied, the source as it was; a
// second run finds both there.  (The faults and the races of --into are in
// into_test, on Linux.)
TEST_F(Tree, IntoRebuildsTheTreeInAnotherFolderAndLeavesTheSourceAsItIs)
{
    fs::create_directories(dir / "src/a/empty");
    const Bytes encrypted = make_encrypted("src/a/enc", "restored into another folder");
    write_file(dir / "src/plain.txt", to_bytes("copied as it is"));

    const RunResult first = tree({"--into", "dest", "src"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find(
                  console("** Restored file <" + shown("src", "a/enc") + "> into <" + shown("dest", "a/enc") + ">\n")),
              std::string::npos)
        << first.out;
    EXPECT_TRUE(first.out.ends_with(console("1 restored, 1 copied, 0 already there, 0 not copied, 0 failed\n")))
        << first.out;
    EXPECT_EQ(read_file(dir / "dest/a/enc"), to_bytes("restored into another folder"));
    EXPECT_EQ(read_file(dir / "dest/plain.txt"), to_bytes("copied as it is"));
    EXPECT_TRUE(fs::is_directory(dir / "dest/a/empty"));
    EXPECT_EQ(list_dir(dir / "src/a"), (std::vector<std::string>{"empty", "enc"}));
    EXPECT_EQ(read_file(dir / "src/a/enc"), encrypted);

    const RunResult second = tree({"--into", "dest", "src"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(second.out.ends_with(console("0 restored, 0 copied, 2 already there, 0 not copied, 0 failed\n")))
        << second.out;
    EXPECT_EQ(list_dir(dir / "dest"), (std::vector<std::string>{".kestrelfix-tree-into", "a", "plain.txt"}));
}

// The run's own report, and a log that a redirection made, lie in the tree:
// they are files of the run, not entries of it.
TEST_F(Tree, TheReportAndTheLogInTheTreeAreNoEntries)
{
    fs::create_directories(dir / "disk/sub");
    make_encrypted("disk/a", "a");
    const std::string report = shown("disk", "sub/report.csv");
    RunResult r = tree({"--report", report, "disk"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("report.csv"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(console("1 restored, 0 not encrypted, 0 failed\n")), std::string::npos) << r.out;
    const Bytes rows = read_file(dir / "disk/sub/report.csv");
    EXPECT_EQ(std::string(rows.begin(), rows.end()).find("report.csv"), std::string::npos);
#ifndef _WIN32
    // Both streams into files in the tree, by the shell.
    RunOptions options;
    options.cwd = dir.path();
    options.environment = {"TREE=" + tree_program};
    r = run("/bin/sh", {"-c", "\"$TREE\" disk > disk/restore.log 2> disk/sub/errors.log"}, options);
    EXPECT_EQ(r.status, 0);
    const Bytes log = read_file(dir / "disk/restore.log");
    const std::string text(log.begin(), log.end());
    EXPECT_EQ(text.find(".log"), std::string::npos) << text;
    EXPECT_NE(text.find("report.csv"), std::string::npos) << "a file of an earlier run is an entry like any other";
    EXPECT_NE(text.find("0 restored, 1 not encrypted, 1 already restored, 0 failed\n"), std::string::npos) << text;
#endif
}

TEST_F(Tree, RunWithoutFailureExitsZeroAndASecondRunChangesNothing)
{
    fs::create_directories(dir / "-folder/sub");
    make_encrypted("-folder/a", "a");
    make_encrypted("-folder/sub/b", "b");
    RunResult r = tree({"--", "-folder"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(console("** Finished decrypting file <" + shown("./-folder", "sub/b") + ">\n")),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
              console("2 restored, 0 not encrypted, 0 failed\n"));
    expect_restored("-folder/a", "a");
    expect_restored("-folder/sub/b", "b");

    r = tree({"--", "-folder"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
              console("0 restored, 0 not encrypted, 2 already restored, 0 failed\n"));
    expect_restored("-folder/a", "a");
}

// Paths past the 260 characters that Windows allows an ordinary path, and
// past 1,000: the whole tree is walked and restored, and the names are shown
// as listed below the folder given.  (Wine sets no limit of its own; there
// the test shows that each path the tool makes of a name is still whole.)
TEST_F(Tree, PathsPastThreeHundredAndAThousandCharactersAreRestored)
{
    const std::string level(120, 'x');
    std::string folder = "long";
    std::vector<std::string> files;
    for (int depth = 1; depth <= 9; ++depth) {
        folder += "/" + level + std::to_string(depth);
        fs::create_directories(dir / folder);
        if (depth == 3 || depth == 9) {
            files.push_back(folder + "/file" + std::to_string(depth));
            make_encrypted(files.back(), "at depth " + std::to_string(depth));
        }
    }
    ASSERT_GT(files[0].size(), 300u);
    ASSERT_GT(files[1].size(), 1000u);

    // The report too, at the bottom of the tree (no entry of the run).
    const std::string report = folder + "/report.csv";
    const RunResult r = tree({"--report", report, "long"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(text_of(dir / report).find("restored"), std::string::npos);
    EXPECT_EQ(r.out,
              console(restored_block(shown("long", files[0].substr(5))) +
                      restored_block(shown("long", files[1].substr(5))) + "2 restored, 0 not encrypted, 0 failed\n"));
    expect_restored(files[0], "at depth 3");
    expect_restored(files[1], "at depth 9");
}

TEST_F(Tree, ThousandsOfFilesInParallelAreEachRestoredOnce)
{
    constexpr int folders = 30;
    constexpr int files_per_folder = 100;
    for (int f = 0; f < folders; ++f) {
        fs::create_directories(dir / ("load/" + std::to_string(f)));
        for (int i = 0; i < files_per_folder; ++i) {
            const std::string name = "load/" + std::to_string(f) + "/" + std::to_string(i);
            if (i % 10 == 9)
                write_file(dir / name, to_bytes("plain " + name));
            else
                make_encrypted(name, "content of " + name);
        }
    }
    const RunResult r = tree({"-j", "8", "load"}, 600);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
              console("2700 restored, 300 not encrypted, 0 failed\n"));
    std::size_t finished = 0;
    for (std::size_t at = 0; (at = r.out.find("** Finished decrypting", at)) != std::string::npos; ++at)
        ++finished;
    EXPECT_EQ(finished, 2700u);
    for (int f = 0; f < folders; ++f) {
        const fs::path folder = dir / ("load/" + std::to_string(f));
        EXPECT_EQ(list_dir(folder).size(), static_cast<std::size_t>(files_per_folder * 19 / 10)) << folder;
        for (int i = 0; i < files_per_folder; ++i) {
            const std::string name = "load/" + std::to_string(f) + "/" + std::to_string(i);
            if (i % 10 == 9)
                EXPECT_EQ(read_file(dir / name), to_bytes("plain " + name));
            else
                expect_restored(name, "content of " + name);
        }
    }
}

TEST_F(Tree, WrongCommandLinesChangeNothing)
{
    fs::create_directory(dir / "disk");
    const Bytes encrypted = make_encrypted("disk/file", "x");
    std::error_code no_link; // under Wine: the case below is then a missing folder
    fs::create_directory_symlink(dir / "disk", dir / "link", no_link);
    const std::string usage =
        "usage: kestrelfix-tree [-j N] [-n] [-q] [-x] [--verify] [--report FILE] [--into DEST [--force]] [--] DIR...\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{}, usage},
        {{"-y", "disk"}, "kestrelfix-tree: unknown option -y\n" + usage},
        {{"disk", "--jobs=x"}, "kestrelfix-tree: -j takes a whole number from 1 to 1024\n"},
        {{"-j", "99999999999999999999", "disk"}, "kestrelfix-tree: -j takes a whole number from 1 to 1024\n"},
        // The report's name forgotten: neither a report named -n nor a restore.
        {{"--report", "-n", "disk"},
         "kestrelfix-tree: --report takes a file name, not -n (write ./-n for a file of that name)\n"},
        {{"missing"}, "kestrelfix-tree: cannot find folder <missing>: REASON\n"},
        {{"disk/file"}, "kestrelfix-tree: <disk/file> is a file: kestrelfix restores one file\n"},
        {{"disk", "--", "-j4"}, "kestrelfix-tree: cannot find folder <./-j4>: REASON\n"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    if (!no_link)
        all.push_back(
            {{"link"}, "kestrelfix-tree: <link> is a symbolic link; links are not followed, give the folder itself\n"});
    for (const Case& c : all) {
        const RunResult r = tree(c.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
        expect_with_reason(r.err, console(c.err));
        EXPECT_EQ(list_dir(dir / "disk"), std::vector<std::string>{"file"});
        EXPECT_EQ(read_file(dir / "disk/file"), encrypted);
        EXPECT_FALSE(fs::exists(dir / "-n"));
    }
}

// --help and --version print on standard output and end with 0, wherever
// they come; options after a folder are options.
TEST_F(Tree, HelpVersionAndOptionsAfterTheFolders)
{
    fs::create_directory(dir / "disk");
    const Bytes encrypted = make_encrypted("disk/file", "x");
    const std::string version = "kestrelfix-tree (Kestrelfix) " KESTRELFIX_VERSION "\n"
                                "MIT License: free software, with no warranty; see the LICENSE file.\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-V"}, {"--version"}, {"disk", "-nV"}}) {
        const RunResult r = tree(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
        EXPECT_EQ(r.out, console(version)) << testing::PrintToString(args);
        EXPECT_EQ(r.err, "");
    }
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"disk", "--help"}}) {
        const RunResult r = tree(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
        EXPECT_EQ(r.out.rfind(console("usage: kestrelfix-tree [-j N]"), 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--one-file-system"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(read_file(dir / "disk/file"), encrypted);

    // A dry run asked for after the folder, bundled with -j: nothing changes.
    const RunResult r = tree({"disk", "-nj2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, console("\n** Would restore file <" + shown("disk", "file") +
                             ">\n"
                             "1 would restore, 0 not encrypted, 0 failed\n"));
    EXPECT_EQ(read_file(dir / "disk/file"), encrypted);
}

// The blocks come in the order of the listing however the restores finish:
// a large file first, small ones after it that finish long before it, a
// plain file and a failure among them.  Both runs print exactly the log
// that is expected, byte for byte.
TEST_F(Tree, BlocksComeInTheOrderOfTheListingWhateverFinishesFirst)
{
    fs::create_directories(dir / "disk/b-sub");
    const Bytes big = random_bytes(std::size_t{24} << 20, 11);
    write_encrypted(dir / "disk/a-big", big);
    std::string out;
    std::string err;
    std::vector<std::string> small;
    for (int i = 0; i < 60; ++i) {
        const std::string name = (i % 2 == 0 ? "disk/b-sub/" : "disk/c") + std::to_string(100 + i);
        small.push_back(name);
    }
    std::sort(small.begin(), small.end());
    // The names as shown: below "disk", joined by the system's separator.
    const auto show = [](const std::string& name) { return shown("disk", name.substr(5)); };
    out += restored_block(show("disk/a-big"));
    for (const std::string& name : small) {
        if (name == "disk/b-sub/130") {
            write_file(dir / name, to_bytes("plain"));
            out += not_encrypted_block(show(name));
        } else if (name == "disk/c141") {
            make_encrypted(name, "taken");
            write_file(dir / (name + ".bak"), to_bytes("in the way"));
            out += taken_block(show(name));
            // The log holds the error line too, at the end of its block.
            out += "** Error renaming file <" + show(name) + ">: {File exists}\n";
            err += "** Error renaming file <" + show(name) + ">: {File exists}\n";
        } else {
            make_encrypted(name, "small " + name);
            out += restored_block(show(name));
        }
    }

    const RunResult first = tree({"-j", "8", "disk"});
    EXPECT_EQ(first.status, 1);
    EXPECT_TRUE(with_reasons(first.out, console(out + "59 restored, 1 not encrypted, 1 failed\n")));
    EXPECT_TRUE(with_reasons(first.err, console(err)));
    EXPECT_EQ(read_file(dir / "disk/a-big"), big);

    // The second run finds every file restored: the same order again.
    std::string second_out = already_restored_block(show("disk/a-big"));
    for (const std::string& name : small) {
        if (name == "disk/c141")
            second_out += taken_block(show(name)) + "** Error renaming file <" + show(name) + ">: {File exists}\n";
        else if (name == "disk/b-sub/130")
            second_out += not_encrypted_block(show(name));
        else
            second_out += already_restored_block(show(name));
    }
    const RunResult second = tree({"-j", "8", "disk"});
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(
        with_reasons(second.out, console(second_out + "0 restored, 1 not encrypted, 59 already restored, 1 failed\n")));
    EXPECT_TRUE(with_reasons(second.err, console(err)));
}

// Folders are walked once each, known by their identity: a folder named
// twice, or lying in another folder named, in any order, is not walked
// again, and every file is restored and counted once.
TEST_F(Tree, FoldersNamedTwiceOrInsideAnotherAreWalkedOnce)
{
    const std::vector<std::vector<std::string>> cases = {
        {"T", "T"}, {"T", "T/sub"}, {"T/sub", "T"}, {"T/sub/deeper", "T/sub", "T", "T/sub"}, {"T", "T/./sub/.."},
    };
    for (const std::vector<std::string>& folders : cases) {
        SCOPED_TRACE(testing::PrintToString(folders));
        fs::remove_all(dir / "T");
        fs::create_directories(dir / "T/sub/deeper");
        const std::vector<std::string> names = {"T/a", "T/sub/b", "T/sub/deeper/c", "T/sub/deeper/d"};
        for (const std::string& name : names)
            make_encrypted(name, name);

        const RunResult r = tree(folders);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
                  console("4 restored, 0 not encrypted, 0 failed\n"))
            << r.out;
        std::size_t finished = 0;
        for (std::size_t at = 0; (at = r.out.find("** Finished decrypting", at)) != std::string::npos; ++at)
            ++finished;
        EXPECT_EQ(finished, 4u) << r.out;
        for (const std::string& name : names)
            expect_restored(name, name);
    }
}

#ifndef _WIN32
// A failed file's error line, with its reason, is in the log at the end of
// its block: once when both streams go to the log ("> log 2>&1"); with -q
// the log holds only the failures and the summary.
TEST_F(Tree, TheLogHoldsEveryFailureOnceAndQuietOnlyThose)
{
    struct Case {
        std::vector<std::string> options;
        const char* redirection;
        bool quiet;
        bool error_on_stderr;
    };
    const Case cases[] = {
        {{}, "> log 2> err", false, true},          {{}, "> log 2>&1", false, false},
        {{"-q"}, "> log 2> err", true, true},       {{"--quiet"}, "> log 2>&1", true, false},
        {{"-q", "-v"}, "> log 2>&1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options) + " " + c.redirection);
        ScratchDir scratch;
        const fs::path& root = scratch.path();
        fs::create_directory(root / "disk");
        static_cast<void>(write_encrypted(root / "disk/a", to_bytes("a")));
        write_encrypted(root / "disk/b", to_bytes("b"));
        write_file(root / "disk/b.bak", to_bytes("in the way"));
        write_file(root / "disk/c", to_bytes("plain"));
        std::vector<std::string> args = {"-c", std::string("\"$@\" ") + c.redirection, "sh", tree_program};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("disk");
        const RunResult r = run("/bin/sh", args, RunOptions{root, false, -1, false, {}, 120});
        EXPECT_EQ(r.status, 1);
        const std::string error = "** Error renaming file <disk/b>: File exists\n";
        const std::string summary = "1 restored, 1 not encrypted, 1 failed\n";
        std::string log = c.quiet ? error : restored_block("disk/a");
        if (!c.quiet) {
            log += taken_block("disk/b");
            log += error;
            log += not_encrypted_block("disk/c");
        }
        log += summary;
        EXPECT_EQ(text_of(root / "log"), log);
        EXPECT_EQ(c.error_on_stderr ? text_of(root / "err") : error, error);
    }
}

// -x: a folder on another filesystem (a tmpfs mounted in a mount namespace
// of the run's own) is not entered, and says so; without -x it is.
TEST_F(Tree, OneFileSystemDoesNotEnterAnotherFilesystem)
{
    if (access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "unshare is missing (util-linux); it mounts a filesystem inside the tree";
    // Root makes a mount namespace alone; another user needs a user namespace
    // too, which a chroot or a container may refuse.
    const std::string namespaces = geteuid() == 0 ? "-m" : "-rm";
    if (run("/usr/bin/unshare", {namespaces, "true"}).status != 0)
        GTEST_SKIP() << "no mount namespace may be made here (unshare " << namespaces
                     << "): as root a container must allow unshare(CLONE_NEWNS); as another user, user namespaces "
                        "must be allowed, which they never are inside a chroot (run the tests as root there)";
    fs::create_directories(dir / "disk/a-mnt");
    fs::create_directories(dir / "disk/b");
    make_encrypted("disk/b/file", "b");
    make_encrypted("staged", "on the other filesystem");
    // The mount exists only in the namespace: the shell puts the file on it,
    // runs the tool and shows what is there after.
    const std::string script = "mount -t tmpfs none disk/a-mnt && cp staged disk/a-mnt/file || exit 99\n"
                               "\"$@\"; status=$?; echo; ls disk/a-mnt; cmp -s staged disk/a-mnt/file && echo same\n"
                               "exit $status\n";
    struct Case {
        std::vector<std::string> options;
        std::string out;
        std::string err;
        std::string after;
    };
    // In turn: a dry run, a run, and one without -x (disk/b/file is
    // restored by then).
    const Case cases[] = {
        {{"--one-file-system", "-n"},
         "\n** Would restore file <disk/b/file>\n1 would restore, 0 not encrypted, 0 failed, 1 not entered\n",
         "kestrelfix-tree: <disk/a-mnt> is on another filesystem: not entered\n",
         "file\nsame\n"},
        {{"-x"},
         restored_block("disk/b/file") + "1 restored, 0 not encrypted, 0 failed, 1 not entered\n",
         "kestrelfix-tree: <disk/a-mnt> is on another filesystem: not entered\n",
         "file\nsame\n"},
        {{},
         restored_block("disk/a-mnt/file") + already_restored_block("disk/b/file") +
             "1 restored, 0 not encrypted, 1 already restored, 0 failed\n",
         "",
         "file\nfile.bak\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        std::vector<std::string> args = {namespaces, "/bin/sh", "-c", script, "sh", tree_program};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("disk");
        const RunResult r = run("/usr/bin/unshare", args, RunOptions{dir.path(), false, -1, false, {}, 120});
        ASSERT_NE(r.status, 99) << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        // The log holds the line too, where the folder comes in the listing.
        EXPECT_EQ(r.out, c.err + c.out + "\n" + c.after);
        EXPECT_EQ(r.err, c.err);
    }
}

// One run at a time over a folder: while a run over P/T goes on, a run over
// P/T, over a folder in it or over one that holds it stops at once with
// status 2 and one line, and touches nothing; a run over a folder beside it
// goes on.  A run that is killed lets its folders go.
// At the root of a filesystem (here a tmpfs, as a drive's root on Windows)
// the system's own folder (lost+found) and a folder whose listing is refused
// are not entered, each with its line, and are no failures; a folder deeper
// down whose listing is refused stays a failure.
TEST_F(Tree, AtTheRootOfAFilesystemTheSystemsFoldersAreNotEntered)
{
    REQUIRE_FACILITY(missing_root());
    REQUIRE_FACILITY(missing_setpriv());
    if (access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "unshare is missing (util-linux); it mounts the filesystem whose root is walked";
    if (run("/usr/bin/unshare", {"-m", "true"}).status != 0)
        GTEST_SKIP() << "no mount namespace may be made here (unshare -m): a container must allow "
                        "unshare(CLONE_NEWNS)";
    fs::create_directories(dir / "disk");
    make_encrypted("staged", "staged");
    // In the namespace alone: the filesystem is made, filled, walked by an
    // unprivileged user, and what is left is shown.
    const std::string script =
        "mount -t tmpfs -o mode=0777 none disk || exit 99\n"
        "mkdir disk/lost+found disk/open disk/open/deeper disk/shut && for d in lost+found open shut; do "
        "cp staged disk/$d/file || exit 99; done\n"
        "chown -R 65534:65534 disk/lost+found disk/open && chmod 000 disk/shut disk/open/deeper || exit 99\n"
        "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"; status=$?\n"
        "echo; ls disk/lost+found disk/shut; exit $status\n";
    const RunResult r = run("/usr/bin/unshare", {"-m", "/bin/sh", "-c", script, "sh", tree_program, "disk"},
                            RunOptions{dir.path(), false, -1, false, {}, 120});
    ASSERT_NE(r.status, 99) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string lost = "kestrelfix-tree: <disk/lost+found> is the system's own folder: not entered\n";
    const std::string deeper = "kestrelfix-tree: cannot list folder <disk/open/deeper>: Permission denied\n";
    const std::string shut = "kestrelfix-tree: <disk/shut> may not be listed at the root of its filesystem: not "
                             "entered: Permission denied\n";
    EXPECT_EQ(r.err, lost + deeper + shut);
    EXPECT_EQ(r.out, lost + deeper + restored_block("disk/open/file") + shut +
                         "1 restored, 0 not encrypted, 1 failed, 2 not entered\n"
                         "\ndisk/lost+found:\nfile\n\ndisk/shut:\nfile\n");
}

TEST_F(Tree, ASecondRunOverTheSameFoldersStopsAndTouchesNothing)
{
    REQUIRE_FACILITY(missing_strace());
    fs::create_directories(dir / "P/T/sub");
    fs::create_directories(dir / "P/other");
    const std::vector<std::string> names = {"P/T/a", "P/T/b", "P/T/sub/c", "P/other/d"};
    std::vector<Bytes> encrypted;
    encrypted.reserve(names.size());
    for (const std::string& name : names)
        encrypted.push_back(make_encrypted(name, name));

    // The first run restores P/T/a, then is held before its second rename.
    Started first(dir.path(), strace_program, under_strace("renameat2:delay_enter=60000000:when=2", {"-j", "1", "P/T"}),
                  dir / "out", dir / "err");
    ASSERT_TRUE(first.wait_for_output(false, "** Finished decrypting file <P/T/a>"));

    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"P/T"}, "P/T"}, {{"P/T/sub"}, "P/T/sub"},    {{"P"}, "P"},
        {{"."}, "."},     {{"P/other", "P/T"}, "P/T"}, {{"-n", "P/T"}, "P/T"},
    };
    for (const auto& [args, held] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult r = tree(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kestrelfix-tree: another run holds <" + held +
                             "> (it, a folder in it or one that holds it); nothing was started\n");
        for (std::size_t i = 1; i < names.size(); ++i) {
            EXPECT_EQ(read_file(dir / names[i]), encrypted[i]) << names[i];
            EXPECT_FALSE(fs::exists(dir / (names[i] + ".bak"))) << names[i];
        }
    }

    // Beside it, a run goes on while the first is held.
    const RunResult beside = tree({"P/other"});
    EXPECT_EQ(beside.status, 0) << beside.err;
    expect_restored("P/other/d", "P/other/d");

    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait().ended);
    const RunResult after = tree({"P"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out.substr(after.out.rfind('\n', after.out.size() - 2) + 1),
              "2 restored, 0 not encrypted, 2 already restored, 0 failed\n");
    for (const std::string& name : names)
        expect_restored(name, name);
}

// A folder that cannot be listed is one failed entry with its line; the
// rest of the tree, and the other folders named, are restored.
TEST_F(Tree, AFolderThatCannotBeListedFailsAloneAndTheRestGoesOn)
{
    fs::create_directories(dir / "disk/b");
    fs::create_directories(dir / "disk/c");
    make_encrypted("disk/a", "a");
    const Bytes hidden = make_encrypted("disk/b/hidden", "hidden");
    make_encrypted("disk/c/d", "d");

    SCOPED_TRACE("a folder without read and search rights, as an unprivileged user");
    {
        REQUIRE_FACILITY(missing_root());
        REQUIRE_FACILITY(missing_setpriv());
        fs::create_directory(dir / "shut");
        const Bytes shut = make_encrypted("shut/file", "shut");
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
        fs::permissions(dir / "disk/b", fs::perms::none);
        fs::permissions(dir / "shut", fs::perms::none);
        const RunResult r =
            run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", tree_program, "disk", "shut"},
                RunOptions{dir.path(), false, -1, false, {}, 120});
        fs::permissions(dir / "disk/b", fs::perms::owner_all);
        fs::permissions(dir / "shut", fs::perms::owner_all);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kestrelfix-tree: cannot list folder <disk/b>: Permission denied\n"
                         "kestrelfix-tree: cannot list folder <shut>: Permission denied\n");
        EXPECT_EQ(r.out, restored_block("disk/a") +
                             "kestrelfix-tree: cannot list folder <disk/b>: Permission denied\n" +
                             restored_block("disk/c/d") +
                             "kestrelfix-tree: cannot list folder <shut>: Permission denied\n"
                             "2 restored, 0 not encrypted, 2 failed\n");
        expect_restored("disk/a", "a");
        expect_restored("disk/c/d", "d");
        EXPECT_EQ(list_dir(dir / "disk/b"), std::vector<std::string>{"hidden"});
        EXPECT_EQ(read_file(dir / "disk/b/hidden"), hidden);
        EXPECT_EQ(list_dir(dir / "shut"), std::vector<std::string>{"file"});
        EXPECT_EQ(read_file(dir / "shut/file"), shut);
    }
}

TEST_F(Tree, AFolderWhoseListingFailsMidwayIsOneFailedEntry)
{
    REQUIRE_FACILITY(missing_strace());
    fs::create_directories(dir / "disk/b");
    fs::create_directories(dir / "disk/c");
    make_encrypted("disk/a", "a");
    const Bytes hidden = make_encrypted("disk/b/hidden", "hidden");
    make_encrypted("disk/c/d", "d");
    // The listing of disk takes two reads of its entries (the second finds
    // the end); the first read of disk/b fails.
    const RunResult r = run(strace_program, under_strace("getdents64:error=EIO:when=3", {"disk"}),
                            RunOptions{dir.path(), false, -1, false, {}, 120});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrelfix-tree: cannot list folder <disk/b>: Input/output error\n");
    EXPECT_EQ(r.out, restored_block("disk/a") + "kestrelfix-tree: cannot list folder <disk/b>: Input/output error\n" +
                         restored_block("disk/c/d") + "2 restored, 0 not encrypted, 1 failed\n");
    EXPECT_EQ(read_file(dir / "disk/b/hidden"), hidden);
    EXPECT_FALSE(fs::exists(dir / "disk/b/hidden.bak"));
}

// A system that lets the run start fewer threads than it asks for: the run
// goes on with the workers it has, with a line that says so; with none it
// starts nothing, says why and ends with status 1; without the thread that
// waits for interrupts it restores all the same.  strace fails the thread's
// clone3 (glibc turns to clone only where clone3 is missing): the process
// starts the interrupts' thread first, then the workers.  A suite of its
// own: ThreadSanitizer starts a thread of its own first.
using TreeThreads = Tree;

TEST_F(TreeThreads, ARunGoesOnWithTheWorkersItCanStart)
{
    REQUIRE_FACILITY(missing_strace());
    const std::string reason = std::strerror(EAGAIN);
    const std::string blocks = restored_block("disk/a") + restored_block("disk/b") + restored_block("disk/c");
    struct Case {
        const char* what;
        const char* when;
        std::string line;
        int status;
    };
    const Case cases[] = {
        {"no interrupts' thread", "1", "", 0},
        {"one worker of three", "3+",
         "kestrelfix-tree: only 1 of the 3 workers could be started (" + reason + "): the run goes on with those\n", 0},
        {"no worker", "2+", "kestrelfix-tree: no worker could be started (" + reason + "): no file is started\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const fs::path& root = scratch.path();
        fs::create_directory(root / "disk");
        std::vector<Bytes> encrypted;
        for (const char* name : {"a", "b", "c"})
            encrypted.push_back(write_encrypted(root / "disk" / name, to_bytes(name)));
        const RunResult r = run(strace_program,
                                under_strace(std::string("clone3:error=EAGAIN:when=") + c.when,
                                             {"-j", "3", "--report", "report.csv", "disk"}),
                                RunOptions{root, false, -1, false, {}, 120});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.line);
        const std::string report = text_of(root / "report.csv");
        if (c.status == 0) {
            EXPECT_EQ(r.out, c.line + blocks + "3 restored, 0 not encrypted, 0 failed\n");
            for (const char* name : {"a", "b", "c"})
                EXPECT_EQ(read_file(root / "disk" / name), to_bytes(name));
        } else {
            EXPECT_EQ(r.out, c.line + "0 restored, 0 not encrypted, 0 failed, 3 not started\n");
            for (std::size_t i = 0; i < 3; ++i)
                EXPECT_EQ(read_file(root / "disk" / std::string(1, static_cast<char>('a' + i))), encrypted[i]);
            EXPECT_NE(report.find("disk/a,skipped,"), std::string::npos) << report;
        }
    }
}

// A listed folder replaced while the run is held (strace slows every
// rename): its files fail with the tree's own line, nothing outside the
// tree changes, and a listed file that vanished fails alone.  More folders
// come after the replaced one than the run keeps open, so it has been given
// up by the time its files come and must be opened again by name.
TEST_F(Tree, AFolderReplacedDuringTheRunLeadsNowhereOutsideTheTree)
{
    REQUIRE_FACILITY(missing_strace());
    struct Case {
        const char* what;
        bool link; // a link to the outside folder, else the outside folder moved in
        std::string line;
    };
    const Case cases[] = {
        {"a link", true, "kestrelfix-tree: cannot open folder <disk/1> again ("},
        {"another folder", false, "kestrelfix-tree: folder <disk/1> was replaced during the run: <"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const fs::path& root = scratch.path();
        fs::create_directories(root / "disk/0");
        fs::create_directories(root / "disk/1");
        fs::create_directories(root / "outside");
        for (int i = 0; i < 10; ++i)
            write_encrypted(root / ("disk/0/f" + std::to_string(i)), to_bytes("zero"));
        std::vector<Bytes> listed;
        std::vector<Bytes> outside;
        for (const char* name : {"a", "b", "c"}) {
            listed.push_back(write_encrypted(root / "disk/1" / name, to_bytes("one")));
            outside.push_back(write_encrypted(root / "outside" / name, to_bytes("outside")));
        }
        for (int f = 2; f < 40; ++f) {
            fs::create_directory(root / ("disk/" + std::to_string(f)));
            write_encrypted(root / ("disk/" + std::to_string(f) + "/f"), to_bytes("later"));
        }

        Started started(root, strace_program, under_strace("renameat2:delay_enter=50000", {"-j", "1", "disk"}),
                        root / "out", root / "err");
        ASSERT_TRUE(started.wait_for_output(false, "** Finished decrypting file <disk/0/f0>"));
        fs::rename(root / "disk/1", root / "disk/1-listed");
        if (c.link)
            fs::create_directory_symlink("../outside", root / "disk/1");
        else
            fs::rename(root / "outside", root / "disk/1");
        fs::remove(root / "disk/0/f9");
        const Started::End end = started.wait();
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.status, 1);

        const std::string err = started.err();
        EXPECT_NE(err.find("** Error opening file <disk/0/f9>: No such file or directory\n"), std::string::npos) << err;
        for (const char* name : {"a", "b", "c"}) {
            const std::string file = std::string("<disk/1/") + name + "> not restored\n";
            EXPECT_NE(err.find(file), std::string::npos) << err;
            EXPECT_EQ(err.find(file), err.rfind(file)) << err;
        }
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        const std::string out = started.out();
        EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), "47 restored, 0 not encrypted, 4 failed\n");

        const fs::path now_outside = c.link ? root / "outside" : root / "disk/1";
        EXPECT_EQ(list_dir(now_outside), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(list_dir(root / "disk/1-listed"), (std::vector<std::string>{"a", "b", "c"}));
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string name(1, static_cast<char>('a' + i));
            EXPECT_EQ(read_file(now_outside / name), outside[i]) << name;
            EXPECT_EQ(read_file(root / "disk/1-listed" / name), listed[i]) << name;
        }
    }
}

// A standard output that closes (a pipe whose reader went) or fills (a
// full disk): one line on standard error, status 1, no new file started,
// no hang.
TEST_F(Tree, AClosedOrFullOutputStopsTheRunWithOneLine)
{
    constexpr int files = 2000;
    fs::create_directory(dir / "disk");
    const std::string long_name(120, 'n');
    for (int i = 0; i < files; ++i)
        make_encrypted("disk/" + long_name + std::to_string(i), "x");
    struct Case {
        const char* redirection;
        const char* reason;
    };
    const Case cases[] = {
        {"| head -c 1 > /dev/null", "Broken pipe"},
        {"> /dev/full", "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.redirection);
        const std::string script = std::string("\"$@\" ") + c.redirection + "; exit \"${PIPESTATUS[0]}\"";
        const RunResult r = run("/bin/bash", {"-c", script, "bash", tree_program, "-j", "4", "disk"},
                                RunOptions{dir.path(), false, -1, false, {}, 120});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("kestrelfix-tree: error writing standard output: ") + c.reason + "\n");
        std::size_t backups = 0;
        for (const std::string& name : list_dir(dir / "disk"))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bak") == 0)
                ++backups;
        EXPECT_LT(backups, static_cast<std::size_t>(files)) << "every file was started";
    }
}

// An interrupt: no new file is started, the restores under way finish, and
// the summary tells how many were not started.  A second one ends the run
// at once.  strace holds every rename but the first for a second: the
// signal comes once the first file's block is out, while the one worker
// is held in the second file.  The same without the thread that waits for
// interrupts, which strace keeps from starting (see TreeThreads).
TEST_F(Tree, AnInterruptStartsNoNewFileAndTheSummaryCountsTheRest)
{
    REQUIRE_FACILITY(missing_strace());
    struct Case {
        int signal;
        bool twice;
        int status;
        bool without_thread = false;
    };
    const Case cases[] = {
        {SIGINT, false, 130},       {SIGTERM, false, 143},     {SIGINT, true, -1},
    // ThreadSanitizer starts a thread of its own first: strace would fail
    // that one.
#ifndef __SANITIZE_THREAD__
        {SIGINT, false, 130, true}, {SIGTERM, true, -1, true},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.twice ? " twice" : "") +
                     (c.without_thread ? ", no interrupts' thread" : ""));
        ScratchDir scratch;
        const fs::path& root = scratch.path();
        constexpr int files = 40;
        fs::create_directory(root / "disk");
        for (int i = 0; i < files; ++i)
            write_encrypted(root / ("disk/f" + std::to_string(100 + i)), to_bytes("x"));

        std::vector<std::string> traced = under_strace("renameat2:delay_enter=1000000:when=2+", {"-j", "1", "disk"});
        if (c.without_thread) {
            const std::vector<std::string> no_thread = {"-e", "inject=clone3:error=EAGAIN:when=1"};
            traced.insert(std::find(traced.begin(), traced.end(), "--"), no_thread.begin(), no_thread.end());
        }
        Started started(root, strace_program, traced, root / "out", root / "err");
        ASSERT_TRUE(started.wait_for_output(false, "** Finished decrypting file <disk/f100>"));
        started.signal(c.signal);
        if (c.twice) {
            ASSERT_TRUE(started.wait_for_output(true, "kestrelfix-tree: interrupted: "));
            started.signal(c.signal);
        }
        const Started::End end = started.wait();
        ASSERT_TRUE(end.ended);
        std::size_t restored = 0;
        for (int i = 0; i < files; ++i)
            if (fs::exists(root / ("disk/f" + std::to_string(100 + i) + ".bak")))
                ++restored;
        const std::string out = started.out();
        if (c.twice) {
            EXPECT_EQ(end.signal, c.signal);
            EXPECT_EQ(out.find(" restored, "), std::string::npos) << out;
            continue;
        }
        EXPECT_EQ(end.status, c.status);
        EXPECT_EQ(started.err(),
                  "kestrelfix-tree: interrupted: no new file is started; interrupt again to stop at once\n");
        // The restored files are those on disk with their backups.
        EXPECT_LT(restored, static_cast<std::size_t>(files));
        const std::string summary = std::to_string(restored) + " restored, 0 not encrypted, 0 failed, " +
                                    std::to_string(files - restored) + " not started\n";
        ASSERT_GE(out.size(), summary.size()) << out;
        EXPECT_EQ(out.substr(out.size() - summary.size()), summary) << out;
        // Every file started was finished: each restored one has its block.
        EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), 5 * restored + 1);
    }
}

// An interrupt while a file is restored lets that file finish and starts
// no other, even of those its worker took together with it: the second
// file's rename is held (strace) while the signal comes, and the run ends
// with two files restored and the other 38 of the folder not started.
TEST_F(Tree, AnInterruptDuringAFileStartsNoneOfTheEntriesTakenWithIt)
{
    REQUIRE_FACILITY(missing_strace());
    constexpr int files = 40;
    fs::create_directory(dir / "disk");
    for (int i = 0; i < files; ++i)
        write_encrypted(dir / ("disk/f" + std::to_string(100 + i)), to_bytes("x"));
    Started started(dir.path(), strace_program,
                    under_strace("renameat2:delay_enter=5000000:when=2", {"-j", "1", "disk"}), dir / "out",
                    dir / "err");
    ASSERT_TRUE(started.wait_for_output(false, "** Finished decrypting file <disk/f100>"));
    ASSERT_FALSE(fs::exists(dir / "disk/f101.bak")) << "the second file's rename was to be held still";
    started.signal(SIGTERM);
    const Started::End end = started.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.status, 143);
    for (int i = 0; i < files; ++i) {
        const std::string name = "disk/f" + std::to_string(100 + i);
        EXPECT_EQ(fs::exists(dir / (name + ".bak")), i < 2) << name;
    }
    const std::string out = started.out();
    const std::string summary = "2 restored, 0 not encrypted, 0 failed, 38 not started\n";
    ASSERT_GE(out.size(), summary.size()) << out;
    EXPECT_EQ(out.substr(out.size() - summary.size()), summary) << out;
}

// Every file restored before an interrupt has its lines, also those of
// folders after one whose entries were never started: four workers in four
// folders, each rename held a while (strace), interrupted once the first
// folder's second file is done; the blocks written are as many as the files
// restored, in the order of the listing.
TEST_F(Tree, AnInterruptLeavesNoRestoredFileWithoutItsLines)
{
    REQUIRE_FACILITY(missing_strace());
    for (const char* folder : {"a", "b", "c", "d"}) {
        fs::create_directories(dir / "disk" / folder);
        for (int i = 0; i < 40; ++i)
            write_encrypted(dir / "disk" / folder / ("f" + std::to_string(100 + i)), to_bytes("x"));
    }
    Started started(dir.path(), strace_program,
                    under_strace("renameat2:delay_enter=50000:when=2+", {"-j", "4", "disk"}), dir / "out", dir / "err");
    ASSERT_TRUE(started.wait_for_output(false, "** Finished decrypting file <disk/a/f101>"));
    started.signal(SIGINT);
    const Started::End end = started.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.status, 130);
    std::vector<std::string> restored;
    for (const char* folder : {"a", "b", "c", "d"})
        for (int i = 0; i < 40; ++i) {
            const std::string name = std::string("disk/") + folder + "/f" + std::to_string(100 + i);
            if (fs::exists(dir / (name + ".bak")))
                restored.push_back(name);
        }
    const std::string out = started.out();
    std::vector<std::string> with_lines;
    const std::string finished = "** Finished decrypting file <";
    for (std::size_t at = out.find(finished); at != std::string::npos; at = out.find(finished, at + 1))
        with_lines.push_back(out.substr(at + finished.size(), out.find('>', at) - at - finished.size()));
    EXPECT_EQ(with_lines, restored) << out;
    EXPECT_LT(restored.size(), 160u) << "the interrupt was to stop the run before its end";
}

// The progress line on a real terminal: tmux types the command into a shell
// on a window 40 columns wide, records everything the shell's terminal is
// sent, and the screen is read back while the run goes (strace holds each
// rename a while) and at its end.  With the log redirected, the line stays
// in place the whole run and is rubbed out once, before the summary; with
// the log on the terminal, the blocks come above it and it is drawn again
// below them.  Either way it fits, with the time left in it.
TEST_F(Tree, ProgressLineStaysOnTheTerminalAndFitsIt)
{
    REQUIRE_FACILITY(missing_tmux());
    REQUIRE_FACILITY(missing_strace());
    constexpr int files = 14;
    constexpr int columns = 40;
    struct Case {
        const char* what;
        bool log_redirected;
    };
    for (const Case c : {Case{"log redirected", true}, Case{"log on the terminal", false}}) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const fs::path& root = scratch.path();
        fs::create_directory(root / "disk");
        for (int i = 0; i < files; ++i)
            write_encrypted(root / ("disk/f" + std::to_string(10 + i)), to_bytes("x"));

        const std::string session = "kestrelfix-test-" + std::to_string(getpid());
        const std::string socket = (root / "tmux.sock").string();
        auto tmux = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"-S", socket});
            return run("/usr/bin/tmux", args);
        };
        ASSERT_EQ(tmux({"new-session", "-d", "-s", session, "-x", std::to_string(columns), "-y", "50", "-c",
                        root.string(), "/bin/sh"})
                      .status,
                  0);
        tmux({"pipe-pane", "-t", session, "-o", "cat > '" + (root / "raw").string() + "'"});
        // LeakSanitizer cannot work under ptrace: the leak check is off there.
        std::string command = "'" + strace_program +
                              "' -f -qq -o /dev/null -E ASAN_OPTIONS=detect_leaks=0 "
                              "-e inject=renameat2:delay_enter=250000 '";
        command += tree_program;
        command += "' -j 1 disk";
        command += c.log_redirected ? " > log" : "";
        command += "; echo \"exit=$?\"";
        tmux({"send-keys", "-t", session, command, "Enter"});
        // The screens seen while the run goes: the last line of each that
        // shows the progress line, and whether a block was above it.
        bool line_was_last = false;
        bool block_above_line = false;
        bool time_left_shown = false;
        std::string screen;
        for (int i = 0; i < 1200 && screen.find("\nexit=") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            screen = tmux({"capture-pane", "-p", "-t", session}).out;
            std::string on_screen = screen;
            on_screen.erase(on_screen.find_last_not_of('\n') + 1);
            const std::string last = on_screen.substr(on_screen.rfind('\n') + 1);
            if (last.find(" of " + std::to_string(files) + " files") == std::string::npos)
                continue;
            line_was_last = true;
            time_left_shown = time_left_shown || last.find(" left") != std::string::npos;
            const std::string above = on_screen.substr(0, on_screen.rfind('\n'));
            if (above.substr(above.rfind('\n') + 1).rfind("** Finished decrypting file <disk/", 0) == 0)
                block_above_line = true;
        }
        tmux({"kill-session", "-t", session});
        ASSERT_NE(screen.find("\nexit="), std::string::npos) << screen;

        EXPECT_TRUE(line_was_last) << "the progress line was never the last line seen";
        EXPECT_TRUE(time_left_shown) << "the time left was never seen on " << columns << " columns";
        if (!c.log_redirected) {
            EXPECT_TRUE(block_above_line) << "no block was seen above the progress line";
        }
        // At the end the line is gone and the summary is there, on the
        // terminal also when the log is redirected.
        const std::string summary = std::to_string(files) + " restored, 0 not encrypted, 0 failed\nexit=0";
        EXPECT_NE(screen.find("\n" + summary), std::string::npos) << screen;
        EXPECT_EQ(screen.find(" of " + std::to_string(files) + " files"), std::string::npos) << screen;

        // What the terminal was sent: the listing's line first, then the
        // files done of all, no drawing as wide as the terminal; with the
        // log elsewhere, the line is rubbed out once only, at the end.
        const std::string raw = text_of(root / "raw");
        const std::size_t first = raw.find("listing, ");
        const std::size_t counting = raw.find(" of " + std::to_string(files) + " files, ");
        ASSERT_NE(first, std::string::npos) << testing::PrintToString(raw);
        ASSERT_NE(counting, std::string::npos) << testing::PrintToString(raw);
        EXPECT_LT(first, counting);
        std::size_t rubbed_out = 0;
        for (std::size_t at = 0; (at = raw.find('\r', at)) != std::string::npos;) {
            const std::size_t end = raw.find_first_of("\r\n", at + 1);
            const std::string drawn = raw.substr(at + 1, end == std::string::npos ? end : end - at - 1);
            if (!drawn.empty() && drawn.find_first_not_of(' ') == std::string::npos && end != std::string::npos &&
                raw[end] == '\r')
                ++rubbed_out;
            else {
                EXPECT_LT(drawn.size(), static_cast<std::size_t>(columns)) << testing::PrintToString(drawn);
            }
            at = end == std::string::npos ? raw.size() : end;
        }
        if (c.log_redirected) {
            EXPECT_EQ(rubbed_out, 1u) << testing::PrintToString(raw);
            const std::string log = text_of(root / "log");
            EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1),
                      std::to_string(files) + " restored, 0 not encrypted, 0 failed\n");
            EXPECT_EQ(log.find(" files, "), std::string::npos);
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5 * files + 1);
        } else {
            EXPECT_GT(rubbed_out, 1u) << testing::PrintToString(raw);
        }
    }
}

// strace in front of kestrelfix-tree, its own output to trace (or thrown
// away), for calls on the paths given only.
std::vector<std::string> strace_args(const std::vector<std::string>& strace_options,
                                     const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"-f", "-E", "ASAN_OPTIONS=detect_leaks=0"};
    all.insert(all.end(), strace_options.begin(), strace_options.end());
    all.push_back("--");
    all.push_back(tree_program);
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// The restores begin as soon as the first folder is listed: with the
// listing of the second folder held (for longer than the test waits), the
// file of the first is restored and its block is in the log.
TEST_F(Tree, RestoresBeginWhileTheListingGoesOn)
{
    REQUIRE_FACILITY(missing_strace());
    fs::create_directories(dir / "disk/a");
    fs::create_directories(dir / "disk/b");
    make_encrypted("disk/a/f", "first");
    const Bytes later = make_encrypted("disk/b/g", "later");
    Started started(dir.path(), strace_program,
                    strace_args({"-o", "/dev/null", "-P", (dir / "disk/b").string(), "-e", "trace=getdents64", "-e",
                                 "inject=getdents64:delay_enter=100000000"},
                                {"-j", "2", "disk"}),
                    dir / "out", dir / "err");
    ASSERT_TRUE(started.wait_for_output(false, restored_block("disk/a/f"))) << started.out() << started.err();
    expect_restored("disk/a/f", "first");
    started.signal(SIGKILL);
    started.wait();
    EXPECT_EQ(read_file(dir / "disk/b/g"), later);
    EXPECT_FALSE(fs::exists(dir / "disk/b/g.bak"));
}

// Each worker restores a folder of its own while there are several (eight
// workers renaming in one folder wait for each other on its lock), and all
// of them share a folder that is alone.  strace tells which thread renamed
// in which folder.  Sixteen folders for four workers, so that the folders
// shared by the schedule's chance (the first, until the walk lists the next,
// and at the end the few still in progress, which idle workers join) are
// not half of them, however the threads happen to run.
TEST_F(Tree, WorkersTakeAFolderEachAndShareAFolderThatIsAlone)
{
    REQUIRE_FACILITY(missing_strace());
    constexpr int folders = 16;
    for (int f = 0; f < folders; ++f) {
        fs::create_directories(dir / ("tree/" + std::to_string(f)));
        for (int i = 0; i < 40; ++i)
            make_encrypted("tree/" + std::to_string(f) + "/" + std::to_string(100 + i), "x");
    }
    fs::create_directory(dir / "flat");
    for (int i = 0; i < 400; ++i)
        make_encrypted("flat/" + std::to_string(1000 + i), "x");

    // Thread by folder, from the renames: "TID renameat2(FD</path/to/folder>, ...".
    const auto threads_by_folder = [&](const std::string& root) {
        const fs::path trace = dir / ("trace-" + root);
        const RunResult r =
            run(strace_program,
                strace_args({"-qq", "-y", "-o", trace.string(), "-e", "trace=renameat2"}, {"-j", "4", root}),
                RunOptions{dir.path(), false, -1, false, {}, 120});
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::set<std::string>> threads;
        const std::regex call(R"(^(\d+) +renameat2\(\d+<([^>]*)>)");
        const std::string text = text_of(trace);
        std::size_t renames = 0;
        for (std::size_t at = 0, end = 0; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            std::smatch match;
            const std::string line = text.substr(at, end - at);
            if (std::regex_search(line, match, call)) {
                threads[match[2]].insert(match[1]);
                ++renames;
            }
        }
        return std::make_pair(threads, renames);
    };

    const auto [in_tree, tree_renames] = threads_by_folder("tree");
    EXPECT_EQ(tree_renames, static_cast<std::size_t>(folders * 40));
    EXPECT_EQ(in_tree.size(), static_cast<std::size_t>(folders));
    // At the start, before the second folder is listed, and at the end,
    // when the last folders are left, workers share; otherwise not.  With
    // four workers taking each folder as it comes, every folder would be
    // shared.
    std::size_t alone = 0;
    for (const auto& [folder, tids] : in_tree)
        alone += tids.size() == 1 ? 1u : 0u;
    EXPECT_GE(alone, static_cast<std::size_t>(folders / 2)) << "folders restored by one worker alone, of " << folders;

    const auto [in_flat, flat_renames] = threads_by_folder("flat");
    EXPECT_EQ(flat_renames, 400u);
    ASSERT_EQ(in_flat.size(), 1u);
    EXPECT_EQ(in_flat.begin()->second.size(), 4u) << "workers that restored in the one folder";
}

// A file that takes long holds up no other worker: the blocks after it wait
// in memory, bounded by their bytes and not by their number.  Its reads
// held, the two thousand small files after it are all restored while it is
// not (a window of entries would stop them at about a thousand).
TEST_F(Tree, AFileThatTakesLongHoldsUpNoOtherWorker)
{
    REQUIRE_FACILITY(missing_strace());
    fs::create_directories(dir / "disk/b");
    const std::size_t big_size = std::size_t{2} << 20;
    write_encrypted(dir / "disk/a-big", random_bytes(big_size, 3));
    constexpr int small = 2000;
    for (int i = 0; i < small; ++i)
        make_encrypted("disk/b/" + std::to_string(10000 + i), "small");
    Started started(
        dir.path(), strace_program,
        strace_args({"-o", "/dev/null", "-P", (dir / "disk/a-big").string(), "-P", (dir / "disk/a-big.bak").string(),
                     "-e", "trace=pread64", "-e", "inject=pread64:delay_enter=4000000:when=2+"},
                    {"-j", "4", "disk"}),
        dir / "out", dir / "err");
    // A small file is done once its restored content is there: its backup
    // alone comes before the content is written.
    std::size_t restored = 0;
    const bool all_done = started.wait_until([&] {
        restored = 0;
        for (const std::string& name : list_dir(dir / "disk/b")) {
            std::error_code error;
            const bool backup = name.size() > 4 && name.compare(name.size() - 4, 4, ".bak") == 0;
            restored += !backup && fs::file_size(dir / "disk/b" / name, error) == 5 ? 1u : 0u;
        }
        return restored == small;
    });
    // The large file is still held: its restore is short of its payload.
    const std::uintmax_t big_restored = fs::exists(dir / "disk/a-big") ? fs::file_size(dir / "disk/a-big") : 0;
    started.signal(SIGKILL);
    started.wait();
    EXPECT_TRUE(all_done) << restored << " of " << small << " small files restored";
    EXPECT_LT(big_restored, big_size);
    EXPECT_EQ(read_file(dir / "disk/b/10000"), to_bytes("small"));
    EXPECT_EQ(read_file(dir / "disk/b/11999"), to_bytes("small"));
}

// A chain of folders, each the only entry of the one above it, made and
// taken down through descriptors: its paths are far longer than any one
// system call takes, so neither std::filesystem nor a path can reach its
// bottom.
class FolderChain {
public:
    FolderChain(const fs::path& top, int depth, std::string name) : name_(std::move(name))
    {
        top_ = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int at = dup(top_);
        for (int level = 0; level < depth && at >= 0; ++level) {
            const int below = mkdirat(at, name_.c_str(), 0700) == 0
                                  ? openat(at, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : -1;
            close(at);
            at = below;
        }
        bottom_ = at;
    }
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;
    ~FolderChain()
    {
        if (bottom_ >= 0)
            close(bottom_);
        // Level by level from the top: the folder below the first one moves
        // up beside it, and the first one, now empty, goes.
        for (;;) {
            const int first = openat(top_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (first < 0)
                break;
            const bool deeper = renameat(first, name_.c_str(), top_, "up") == 0;
            if (!deeper)
                for (const std::string& file : names_in(first))
                    unlinkat(first, file.c_str(), 0);
            close(first);
            if (unlinkat(top_, name_.c_str(), AT_REMOVEDIR) != 0 || !deeper ||
                renameat(top_, "up", top_, name_.c_str()) != 0)
                break;
        }
        close(top_);
    }

    bool made() const { return bottom_ >= 0; }
    int bottom() const { return bottom_; }

    static std::vector<std::string> names_in(int folder)
    {
        std::vector<std::string> names;
        DIR* stream = fdopendir(dup(folder));
        if (stream == nullptr)
            return names;
        // The stream is this call's own: readdir needs no lock for it.
        // cppcheck-suppress readdirCalled
        while (const dirent* entry = readdir(stream))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        closedir(stream);
        std::sort(names.begin(), names.end());
        return names;
    }

    static Bytes read_at(int folder, const char* name)
    {
        Bytes bytes;
        const int fd = openat(folder, name, O_RDONLY | O_CLOEXEC);
        std::uint8_t buffer[4096];
        for (ssize_t got = 0; fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0;)
            bytes.insert(bytes.end(), buffer, buffer + got);
        if (fd >= 0)
            close(fd);
        return bytes;
    }

private:
    std::string name_;
    int top_ = -1;
    int bottom_ = -1;
};

// The peak resident memory of a run, from the kernel's own account of the
// child (wait4); its output goes to files.
struct MeasuredRun {
    int status = -1;
    long peak_kib = 0;
};
MeasuredRun measured_run(const fs::path& cwd, const std::vector<std::string>& args, const fs::path& out,
                         const fs::path& err)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tree_program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || err_fd < 0 || chdir(cwd.c_str()) != 0)
            _exit(126);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        execv(tree_program.c_str(), argv.data());
        _exit(127);
    }
    MeasuredRun measured;
    int status = 0;
    rusage usage{};
    if (child > 0 && wait4(child, &status, 0, &usage) == child) {
        measured.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        measured.peak_kib = usage.ru_maxrss;
    }
    return measured;
}

// A folder's owner can nest folders as deep as the filesystem lets them:
// the listing keeps each folder's own name only, so the run's memory grows
// with the depth, not with its square (10,000 levels of 255-character names
// once took 18.7 GB), and the file at the bottom is restored with its whole
// path in the log.
TEST_F(Tree, AChainTenThousandFoldersDeepIsRestoredInLittleMemory)
{
    constexpr int depth = 10000;
    const std::string name(255, 'd');
    fs::create_directory(dir / "deep");
    const FolderChain chain(dir / "deep", depth, name);
    ASSERT_TRUE(chain.made()) << "could not make the chain: " << std::strerror(errno);
    const Bytes plain = to_bytes("at the bottom");
    const Bytes encrypted = encipher(plain);
    {
        const int fd = openat(chain.bottom(), "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool written =
            fd >= 0 && write(fd, encrypted.data(), encrypted.size()) == static_cast<ssize_t>(encrypted.size());
        if (fd >= 0)
            close(fd);
        ASSERT_TRUE(written) << "could not write the file at the bottom: " << std::strerror(errno);
    }
    const MeasuredRun r = measured_run(dir.path(), {"deep"}, dir / "out", dir / "err");
    EXPECT_EQ(r.status, 0) << text_of(dir / "err");
    EXPECT_EQ(text_of(dir / "err"), "");
    std::string path = "deep";
    path.reserve(std::size_t{depth} * 256 + 10);
    for (int level = 0; level < depth; ++level)
        path += "/" + name;
    path += "/file";
    EXPECT_TRUE(text_of(dir / "out") == restored_block(path) + "1 restored, 0 not encrypted, 0 failed\n")
        << "the log is not the restored file's block and the summary";
    EXPECT_EQ(FolderChain::names_in(chain.bottom()), (std::vector<std::string>{"file", "file.bak"}));
    EXPECT_EQ(FolderChain::read_at(chain.bottom(), "file"), plain);
    EXPECT_EQ(FolderChain::read_at(chain.bottom(), "file.bak"), encrypted);
#ifndef KESTRELFIX_SANITIZED
    // The sanitizers' own bookkeeping dwarfs the run's.
    EXPECT_LT(r.peak_kib, 64 * 1024) << "peak resident memory in KiB";
#endif
}

#else
// Started with a console of its own (a double-click in Explorer), the run
// ends with a line that asks for Enter and waits for it (here standard
// input is empty: the wait ends at once); from a console it shares, as
// every other test, nothing of that kind.
TEST_F(Tree, AConsoleOfItsOwnAsksForEnterBeforeItCloses)
{
    fs::create_directory(dir / "disk");
    make_encrypted("disk/file", "x");
    RunOptions options;
    options.cwd = dir.path();
    options.own_console = true;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"disk"}, {}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult r = run(tree_program, args, options);
        EXPECT_EQ(r.status, args.empty() ? 2 : 0) << r.err;
        const std::string press = console("Press Enter to close this window.\n");
        ASSERT_GE(r.err.size(), press.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - press.size()), press) << r.err;
    }
    EXPECT_EQ(tree({"disk"}).err, "");
}

// The faults of these cases are made with what Windows does not have: an
// unprivileged user by setpriv, calls failed and held by strace, a pipe
// closed by the shell, signals, and a terminal by tmux.
// Names are shown with the separator the user typed, or with backslashes
// throughout where the user typed none; a drive given alone is its root.
TEST_F(Tree, ShownPathsKeepTheSeparatorTheUserTyped)
{
    fs::create_directories(dir / "w/uni/sub");
    make_encrypted("w/uni/A.txt", "a");
    make_encrypted("w/uni/sub/B.txt", "b");
    const std::pair<std::string, std::string> cases[] = {
        {"w/uni", "w/uni/A.txt|w/uni/sub/B.txt"},
        {"w\\uni", "w\\uni\\A.txt|w\\uni\\sub\\B.txt"},
        {"w\\uni/", "w\\uni/A.txt|w\\uni/sub/B.txt"},
    };
    for (const auto& [root, names] : cases) {
        const std::string a = names.substr(0, names.find('|'));
        const std::string b = names.substr(names.find('|') + 1);
        const RunResult r = tree({root});
        EXPECT_EQ(r.status, 0) << root << ": " << r.err;
        EXPECT_NE(r.out.find(console("** File <" + a + "> ")), std::string::npos) << root << ": " << r.out;
        EXPECT_NE(r.out.find(console("** File <" + b + "> ")), std::string::npos) << root << ": " << r.out;
    }
    const RunResult r = tree({"w"});
    EXPECT_NE(r.out.find(console("** File <w\\uni\\sub\\B.txt> already restored")), std::string::npos) << r.out;
}

TEST_F(Tree, FaultsMadeWithPosixToolsAreNotMadeOnWindows)
{
    GTEST_SKIP()
        << "not on Windows: unlistable folders (setpriv, strace), a folder replaced during a held run "
           "(strace), a closed output (a shell pipe), interrupts (signals), the progress line (tmux), restores "
           "while a listing or a large file is held and the folder each thread restores in (strace), and a chain "
           "of folders deeper than any path Windows takes";
}
#endif

} // namespace
