// kestrelfix-tree run again after a run that did not finish: a disk that
// filled up, a kill in the middle of a file, a backup of the user's own, a
// conflict; the dry run and the report.  Running it again until it reports
// "0 failed" must give back every original, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef _WIN32
#include <csignal>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

#include "support/cipher.hpp"
#include "support/facilities.hpp"
#include "support/files.hpp"
#include "support/messages.hpp"
#include "support/process.hpp"

namespace {

const std::string tree_program = built_program(KESTRELFIX_TREE);

struct Summary {
    int restored = -1;
    int not_encrypted = -1;
    int already_restored = 0; // shown only when not 0
    int verified = -1;        // shown only with --verify
    int failed = -1;
};

// The counts of the summary line that ends the output: "N restored" (or
// "N would restore"), "N not encrypted", "N already restored" when there
// are some, "N verified" with --verify, "N failed", in this order.
[[maybe_unused]] Summary summary_of(const std::string& out)
{
    if (out.empty() || out.back() != '\n')
        return {};
    const std::size_t newline = out.rfind('\n', out.size() - 2);
    const std::string line = out.substr(newline == std::string::npos ? 0 : newline + 1, std::string::npos);
    Summary s;
    const std::pair<const char*, int*> parts[] = {{"restored", &s.restored},
                                                  {"not encrypted", &s.not_encrypted},
                                                  {"already restored", &s.already_restored},
                                                  {"verified", &s.verified},
                                                  {"failed", &s.failed}};
    std::size_t part = 0;
    for (std::size_t at = 0; at < line.size();) {
        std::size_t end = line.find(", ", at);
        if (end == std::string::npos)
            end = line.size() - 1; // the line end
        const std::string piece = line.substr(at, end - at);
        const std::size_t space = piece.find(' ');
        if (space == std::string::npos || space == 0 || piece.find_first_not_of("0123456789") != space)
            return {};
        std::string words = piece.substr(space + 1);
        if (part == 0 && words == "would restore")
            words = "restored";
        while (part < std::size(parts) && words != parts[part].first)
            ++part;
        if (part == std::size(parts))
            return {};
        *parts[part++].second = std::stoi(piece.substr(0, space));
        at = end + 2;
    }
    return s.restored >= 0 && s.not_encrypted >= 0 && s.failed >= 0 ? s : Summary{};
}

// The last line of out.
std::string summary_line(const std::string& out)
{
    const std::size_t newline = out.size() < 2 ? std::string::npos : out.rfind('\n', out.size() - 2);
    return out.substr(newline == std::string::npos ? 0 : newline + 1);
}

class TreeRerun : public testing::Test {
protected:
    ScratchDir dir;
    fs::path disk = dir / "disk";
    std::vector<std::pair<std::string, Bytes>> originals; // name below disk, plain content
    bool mounted = false;

    void SetUp() override { fs::create_directories(disk); }

#ifndef _WIN32
    void TearDown() override
    {
        if (mounted)
            umount2(disk.c_str(), MNT_DETACH);
    }
#endif

    RunResult tree(std::vector<std::string> args)
    {
        args.push_back("disk");
        RunOptions options;
        options.cwd = dir.path();
        return run(tree_program, args, options);
    }

    void add_encrypted(const std::string& name, std::size_t size, std::uint32_t seed)
    {
        fs::create_directories((disk / name).parent_path());
        originals.emplace_back(name, random_bytes(size, seed));
        write_encrypted(disk / name, originals.back().second);
    }

    // Every original is back under its name, its backup beside it.
    void expect_every_original_back()
    {
        for (const auto& [name, plain] : originals) {
            EXPECT_EQ(read_file(disk / name), plain) << name;
            EXPECT_EQ(read_file(disk / (name + ".bak")), encipher(plain)) << name;
        }
    }

#ifndef _WIN32
    // A tmpfs of its own at disk, in a mount namespace of this test alone.
    void mount_disk(const std::string& options)
    {
        REQUIRE_FACILITY(enter_private_mount_namespace());
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) != 0)
            GTEST_SKIP() << "tmpfs cannot be mounted: " << std::strerror(errno);
        mounted = true;
    }
#endif
};

