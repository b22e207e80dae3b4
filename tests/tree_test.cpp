// kestrelfix-tree end to end: a folder tree with every kind of entry, a few
// thousand files at once, the command line, and the progress line on a
// real terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <unistd.h>

#include "support/cipher.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

const std::string tree_program = KESTRELFIX_TREE;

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
    make_encrypted("disk/docs/new\nline", "newline");
    make_encrypted("disk/docs/deep/er/bottom", "bottom");
    write_file(dir / "disk/docs/plain.txt", to_bytes("never encrypted"));
    // A backup left by an earlier run, itself encrypted: skipped by its name.
    const Bytes old_backup = make_encrypted("disk/docs/earlier.doc.bak", "earlier");
    write_file(dir / "disk/docs/earlier.doc", to_bytes("restored earlier"));
    // A taken backup name: this one file fails.
    const Bytes taken = make_encrypted("disk/taken", "taken");
    write_file(dir / "disk/taken.bak", to_bytes("in the way"));
    // Links are not followed: neither the folder outside nor the file.
    const Bytes outside = make_encrypted("outside/secret", "outside");
    fs::create_directory_symlink(dir / "outside", dir / "disk/link-to-outside");
    fs::create_symlink(dir / "disk/top.txt", dir / "disk/link-to-top");

    const RunResult r = tree({"-j", "3", "disk"});
    EXPECT_EQ(r.status, 1);
    const std::string summary = "5 restored, 2 not encrypted, 1 failed\n";
    ASSERT_GE(r.out.size(), summary.size());
    EXPECT_EQ(r.out.substr(r.out.size() - summary.size()), summary);
    EXPECT_NE(r.out.find("** Finished decrypting file <disk/docs/new\nline>\n"), std::string::npos);
    EXPECT_EQ(r.err, "** Error renaming file <disk/taken>\n");

    const std::pair<const char*, const char*> restored[] = {
        {"disk/top.txt", "top"},
        {"disk/docs/name with spaces", "spaces"},
        {"disk/docs/-leading hyphen", "hyphen"},
        {"disk/docs/new\nline", "newline"},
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
    EXPECT_TRUE(fs::is_symlink(dir / "disk/link-to-top"));
    EXPECT_FALSE(fs::exists(dir / "disk/link-to-top.bak"));
}

TEST_F(Tree, RunWithoutFailureExitsZeroAndASecondRunChangesNothing)
{
    fs::create_directories(dir / "-folder/sub");
    make_encrypted("-folder/a", "a");
    make_encrypted("-folder/sub/b", "b");
    RunResult r = tree({"--", "-folder"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("** Finished decrypting file <./-folder/sub/b>\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "2 restored, 0 not encrypted, 0 failed\n");
    expect_restored("-folder/a", "a");
    expect_restored("-folder/sub/b", "b");

    r = tree({"--", "-folder"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "0 restored, 2 not encrypted, 0 failed\n");
    expect_restored("-folder/a", "a");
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
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "2700 restored, 300 not encrypted, 0 failed\n");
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
    fs::create_directory_symlink(dir / "disk", dir / "link");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{}, "usage: kestrelfix-tree [-j N] DIR...\n"},
        {{"-x", "disk"}, ""},
        {{"-j", "0", "disk"}, "kestrelfix-tree: -j takes a whole number from 1 on\n"},
        {{"-j", "two", "disk"}, "kestrelfix-tree: -j takes a whole number from 1 on\n"},
        {{"missing"}, "kestrelfix-tree: <missing> is not a folder\n"},
        {{"disk/file"}, "kestrelfix-tree: <disk/file> is not a folder\n"},
        {{"link"}, "kestrelfix-tree: <link> is a symbolic link; links are not followed, give the folder itself\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = tree(c.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
        if (!c.err.empty())
            EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        else
            EXPECT_NE(r.err.find("usage: kestrelfix-tree"), std::string::npos);
        EXPECT_EQ(list_dir(dir / "disk"), std::vector<std::string>{"file"});
        EXPECT_EQ(read_file(dir / "disk/file"), encrypted);
    }
}

// The progress line on a real terminal: tmux types the command into a shell
// on a narrow window, records everything the shell's terminal is sent, and
// the screen is read back at the end.
TEST_F(Tree, ProgressLineFitsTheTerminalAndIsClearedBeforeTheSummary)
{
    if (access("/usr/bin/tmux", X_OK) != 0)
        GTEST_SKIP() << "tmux is missing; it gives the test a terminal";
    fs::create_directory(dir / "disk");
    for (int i = 0; i < 12; ++i)
        make_encrypted("disk/f" + std::to_string(i), "x");

    const std::string session = "kestrelfix-test-" + std::to_string(getpid());
    const std::string socket = (dir / "tmux.sock").string();
    auto tmux = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-S", socket});
        return run("/usr/bin/tmux", args);
    };
    constexpr int columns = 40;
    ASSERT_EQ(tmux({"new-session", "-d", "-s", session, "-x", std::to_string(columns), "-y", "40", "-c",
                    dir.path().string(), "/bin/sh"})
                  .status,
              0);
    tmux({"pipe-pane", "-t", session, "-o", "cat > '" + (dir / "raw").string() + "'"});
    // Standard output to a log, so that the screen shows only standard error.
    tmux({"send-keys", "-t", session, "'" + tree_program + "' -j 2 disk > log; echo \"exit=$?\"", "Enter"});
    std::string screen;
    for (int i = 0; i < 600 && screen.find("\nexit=") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        screen = tmux({"capture-pane", "-p", "-t", session}).out;
    }
    tmux({"kill-session", "-t", session});

    // Standard output is a log: the summary is on the terminal too, and the
    // progress line is gone.
    EXPECT_NE(screen.find("\n12 restored, 0 not encrypted, 0 failed\nexit=0"), std::string::npos) << screen;
    EXPECT_EQ(screen.find(" of 12 files"), std::string::npos) << screen;

    // What the terminal was sent: the line was drawn, and no drawing of it
    // is as wide as the terminal.
    const Bytes raw_bytes = read_file(dir / "raw");
    const std::string raw(raw_bytes.begin(), raw_bytes.end());
    EXPECT_NE(raw.find("\rkestrelfix-tree: 0 of 12 files"), std::string::npos) << testing::PrintToString(raw);
    std::size_t drawn = 0;
    for (std::size_t at = 0; (at = raw.find("\rkestrelfix-tree: ", at)) != std::string::npos; ++at) {
        const std::size_t end = raw.find_first_of("\r\n", at + 1);
        std::string line = raw.substr(at + 1, end - at - 1);
        line.erase(line.find_last_not_of(' ') + 1);
        EXPECT_LT(line.size(), static_cast<std::size_t>(columns)) << line;
        ++drawn;
    }
    EXPECT_GE(drawn, 1u);

    const Bytes log_bytes = read_file(dir / "log");
    const std::string log(log_bytes.begin(), log_bytes.end());
    EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1), "12 restored, 0 not encrypted, 0 failed\n");
    EXPECT_EQ(log.find(" of 12 files"), std::string::npos);
}

} // namespace
