// Real faults under the built executable: a full disk, a file size limit,
// read, write, close, seek and open errors injected by strace, refused renames
// and denied rights.  Every failure must leave the encrypted file intact and a
// restored file, where one was begun, that is a correct beginning of the
// plain content.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "support/cipher.hpp"
#include "support/facilities.hpp"
#include "support/files.hpp"
#include "support/messages.hpp"
#include "support/process.hpp"

namespace {

const std::string setpriv_program = "/usr/bin/setpriv";

#define REQUIRE_STRACE()                                                                                               \
    do {                                                                                                               \
        REQUIRE_FACILITY(missing_strace());                                                                            \
    } while (0)

class Fault : public testing::Test {
protected:
    ScratchDir dir;
    fs::path work = dir.path(); // where the file under test lies
    Bytes plain;
    Bytes encrypted;

    void make_file(std::size_t size, std::uint32_t seed = 1)
    {
        plain = random_bytes(size, seed);
        encrypted = write_encrypted(work / "f", plain);
    }

    RunResult kestrelfix(RunOptions options = {})
    {
        options.cwd = work;
        return run_kestrelfix({"f"}, options);
    }

    // kestrelfix f under strace, with the given -P paths and -e expressions.
    RunResult kestrelfix_under_strace(const std::vector<std::string>& paths, const std::vector<std::string>& exprs)
    {
        std::vector<std::string> args = {"-f", "-qq", "-o", "/dev/null"};
        for (const auto& p : paths) {
            args.push_back("-P");
            args.push_back(p);
        }
        for (const auto& e : exprs) {
            args.push_back("-e");
            args.push_back(e);
        }
        args.push_back(kestrelfix_path());
        args.push_back("f");
        RunOptions options;
        options.cwd = work;
        options.timeout_seconds = 20;
        options.environment = {"ASAN_OPTIONS=detect_leaks=0"}; // LeakSanitizer cannot run traced
        RunResult r = run(strace_program, args, options);
        remove_strace_notes(r.err);
        return r;
    }

    // Status 1, exactly the one error line, no finish line, the backup intact
    // and the restored file a proper beginning of the plain content.
    void expect_failed_while_restoring(const RunResult& r, const std::string& error)
    {
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, encrypted_lines("f") + console("** Decrypting file <f>\n"));
        EXPECT_EQ(r.err, error);
        EXPECT_EQ(read_file(work / "f.bak"), encrypted) << "the backup changed";
        ASSERT_TRUE(fs::is_regular_file(work / "f"));
        const Bytes restored = read_file(work / "f");
        EXPECT_LT(restored.size(), plain.size());
        EXPECT_TRUE(std::equal(restored.begin(), restored.end(), plain.begin())) << "the restored part is wrong";
    }

    // Status 1 and the one error line right after the rename; the encrypted
    // file under the backup name, nothing under the given one.
    void expect_failed_after_rename(const RunResult& r, const std::string& error)
    {
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, encrypted_lines("f"));
        EXPECT_EQ(r.err, error);
        EXPECT_EQ(list_dir(work), std::vector<std::string>{"f.bak"});
        EXPECT_EQ(read_file(work / "f.bak"), encrypted);
    }

    // Status 1 and the one error line after the lines before the rename;
    // the encrypted file still under its own name and no backup.
    void expect_rename_refused(const RunResult& r)
    {
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, encrypted_lines("f"));
        EXPECT_EQ(r.err, error_line("renaming", "f"));
        EXPECT_EQ(read_file(work / "f"), encrypted);
    }
};

// A small tmpfs, mounted in a mount namespace of this test process alone.
class FullDisk : public Fault {
protected:
    bool mounted = false;

    void mount_tmpfs(const std::string& size)
    {
        REQUIRE_FACILITY(enter_private_mount_namespace());
        work = dir / "disk";
        fs::create_directory(work);
        const std::string options = "size=" + size;
        if (mount("tmpfs", work.c_str(), "tmpfs", 0, options.c_str()) != 0)
            GTEST_SKIP() << "tmpfs cannot be mounted: " << std::strerror(errno);
        mounted = true;
    }