#ifndef _WIN32
// The disk fills up during the run, by its bytes or by its files; once it
// has room again a second run finishes every file the first left, and a
// third finds nothing to do.
TEST_F(TreeRerun, DiskThatFilledUpIsFinishedByASecondRunOnceItHasRoom)
{
    const struct {
        const char* what;
        const char* small;
        const char* large;
    } cases[] = {
        {"out of space", "size=1200k", "size=8m"},
        {"out of files", "size=8m,nr_inodes=12", "size=8m,nr_inodes=1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (mounted) {
            umount2(disk.c_str(), MNT_DETACH);
            mounted = false;
        }
        mount_disk(c.small);
        if (!mounted)
            return;
        originals.clear();
        for (int i = 0; i < 8; ++i)
            add_encrypted((i < 4 ? "a/" : "b/") + std::to_string(i), 100000 + static_cast<std::size_t>(i) * 4097,
                          static_cast<std::uint32_t>(i));

        const RunResult first = tree({"-j", "3"});
        EXPECT_EQ(first.status, 1);
        const Summary s1 = summary_of(first.out);
        ASSERT_GT(s1.failed, 0) << first.out << first.err;
        EXPECT_EQ(s1.restored + s1.failed, 8);

        ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, c.large), 0) << std::strerror(errno);
        const RunResult second = tree({"-j", "3"});
        EXPECT_EQ(second.status, 0) << second.err;
        const Summary s2 = summary_of(second.out);
        EXPECT_EQ(s2.restored, s1.failed) << second.out;
        EXPECT_EQ(s2.not_encrypted, 0);
        EXPECT_EQ(s2.already_restored, s1.restored);
        EXPECT_EQ(s2.failed, 0);
        expect_every_original_back();

        const RunResult third = tree({});
        EXPECT_EQ(third.status, 0);
        const Summary s3 = summary_of(third.out);
        EXPECT_EQ(s3.restored, 0);
        EXPECT_EQ(s3.not_encrypted, 0);
        EXPECT_EQ(s3.already_restored, 8);
        expect_every_original_back();
    }
}

// An encrypted file of this length with a payload that is all holes: its
// restore would write every byte of it.
[[maybe_unused]] void write_sparse_encrypted(const fs::path& path, std::uint64_t payload)
{
    write_file(path, encipher({}));
    fs::resize_file(path, encipher({}).size() + payload);
}

// No run fills a filesystem: a file whose restore would leave less than the
// reserve free (1% of the filesystem, at most 64 MiB) is left untouched
// with its own line, and the rest of the tree goes on.  A sparse 1 TiB file
// is one such file.
TEST_F(TreeRerun, FileThatWouldFillTheDiskIsLeftAndTheRestGoesOn)
{
    mount_disk("size=4m");
    if (!mounted)
        return;
    struct statvfs st {};
    ASSERT_EQ(statvfs(disk.c_str(), &st), 0);
    const std::uint64_t total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    const std::uint64_t reserve = total / 100;
    const struct {
        const char* what;
        std::uint64_t payload; // of the file "big"; an ordinary file "a" beside it
        bool restored;
    } cases[] = {
        {"a sparse 1 TiB file", std::uint64_t{1} << 40, false},
        {"a file that would eat the reserve", 0, false}, // payload set below, from what is free
        {"a file that leaves the reserve", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : fs::directory_iterator(disk))
            fs::remove_all(entry.path());
        originals.clear();
        add_encrypted("a", 5000, 3);
        write_sparse_encrypted(disk / "big", 1);
        ASSERT_EQ(statvfs(disk.c_str(), &st), 0);
        // What the restore of "a" takes first, in whole pages.
        const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize - 8192;
        std::uint64_t payload = c.payload;
        if (c.payload == 0)
            payload = free - reserve / 2;
        else if (c.payload == 1)
            payload = free - 2 * reserve;
        write_sparse_encrypted(disk / "big", payload);

        const RunResult r = tree({"-j", "1"});
        expect_every_original_back();
        const Summary s = summary_of(r.out);
        if (c.restored) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(s.restored, 2);
            EXPECT_EQ(fs::file_size(disk / "big"), payload);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(s.restored, 1) << r.out;
        EXPECT_EQ(s.failed, 1);
        const std::string line_start = "kestrelfix-tree: not enough free space for <disk/big>: needs " +
                                       std::to_string(payload + reserve) + " bytes, ";
        EXPECT_EQ(r.err.rfind(line_start, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - 6), " free\n") << r.err;
        EXPECT_EQ(list_dir(disk), (std::vector<std::string>{"a", "a.bak", "big"})) << "big was touched";
        EXPECT_EQ(fs::file_size(disk / "big"), encipher({}).size() + payload);
    }
}

// The run does not ask the system for the free space before every file: it
// counts its own restores against what the system told last, and asks again
// when a restore would come near the reserve by that count, or after a
// while.  A file that fits alone but not after the one before it, and a
// file that fitted until another program filled the disk while the run was
// held before it, are both left with their line.
TEST_F(TreeRerun, FreeSpaceIsCountedAcrossRestoresAndAskedAgainAfterAWhile)
{
    REQUIRE_FACILITY(missing_strace());
    mount_disk("size=4m");
    if (!mounted)
        return;
    struct statvfs st {};
    ASSERT_EQ(statvfs(disk.c_str(), &st), 0);
    const std::uint64_t reserve = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize / 100;
    const std::uint64_t page = st.f_frsize;
    const struct {
        const char* what;
        bool filled_while_held; // else the two files are restored back to back
    } cases[] = {
        {"the first file leaves too little for the second", false},
        {"another program fills the disk before the second", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : fs::directory_iterator(disk))
            fs::remove_all(entry.path());
        write_sparse_encrypted(disk / "a", 1);
        write_sparse_encrypted(disk / "b", 1);
        ASSERT_EQ(statvfs(disk.c_str(), &st), 0);
        const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
        // Each fits alone with more than twice the reserve to spare.
        const std::uint64_t a = c.filled_while_held ? 5000 : free / 2 / page * page;
        const std::uint64_t b = c.filled_while_held ? free / 2 : free - a - reserve / 2;
        const std::uint64_t filler = c.filled_while_held ? free - free / 4 : 0;
        write_sparse_encrypted(disk / "a", a);
        write_sparse_encrypted(disk / "b", b);

        // The first open of b is held while the filler is written.
        const std::string traced = std::string("\"$STRACE\" -f -qq -o /dev/null -P b -e trace=openat") +
                                   (c.filled_while_held ? " -e inject=openat:delay_enter=2000000:when=1" : "") +
                                   " \"$TREE\" -j 1 disk >\"$OUT\" 2>\"$ERR\" &\n";
        const std::string script =
            traced + "tool=$!\n" +
            (c.filled_while_held ? "tries=0\n"
                                   "until [ -e disk/a.bak ]; do\n"
                                   "  sleep 0.01; tries=$((tries + 1)); [ $tries -lt 1000 ] || break\n"
                                   "done\n"
                                   "head -c \"$FILLER\" /dev/zero > disk/filler\n"
                                 : "") +
            "wait $tool\n";
        RunOptions options;
        options.cwd = dir.path();
        options.environment = {"STRACE=" + strace_program, "TREE=" + tree_program, "OUT=" + (dir / "out").string(),
                               "ERR=" + (dir / "err").string(), "FILLER=" + std::to_string(filler)};
        const RunResult r = run("/bin/sh", {"-c", script}, options);
        EXPECT_EQ(r.status, 1) << r.err;
        const Bytes out_bytes = read_file(dir / "out");
        const Bytes err_bytes = read_file(dir / "err");
        std::string out(out_bytes.begin(), out_bytes.end());
        std::string err(err_bytes.begin(), err_bytes.end());
        remove_strace_notes(err);
        const Summary s = summary_of(out);
        EXPECT_EQ(s.restored, 1) << out;
        EXPECT_EQ(s.failed, 1) << out;
        const std::string line_start =
            "kestrelfix-tree: not enough free space for <disk/b>: needs " + std::to_string(b + reserve) + " bytes, ";
        EXPECT_EQ(err.rfind(line_start, 0), 0u) << err;
        EXPECT_EQ(fs::file_size(disk / "a"), a);
        EXPECT_FALSE(fs::exists(disk / "b.bak")) << "b was touched";
        EXPECT_EQ(fs::file_size(disk / "b"), encipher({}).size() + b);
    }
}

// A run killed while it writes a large file leaves a cut-short restore; the
// next run restores it afresh and moves it over the cut-short one.
TEST_F(TreeRerun, RunKilledInTheMiddleOfAFileIsFinishedByTheNextRun)
{
    REQUIRE_FACILITY(missing_strace());
    add_encrypted("big", 3 * 1024 * 1024 + 5, 42);
    add_encrypted("small", 1000, 43);

    // The fifth write into the restored file is met by SIGKILL.
    RunOptions options;
    options.cwd = dir.path();
    const RunResult killed = run(strace_program,
                                 {"-f", "-qq", "-o", "/dev/null", "-P", (disk / "big").string(), "-e", "trace=write",
                                  "-e", "inject=write:signal=KILL:when=5", tree_program, "-j", "1", "disk"},
                                 options);
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    const Bytes cut = read_file(disk / "big");
    ASSERT_GT(cut.size(), 0u);
    ASSERT_LT(cut.size(), originals[0].second.size());
    ASSERT_TRUE(fs::exists(disk / "big.bak"));

    const RunResult second = tree({});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(
        second.out.find("** Resuming the interrupted restore of file <disk/big> from its backup <disk/big.bak>\n"),
        std::string::npos)
        << second.out;
    const Summary s = summary_of(second.out);
    EXPECT_EQ(s.restored, 2);
    EXPECT_EQ(s.failed, 0);
    expect_every_original_back();
    EXPECT_EQ(list_dir(disk), (std::vector<std::string>{"big", "big.bak", "small", "small.bak"}));
}