    void TearDown() override
    {
        if (mounted)
            umount2(work.c_str(), MNT_DETACH);
    }
};

TEST_F(FullDisk, WriteFailsAndLeavesACorrectPartialFile)
{
    struct Case {
        const char* what;
        const char* tmpfs_size;
        std::size_t payload;
    };
    const Case cases[] = {
        {"failure shows when the file is closed", "64k", 40000},
        {"failure shows while the chunks are written", "1m", 700000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mount_tmpfs(c.tmpfs_size);
        if (IsSkipped())
            return;
        make_file(c.payload);
        const RunResult r = kestrelfix();
        expect_failed_while_restoring(r, error_line("writing", "f"));
        umount2(work.c_str(), MNT_DETACH);
        mounted = false;
    }
}

TEST_F(Fault, FileSizeLimitFailsTheWrite)
{
    struct Case {
        const char* what;
        long long limit;
        std::size_t payload;
    };
    const Case cases[] = {
        {"failure shows when the file is closed", 1000, 5000},
        {"failure shows while the chunks are written", 100000, 600000},
        {"limit on a chunk boundary", 4096, 3 * std::size_t{4096}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(work / "f");
        fs::remove(work / "f.bak");
        make_file(c.payload);
        RunOptions options;
        options.file_size_limit = c.limit;
        const RunResult r = kestrelfix(options);
        expect_failed_while_restoring(r, error_line("writing", "f"));
        EXPECT_EQ(fs::file_size(work / "f"), static_cast<std::uintmax_t>(c.limit));
    }
}

TEST_F(Fault, ReadErrorInThePayloadIsReported)
{
    REQUIRE_STRACE();
    // The payload is read in blocks of 256 KiB through the descriptor opened
    // for the recognition, which after the rename is the backup's.
    struct Case {
        const char* what;
        const char* inject;
    };
    const Case cases[] = {
        {"every read from the third on fails", "inject=pread64:error=EIO:when=3+"},
        {"only the third read fails", "inject=pread64:error=EIO:when=3"},
        {"only the first payload read fails", "inject=pread64:error=EIO:when=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(work / "f");
        fs::remove(work / "f.bak");
        make_file(1 << 20);
        const RunResult r = kestrelfix_under_strace({(work / "f.bak").string()}, {"trace=pread64", c.inject});
        expect_failed_while_restoring(r, error_line("reading", "f.bak"));
    }
}

TEST_F(Fault, FailureOfTheLastWriteOrTheCloseIsReported)
{
    REQUIRE_STRACE();
    // The whole payload goes in one write.  The close of the restored file is
    // the first close of a descriptor for f: the recognition's descriptor is
    // the backup's by the time it is closed.
    struct Case {
        const char* what;
        std::vector<std::string> exprs;
    };
    const Case cases[] = {
        {"write fails with EIO", {"trace=write", "inject=write:error=EIO"}},
        {"disk full on the last write", {"trace=write", "inject=write:error=ENOSPC"}},
        {"close fails with EIO, as NFS reports", {"trace=close", "inject=close:error=EIO:when=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(work / "f");
        fs::remove(work / "f.bak");
        make_file(10000);
        const RunResult r = kestrelfix_under_strace({"f", (work / "f").string()}, c.exprs);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, error_line("writing", "f"));
        EXPECT_EQ(r.out.find("Finished"), std::string::npos);
        EXPECT_EQ(read_file(work / "f.bak"), encrypted);
        const Bytes restored = read_file(work / "f");
        EXPECT_TRUE(std::equal(restored.begin(), restored.end(), plain.begin()));
    }
}

TEST_F(Fault, FailedStatusOpenAndCreateAreReported)
{
    REQUIRE_STRACE();
    // Larger than what is read with the marker: the payload is read after
    // the rename, and the status after it is a call of its own.
    make_file(100000);
    const std::string abs_backup = (work / "f.bak").string();

    // The backup's status after the payload, which tells whether the file
    // changed while it was read, cannot be learnt: the restore is not trusted.
    // (The first status of f.bak is the check right after the rename.)
    RunResult r =
        kestrelfix_under_strace({"f.bak", abs_backup}, {"trace=newfstatat", "inject=newfstatat:error=EIO:when=2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, encrypted_lines("f") + console("** Decrypting file <f>\n"));
    EXPECT_EQ(r.err, error_line("reading", "f.bak"));
    EXPECT_EQ(read_file(work / "f.bak"), encrypted);

    // The backup name cannot be looked at after the rename.
    fs::remove(work / "f");
    fs::rename(work / "f.bak", work / "f");
    r = kestrelfix_under_strace({"f.bak"}, {"trace=newfstatat", "inject=newfstatat:error=EACCES:when=1"});
    expect_failed_after_rename(r, error_line("opening", "f.bak"));

    // The restored file cannot be created (the first open of f is the recognition's).
    fs::rename(work / "f.bak", work / "f");
    r = kestrelfix_under_strace({"f"}, {"trace=openat", "inject=openat:error=ENOSPC:when=2"});
    expect_failed_after_rename(r, error_line("creating", "f"));
}

TEST_F(Fault, BackupNameTakenByASymbolicLinkIsNeitherReplacedNorFollowed)
{
    make_file(100);
    write_file(dir / "target", to_bytes("target content"));
    struct Case {
        const char* what;
        fs::path target;
    };
    const Case cases[] = {{"link to a file", dir / "target"}, {"dangling link", dir / "nowhere"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(work / "f.bak");
        fs::create_symlink(c.target, work / "f.bak");
        expect_rename_refused(kestrelfix());
        EXPECT_TRUE(fs::is_symlink(work / "f.bak"));
        EXPECT_EQ(fs::read_symlink(work / "f.bak"), c.target);
        EXPECT_EQ(read_file(dir / "target"), to_bytes("target content"));
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
    }
}

TEST_F(Fault, FilesystemWithoutNoReplaceRenameFallsBackAndStillNeverReplaces)
{
    REQUIRE_STRACE();
    const std::string no_flag = "inject=renameat2:error=EINVAL";
    const std::string traced = "trace=renameat2,renameat,linkat,unlinkat,openat";
    struct Case {
        const char* what;
        std::vector<std::string> faults; // beside the refused flag
    };
    // Without the no-replace flag, a hard link; without hard links either
    // (FAT, exFAT), an empty placeholder of the backup name renamed over.
    const Case restoring[] = {
        {"hard link, then the old name goes", {}},
        {"no hard links: placeholder", {"inject=linkat:error=EPERM"}},
        {"hard links not supported: placeholder", {"inject=linkat:error=EOPNOTSUPP"}},
    };
    for (const Case& c : restoring) {
        SCOPED_TRACE(c.what);
        fs::remove(work / "f");
        fs::remove(work / "f.bak");
        make_file(5000);
        std::vector<std::string> exprs = {traced, no_flag};
        exprs.insert(exprs.end(), c.faults.begin(), c.faults.end());
        RunResult r = kestrelfix_under_strace({"f", "f.bak"}, exprs);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, finished_run("f"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(work / "f"), plain);
        EXPECT_EQ(read_file(work / "f.bak"), encrypted);
        EXPECT_EQ(fs::hard_link_count(work / "f.bak"), 1u);

        // Still never replaces: the backup name is taken.
        fs::remove(work / "f");
        const Bytes earlier_backup = encrypted;
        make_file(300, 2);
        r = kestrelfix_under_strace({"f", "f.bak"}, exprs);
        expect_rename_refused(r);
        EXPECT_EQ(read_file(work / "f.bak"), earlier_backup);
    }

    // A step of the fallback fails: the encrypted file stays under its name,
    // and nothing else is left.
    const Case refusing[] = {
        {"the old name cannot be removed after the link", {"inject=unlinkat:error=EACCES:when=1"}},
        {"the placeholder cannot be made", {"inject=linkat:error=EPERM", "inject=openat:error=EACCES:when=2"}},
        {"the rename over the placeholder fails", {"inject=linkat:error=EPERM", "inject=renameat:error=EACCES"}},
    };
    for (const Case& c : refusing) {
        SCOPED_TRACE(c.what);
        fs::remove(work / "f");
        fs::remove(work / "f.bak");
        make_file(300);
        std::vector<std::string> exprs = {traced, no_flag};
        exprs.insert(exprs.end(), c.faults.begin(), c.faults.end());
        expect_rename_refused(kestrelfix_under_strace({"f", "f.bak"}, exprs));
        EXPECT_EQ(list_dir(work), std::vector<std::string>{"f"});
    }
}

// The tool run as an unprivileged user, from a copy that user may execute.
class Unprivileged : public Fault {
protected:
    RunResult kestrelfix_as_nobody()
    {
        const fs::path bin = dir / "bin";
        fs::create_directory(bin);
        fs::copy_file(kestrelfix_path(), bin / "kestrelfix", fs::copy_options::overwrite_existing);
        fs::permissions(dir.path(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
        RunOptions options;
        options.cwd = work;
        return run(setpriv_program,
                   {"--reuid=65534", "--regid=65534", "--clear-groups", (bin / "kestrelfix").string(), "f"}, options);
    }

    void SetUp() override
    {
        REQUIRE_FACILITY(missing_root());
        REQUIRE_FACILITY(missing_setpriv());
    }
};

TEST_F(Unprivileged, DirectoryTheUserMayNotWriteRefusesTheRename)
{
    work = dir / "read-only";
    fs::create_directory(work);
    make_file(100);
    fs::permissions(work / "f", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    expect_rename_refused(kestrelfix_as_nobody());
    EXPECT_EQ(list_dir(work), std::vector<std::string>{"f"});
}

TEST_F(Unprivileged, FileTheUserMayNotReadIsAnOpeningError)
{
    work = dir / "open";
    fs::create_directory(work);
    fs::permissions(work, fs::perms::all);
    make_file(100);
    fs::permissions(work / "f", fs::perms::owner_read | fs::perms::owner_write);
    const RunResult r = kestrelfix_as_nobody();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, console("\n"));
    EXPECT_EQ(r.err, error_line("opening", "f"));
    EXPECT_EQ(list_dir(work), std::vector<std::string>{"f"});
    EXPECT_EQ(read_file(work / "f"), encrypted);
}

TEST_F(Fault, NoMemoryForTheBackupNameChangesNothing)
{
    // A path of a length no other request of the tool has: 4 folders of 200
    // characters and a file name of 150.
    fs::path folder = work;
    std::string path;
    for (char c : {'a', 'b', 'c', 'd'}) {
        path += std::string(200, c) + "/";
        folder /= std::string(200, c);
    }
    fs::create_directories(folder);
    path += std::string(150, 'f');
    plain = to_bytes("x");
    encrypted = write_encrypted(work / path, plain);

    RunOptions options;
    options.cwd = work;
    options.environment = {"LD_PRELOAD=" KESTRELFIX_FAILING_MALLOC,
#ifdef KESTRELFIX_SANITIZED
                           "ASAN_OPTIONS=verify_asan_link_order=0", // the preloaded malloc comes first
#endif
                           "KESTRELFIX_TEST_FAILING_MALLOC_SIZE=" + std::to_string(path.size() + 5)};
    const RunResult r = run_kestrelfix({path}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, console("\n** File <" + path + "> encrypted, proceeding to decrypt\n"));
    EXPECT_EQ(r.err, console("** Error allocating memory for file <" + path + ">\n"));
    EXPECT_EQ(list_dir(folder), std::vector<std::string>{std::string(150, 'f')});
    EXPECT_EQ(read_file(work / path), encrypted);
}

} // namespace