// A run killed while it resumes a cut-short restore leaves its new file
// beside the file; the next run knows it for its own, removes it with a line
// of its own, and finishes the file.
TEST_F(TreeRerun, LeftoverOfAKilledResumeIsRemovedByTheNextRun)
{
    REQUIRE_FACILITY(missing_strace());
    const Bytes plain = random_bytes(3 * 1024 * 1024 + 5, 44);
    originals.emplace_back("big", plain);
    const Bytes encrypted = write_encrypted(disk / "big.bak", plain);
    write_file(disk / "big", Bytes(plain.begin(), plain.begin() + 131072)); // a restore cut short

    // The resume is killed as it moves its new file over the one cut short
    // (the run's one rename): the new file is left beside them.  A count of
    // writes would count a sanitizer's own too.
    RunOptions options;
    options.cwd = dir.path();
    const RunResult killed = run(strace_program,
                                 {"-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                                  "inject=renameat2:signal=KILL:when=1", tree_program, "-j", "1", "disk"},
                                 options);
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    std::vector<std::string> names = list_dir(disk);
    ASSERT_EQ(names.size(), 3u) << testing::PrintToString(names);
    const std::string leftover = names[0];
    ASSERT_EQ(leftover.rfind(".big.kestrelfix-", 0), 0u) << leftover;
    EXPECT_EQ(names[1], "big");
    EXPECT_EQ(read_file(disk / "big.bak"), encrypted);

    const RunResult next = tree({});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, "\n** Removed <disk/" + leftover +
                            ">: an unfinished restore of <disk/big> that a stopped run left\n"
                            "\n** Resuming the interrupted restore of file <disk/big> from its backup <disk/big.bak>\n"
                            "** Decrypting file <disk/big>\n** Finished decrypting file <disk/big>\n"
                            "1 restored, 0 not encrypted, 0 failed\n");
    expect_every_original_back();
    EXPECT_EQ(list_dir(disk), (std::vector<std::string>{"big", "big.bak"}));
}

// The report takes each row as its file finishes: a run killed while the
// first file of the listing is still being read holds in its report every
// file done before the kill, though the log, in the order of the listing,
// has none of them yet.
TEST_F(TreeRerun, ReportOfAKilledRunHoldsEveryFileDoneBeforeTheKill)
{
    REQUIRE_FACILITY(missing_strace());
    REQUIRE_FACILITY(missing_python3());
    add_encrypted("a", 1000000, 1);
    for (const char* name : {"b", "c", "d", "e", "f"})
        add_encrypted(name, 3000, static_cast<std::uint32_t>(name[0]));

    // "a" is held in its second read (the first of the payload past what
    // recognition read, through the backup's name); the other worker restores b to e and is killed at f's write.
    const fs::path report = dir / "report.csv";
    RunOptions options;
    options.cwd = dir.path();
    const RunResult killed = run(strace_program,
                                 {"-f",
                                  "-qq",
                                  "-o",
                                  "/dev/null",
                                  "-P",
                                  (disk / "a.bak").string(),
                                  "-P",
                                  (disk / "f").string(),
                                  "-e",
                                  "trace=pread64,write",
                                  "-e",
                                  "inject=pread64:delay_enter=8000000:when=2",
                                  "-e",
                                  "inject=write:signal=KILL:when=1",
                                  tree_program,
                                  "-j",
                                  "2",
                                  "--report",
                                  report.string(),
                                  "disk"},
                                 options);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    EXPECT_EQ(killed.out, "") << "the log keeps the order of the listing: a's block comes first";

    const RunResult rows = run("/usr/bin/env", {"python3", "-c",
                                                "import csv, sys\n"
                                                "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
                                                "    for row in csv.DictReader(f, strict=True):\n"
                                                "        print(row['path'], row['outcome'], row['payload bytes'],"
                                                " sep='|')\n",
                                                report.string()});
    ASSERT_EQ(rows.status, 0) << rows.err;
    std::string done;
    for (const auto& [name, plain] : originals)
        if (fs::exists(disk / name) && read_file(disk / name) == plain)
            done += "disk/" + name + "|restored|" + std::to_string(plain.size()) + "\n";
    EXPECT_EQ(done, "disk/b|restored|3000\ndisk/c|restored|3000\ndisk/d|restored|3000\ndisk/e|restored|3000\n");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < rows.out.size();) {
        const std::size_t end = rows.out.find('\n', at);
        lines.push_back(rows.out.substr(at, end + 1 - at));
        at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines)
        sorted += line;
    EXPECT_EQ(sorted, done);

    const RunResult second = tree({});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(summary_of(second.out).restored, 2);
    expect_every_original_back();
}

// Before its summary the run writes what it wrote through to the disk
// (syncfs); when that fails the run fails with a line of its own, after the
// restores' lines and before the summary.  A dry run writes nothing and
// syncs nothing.
TEST_F(TreeRerun, FailureToWriteTheRestoresThroughToTheDiskFailsTheRun)
{
    REQUIRE_FACILITY(missing_strace());
    add_encrypted("a", 5000, 1);
    add_encrypted("sub/b", 5000, 2);
    RunOptions options;
    options.cwd = dir.path();
    const auto traced = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-f",        "-qq",
                                        "-o",        "/dev/null",
                                        "-E",        "ASAN_OPTIONS=detect_leaks=0",
                                        "-e",        "trace=syncfs",
                                        "-e",        "inject=syncfs:error=EIO",
                                        tree_program};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("disk");
        return run(strace_program, all, options);
    };
    const RunResult dry = traced({"-n"});
    EXPECT_EQ(dry.status, 0) << dry.err;

    const RunResult r = traced({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrelfix-tree: cannot write the restores on the filesystem of <disk> through to its disk: "
                     "Input/output error\n");
    EXPECT_EQ(summary_of(r.out).restored, 2) << r.out;
    expect_every_original_back();
}

// Each filesystem written on is synced, once: a tree with a tmpfs mounted
// in it gets one line for each when every sync fails, the tmpfs named by its
// own folder, shown escaped (its name holds a newline).
TEST_F(TreeRerun, EachFilesystemWrittenOnIsSyncedOnce)
{
    REQUIRE_FACILITY(missing_strace());
    REQUIRE_FACILITY(enter_private_mount_namespace());
    fs::create_directories(disk / "m\nx");
    ASSERT_EQ(mount("tmpfs", (disk / "m\nx").c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    add_encrypted("a", 5000, 1);
    add_encrypted("m\nx/b", 5000, 2);
    add_encrypted("m\nx/deeper/c", 5000, 3);
    RunOptions options;
    options.cwd = dir.path();
    const RunResult r = run(strace_program,
                            {"-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=syncfs",
                             "-e", "inject=syncfs:error=EIO", tree_program, "disk"},
                            options);
    umount2((disk / "m\nx").c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, 1);
    const std::string line = "kestrelfix-tree: cannot write the restores on the filesystem of <";
    const std::string reason = "> through to its disk: Input/output error\n";
    EXPECT_TRUE(r.err == line + "disk" + reason + line + "disk/m\\nx" + reason ||
                r.err == line + "disk/m\\nx" + reason + line + "disk" + reason)
        << r.err;
    EXPECT_EQ(summary_of(r.out).restored, 3) << r.out;
}

// The dry run walks and classifies as a run does, says so, and leaves every
// file's content and times as they were.
TEST_F(TreeRerun, DryRunSaysWhatWouldBeDoneAndChangesNoFileNorItsTimes)
{
    add_encrypted("new", 5000, 1);
    write_encrypted(disk / "lone.bak", random_bytes(3000, 2));
    const Bytes partial = random_bytes(200000, 3);
    write_encrypted(disk / "cut.bak", partial);
    write_file(disk / "cut", Bytes(partial.begin(), partial.begin() + 70000));
    write_file(disk / "text", to_bytes("plain"));

    const FolderSnapshot before = snapshot_of(disk);
    const std::vector<std::string> names = list_dir(disk);

    const RunResult r = tree({"-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n** Would resume the interrupted restore of file <disk/cut> from its backup <disk/cut.bak>\n"
                     "\n** Would restore file <disk/lone> from its backup <disk/lone.bak>\n"
                     "\n** Would restore file <disk/new>\n"
                     "\n** File <disk/text> not encrypted\n"
                     "3 would restore, 1 not encrypted, 0 failed\n");
    EXPECT_EQ(list_dir(disk), names);
    EXPECT_TRUE(snapshot_of(disk) == before) << "the dry run changed a file or its times";
}

// The report holds a row per entry (in the order the entries finish), agrees
// with the summary, and reads back with a CSV reader.
TEST_F(TreeRerun, ReportAgreesWithTheSummary)
{
    REQUIRE_FACILITY(missing_python3());
    add_encrypted("a, with \"quotes\"", 5000, 1);
    add_encrypted("b", 5000, 2);
    write_encrypted(disk / "c.bak", random_bytes(100, 3));
    write_file(disk / "plain", to_bytes("plain"));
    write_encrypted(disk / "taken", random_bytes(100, 4));
    write_file(disk / "taken.bak", to_bytes("in the way"));

    const fs::path report = dir / "report.csv";
    const RunResult r = tree({"--report", report.string()});
    EXPECT_EQ(r.status, 1);
    const Summary s = summary_of(r.out);
    EXPECT_EQ(s.restored, 3);
    EXPECT_EQ(s.not_encrypted, 1);
    EXPECT_EQ(s.failed, 1);

    const RunResult rows = run("/usr/bin/env", {"python3", "-c",
                                                "import csv, sys\n"
                                                "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
                                                "    rows = [row for row in csv.DictReader(f, strict=True)]\n"
                                                "for row in sorted(rows, key=lambda row: row['path']):\n"
                                                "    print(row['path'], row['outcome'], row['payload bytes'],"
                                                " row['reason'], sep='|')\n",
                                                report.string()});
    ASSERT_EQ(rows.status, 0) << rows.err;
    EXPECT_EQ(rows.out, "disk/a, with \"quotes\"|restored|5000|\n"
                        "disk/b|restored|5000|\n"
                        "disk/c|resumed|100|\n"
                        "disk/plain|not encrypted|0|\n"
                        "disk/taken|failed|0|File exists\n");
}

#endif

// The summary of a second run counts the files an earlier run restored as
// already restored; with --verify, as verified once compared, and a file
// changed since as failed.
TEST_F(TreeRerun, SecondRunAndVerifyCountWhatTheyFound)
{
    add_encrypted("a", 5000, 1);
    add_encrypted("b", 70000, 2);
    add_encrypted("c", 300, 3);
    write_file(disk / "plain", to_bytes("plain"));
    RunResult r = tree({});
    EXPECT_EQ(summary_line(r.out), console("3 restored, 1 not encrypted, 0 failed\n"));

    r = tree({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(summary_line(r.out), console("0 restored, 1 not encrypted, 3 already restored, 0 failed\n"));
    r = tree({"-n"});
    EXPECT_EQ(summary_line(r.out), console("0 would restore, 1 not encrypted, 3 already restored, 0 failed\n"));

    r = tree({"--verify"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(summary_line(r.out), console("0 restored, 1 not encrypted, 3 verified, 0 failed\n"));

    // One byte of b changed, its length kept: it differs from its backup.
    Bytes changed = originals[1].second;
    changed[4000] ^= 1;
    write_file(disk / "b", changed);
    r = tree({"--verify"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(summary_line(r.out), console("0 restored, 1 not encrypted, 2 verified, 1 failed\n"));
    r = tree({});
    EXPECT_EQ(summary_line(r.out), console("0 restored, 1 not encrypted, 3 already restored, 0 failed\n"));
}

// A file of the user's own named like a backup, that the trojan enciphered,
// is restored beside itself; a backup beside a file that is not its restore
// is a conflict that the user decides, and nothing of either is touched.
TEST_F(TreeRerun, LoneBackupIsRestoredAndAConflictIsLeftToTheUser)
{
    const Bytes notes = to_bytes("the user's notes, enciphered under a backup's name");
    const Bytes notes_encrypted = write_encrypted(disk / "notes.txt.bak", notes);
    const Bytes other = write_encrypted(disk / "report.bak", to_bytes("an older report"));
    write_file(disk / "report", to_bytes("the user's newer report, edited since"));

    const RunResult r = tree({});
    EXPECT_EQ(r.status, 1);
    const std::string notes_path = shown("disk", "notes.txt");
    const std::string report_path = shown("disk", "report");
    EXPECT_EQ(r.out, console("\n** Restoring file <" + notes_path + "> from its backup <" + notes_path +
                             ".bak>\n"
                             "** Decrypting file <" +
                             notes_path + ">\n** Finished decrypting file <" + notes_path +
                             ">\n"
                             "\n"
                             "** Error resuming file <" +
                             report_path + ">: it is not what its backup <" + report_path +
                             ".bak> restores to; decide which to keep\n"
                             "1 restored, 0 not encrypted, 1 failed\n"));
    EXPECT_EQ(r.err, console("** Error resuming file <" + report_path + ">: it is not what its backup <" + report_path +
                             ".bak> restores to; decide which to keep\n"));
    EXPECT_EQ(read_file(disk / "notes.txt"), notes);
    EXPECT_EQ(read_file(disk / "notes.txt.bak"), notes_encrypted);
    EXPECT_EQ(read_file(disk / "report.bak"), other);
    EXPECT_EQ(read_file(disk / "report"), to_bytes("the user's newer report, edited since"));
}

// A restore cut short beside its backup is restored afresh and moved over
// it; the next run finds it done.
TEST_F(TreeRerun, CutShortRestoreIsReplacedByTheNextRun)
{
    const Bytes plain = random_bytes(300000, 9);
    const Bytes encrypted = write_encrypted(disk / "cut.bak", plain);
    write_file(disk / "cut", Bytes(plain.begin(), plain.begin() + 131072));

    RunResult r = tree({});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string cut = shown("disk", "cut");
    EXPECT_EQ(r.out, console("\n** Resuming the interrupted restore of file <" + cut + "> from its backup <" + cut +
                             ".bak>\n** Decrypting file <" + cut + ">\n** Finished decrypting file <" + cut +
                             ">\n1 restored, 0 not encrypted, 0 failed\n"));
    EXPECT_EQ(read_file(disk / "cut"), plain);
    EXPECT_EQ(read_file(disk / "cut.bak"), encrypted);
    EXPECT_EQ(list_dir(disk), (std::vector<std::string>{"cut", "cut.bak"}));

    r = tree({});
    EXPECT_EQ(r.out, console("\n** File <" + cut + "> already restored from its backup <" + cut +
                             ".bak>\n0 restored, 0 not encrypted, 1 already restored, 0 failed\n"));
}

// For a name too long for the long form, the unfinished file has the short
// one: the next run finds the one file it was made for and removes it; a
// short-form file in a folder with no such file is an ordinary file.
TEST_F(TreeRerun, AShortFormLeftoverOfALongNameIsRemoved)
{
    const std::string name(240, 'n');
    const Bytes plain = random_bytes(30000, 46);
    originals.emplace_back(name, plain);
    write_encrypted(disk / (name + ".bak"), plain);
    write_file(disk / name, Bytes(plain.begin(), plain.begin() + 1000)); // a restore cut short
    write_file(disk / ".kestrelfix-abcdefghij", Bytes(plain.begin(), plain.begin() + 7000));
    fs::create_directory(disk / "other");
    write_file(disk / "other/.kestrelfix-abcdefghij", Bytes(plain.begin(), plain.begin() + 7000));

    const RunResult r = tree({});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string leftover = shown("disk", ".kestrelfix-abcdefghij");
    const std::string file = shown("disk", name);
    std::string expected =
        "\n** Removed <" + leftover + ">: an unfinished restore of <" + file + "> that a stopped run left\n";
    expected += "\n** Resuming the interrupted restore of file <" + file + "> from its backup <" + file + ".bak>\n";
    expected += "** Decrypting file <" + file + ">\n** Finished decrypting file <" + file + ">\n";
    expected += "\n** File <" + shown("disk", "other/.kestrelfix-abcdefghij") + "> not encrypted\n";
    expected += "1 restored, 1 not encrypted, 0 failed\n";
    EXPECT_EQ(r.out, console(expected));
    expect_every_original_back();
    EXPECT_EQ(list_dir(disk), (std::vector<std::string>{name, name + ".bak", "other"}));
}

// Only the tool's own unfinished file is removed: anything else named as
// one is an ordinary file, listed and left as it is.
TEST_F(TreeRerun, AFileNamedAsALeftoverButNoneIsLeftAlone)
{
    const Bytes plain = random_bytes(20000, 45);
    write_encrypted(disk / "f.bak", plain);
    write_file(disk / "f", plain); // restored earlier
    const Bytes beginning(plain.begin(), plain.begin() + 5000);
    Bytes changed = beginning;
    changed[4000] ^= 1;
    Bytes longer = plain;
    longer.push_back(0);
    write_file(disk / "g.bak", to_bytes("a backup of the user's own, not encrypted"));
    struct Case {
        const char* name;
        Bytes content;
    };
    const Case cases[] = {
        {".f.kestrelfix-abcdefghi", beginning},   // nine characters
        {".f.kestrelfix-abcdefghiJ", beginning},  // not of the tool's characters
        {".f.kestrelfix-abcdefghijk", beginning}, // eleven
        {"f.kestrelfix-abcdefghij", beginning},   // no dot in front
        {".f.kestrelfix-0123456789", changed},    // not what the backup restores to
        {".f.kestrelfix-0123456788", longer},     // longer than the payload
        {".h.kestrelfix-0123456789", beginning},  // no backup of h
        {".g.kestrelfix-0123456789", beginning},  // g.bak is not encrypted
    };
    std::string expected;
    std::vector<std::string> shown_names;
    for (const Case& c : cases)
        shown_names.push_back(c.name);
    shown_names.push_back("f");
    shown_names.push_back("g.bak");
    std::sort(shown_names.begin(), shown_names.end());
    for (const Case& c : cases)
        write_file(disk / c.name, c.content);
#ifndef _WIN32
    // The right content, but a second name elsewhere: not the tool's.
    write_file(dir / "elsewhere", beginning);
    fs::create_hard_link(dir / "elsewhere", disk / ".f.kestrelfix-0123456787");
    shown_names.push_back(".f.kestrelfix-0123456787");
    std::sort(shown_names.begin(), shown_names.end());
#endif
    for (const std::string& name : shown_names)
        expected += name == "f" ? "\n** File <" + shown("disk", "f") + "> already restored from its backup <" +
                                      shown("disk", "f") + ".bak>\n"
                                : "\n** File <" + shown("disk", name) + "> not encrypted\n";
    const RunResult r = tree({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, console(expected + "0 restored, " + std::to_string(shown_names.size() - 1) +
                             " not encrypted, 1 already restored, 0 failed\n"));
    for (const Case& c : cases)
        EXPECT_EQ(read_file(disk / c.name), c.content) << c.name;
#ifndef _WIN32
    EXPECT_EQ(read_file(disk / ".f.kestrelfix-0123456787"), beginning);
#endif
}

#ifdef _WIN32
// Whichever way a file is restored (from the encrypted file, from a backup
// left alone, over a restore cut short), it is made with the DACL of the
// file it is restored from, and once written it takes that file's read-only
// and hidden attributes.  (Under Wine the DACLs are those it makes of Unix
// permission bits: see Restore.RestoredFileHasTheEncryptedFilesDacl.)
TEST_F(TreeRerun, EveryCourseOfARestoreGivesTheFileItsBackupsDaclAndAttributes)
{
    const std::string owner_only = "D:P(A;;FA;;;" + user_sid() + ")";
    const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    const Bytes plain = random_bytes(200000, 5);
    write_encrypted(disk / "fresh", plain);
    write_encrypted(disk / "lone.bak", plain);
    write_encrypted(disk / "cut.bak", plain);
    write_file(disk / "cut", Bytes(plain.begin(), plain.begin() + 1000));
    for (const char* backup : {"fresh", "lone.bak", "cut.bak"}) {
        ASSERT_TRUE(set_dacl(disk / backup, owner_only)) << backup;
        ASSERT_NE(SetFileAttributesW((disk / backup).c_str(), kept), 0) << backup;
    }
    write_file(disk / "inherited", to_bytes("a new file, as the folder makes it"));
    const std::string wanted = dacl_of(disk / "fresh");
    ASSERT_NE(wanted, dacl_of(disk / "inherited"));

    RunResult r = tree({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_line(r.out), console("3 restored, 1 not encrypted, 0 failed\n"));
    for (const char* name : {"fresh", "lone", "cut"}) {
        EXPECT_EQ(read_file(disk / name), plain) << name;
        EXPECT_EQ(dacl_of(disk / name), wanted) << name;
        EXPECT_EQ(dacl_of(disk / (std::string(name) + ".bak")), wanted) << name;
        EXPECT_EQ(GetFileAttributesW((disk / name).c_str()) & kept, kept) << name;
        EXPECT_EQ(GetFileAttributesW((disk / (std::string(name) + ".bak")).c_str()) & kept, kept) << name;
    }
    EXPECT_EQ(list_dir(disk),
              (std::vector<std::string>{"cut", "cut.bak", "fresh", "fresh.bak", "inherited", "lone", "lone.bak"}));
    r = tree({});
    EXPECT_EQ(summary_line(r.out), console("0 restored, 1 not encrypted, 3 already restored, 0 failed\n"));
    // The test's files go with its folder.
    for (const std::string& name : list_dir(disk))
        SetFileAttributesW((disk / name).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(TreeRerun, FaultsMadeWithPosixToolsAreNotMadeOnWindows)
{
    GTEST_SKIP() << "not on Windows: a disk that fills up (a tmpfs of its own), a kill in the middle of a file "
                    "(strace), access times kept by the dry run (O_NOATIME) and the report read back (python3)";
}
#endif

} // namespace
