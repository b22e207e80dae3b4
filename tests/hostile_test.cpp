// The tool run as root in a folder that belongs to an unprivileged user, who
// changes names in it while the tool works.  strace holds the tool at the
// call before which the user acts, so that each race is won by the user every
// time; the user's commands run under setpriv.  Whatever the user does, root
// must neither read, change nor create a file outside that folder, nor leave
// root's bytes where the user may read them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "support/cipher.hpp"
#include "support/facilities.hpp"
#include "support/files.hpp"
#include "support/messages.hpp"
#include "support/process.hpp"

namespace {

const std::string setpriv_program = "/usr/bin/setpriv";
const std::string tree_program = built_program(KESTRELFIX_TREE);
constexpr unsigned user_id = 65534;

// How long the tool is held at the chosen call: time enough for the user's
// command, however busy the machine.
constexpr const char* hold_microseconds = "2000000";

class Hostile : public testing::Test {
protected:
    ScratchDir dir;
    fs::path work = dir / "home";       // the user's folder
    fs::path outside = dir / "outside"; // root's, beside it
    Bytes plain;
    Bytes encrypted;
    Bytes secret_plain = to_bytes("root's password hashes, to be kept from the user\n");
    Bytes secret; // an encrypted file of root's, readable by root alone

    void SetUp() override
    {
        REQUIRE_FACILITY(missing_root());
        REQUIRE_FACILITY(missing_setpriv());
        REQUIRE_FACILITY(missing_strace());
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        fs::create_directory(work);
        fs::create_directory(outside);
        fs::permissions(outside, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        secret = write_encrypted(outside / "secret", secret_plain);
        fs::permissions(outside / "secret", fs::perms::owner_read | fs::perms::owner_write);
        plain = random_bytes(300000, 5);
        ASSERT_EQ(chown(work.c_str(), user_id, user_id), 0);
        ASSERT_NO_FATAL_FAILURE(make_user_file());
    }

    // The user's encrypted file f, alone in the user's folder.
    void make_user_file()
    {
        encrypted = write_encrypted(work / "f", plain);
        ASSERT_EQ(chown((work / "f").c_str(), user_id, user_id), 0);
    }

    // The folder as it was before the last attack.
    void start_afresh()
    {
        for (const auto& entry : fs::directory_iterator(work))
            fs::remove(entry.path());
        make_user_file();
    }

    // kestrelfix f run by root in the user's folder, held for a while before
    // the when-th call of syscall on one of paths; the user's command, a
    // shell command run in the folder, starts once wait_for (a shell test)
    // holds.
    // The tool run is tool_command, a shell command run in the folder.
    RunResult attack(const std::string& syscall, const std::vector<std::string>& paths, const std::string& when,
                     const std::string& wait_for, const std::string& user_command,
                     const std::string& tool_command = "\"$KESTRELFIX\" f")
    {
        std::string traced = "\"$STRACE\" -f -qq -o /dev/null";
        for (std::size_t i = 0; i < paths.size(); ++i)
            traced += " -P \"$P" + std::to_string(i) + "\"";
        traced += " -e trace=" + syscall + " -e inject=" + syscall + ":delay_enter=" + hold_microseconds +
                  ":when=" + when + " " + tool_command + " >\"$OUT\" 2>\"$ERR\" &";
        // The logs are there before the condition first looks at them: the
        // tool's redirections may come after the first look.
        const std::string script =
            ": >\"$OUT\"; : >\"$ERR\"\n" + traced +
            "\n"
            "tool=$!\n"
            "tries=0\n"
            "until eval \"$WAIT_FOR\"; do\n"
            "  sleep 0.01; tries=$((tries + 1)); [ $tries -lt 1000 ] || break\n"
            "done\n"
            "\"$SETPRIV\" --reuid=65534 --regid=65534 --clear-groups /bin/sh -c \"$USER_COMMAND\"\n"
            "wait $tool\n";
        RunOptions options;
        options.cwd = work;
        options.timeout_seconds = 30;
        const fs::path out = dir / "out";
        const fs::path err = dir / "err";
        options.environment = {"STRACE=" + strace_program,
                               "SETPRIV=" + setpriv_program,
                               "KESTRELFIX=" + kestrelfix_path(),
                               "KESTRELFIX_TREE=" + tree_program,
                               "OUT=" + out.string(),
                               "ERR=" + err.string(),
                               "WAIT_FOR=" + wait_for,
                               "USER_COMMAND=" + user_command,
                               "ASAN_OPTIONS=detect_leaks=0"}; // LeakSanitizer cannot run traced
        for (std::size_t i = 0; i < paths.size(); ++i)
            options.environment.push_back("P" + std::to_string(i) + "=" + paths[i]);
        RunResult r = run("/bin/sh", {"-c", script}, options);
        EXPECT_EQ(r.err, "") << "the user's command failed";
        r.out = to_text(read_file(out));
        r.err = to_text(read_file(err));
        remove_strace_notes(r.err);
        return r;
    }

    static std::string to_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

    // Root's file is as it was, and no file that the user may read holds its
    // plain text.
    void expect_root_file_untouched()
    {
        EXPECT_EQ(read_file(outside / "secret"), secret);
        EXPECT_EQ(list_dir(outside), std::vector<std::string>{"secret"});
        struct stat st {};
        ASSERT_EQ(stat((outside / "secret").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const std::string secret_text = to_text(secret_plain);
        for (const auto& entry : fs::recursive_directory_iterator(work)) {
            if (lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            if (to_text(read_file(entry.path())).find(secret_text) == std::string::npos)
                continue;
            EXPECT_EQ(st.st_uid, 0u) << entry.path() << " holds root's secret";
            EXPECT_EQ(st.st_mode & 077, 0u) << entry.path() << " holds root's secret";
        }
    }

    std::string abs(const std::string& name) const { return (work / name).string(); }

    // A shell command run as the user in the user's folder.
    RunResult as_user(const std::string& command) const
    {
        RunOptions options;
        options.cwd = work;
        return run(setpriv_program, {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", command},
                   options);
    }

    // Root's run of kestrelfix, or with tree set of kestrelfix-tree, in the
    // user's folder.
    RunResult as_root(const std::vector<std::string>& args, bool tree = false) const
    {
        RunOptions options;
        options.cwd = work;
        return tree ? run(tree_program, args, options) : run_kestrelfix(args, options);
    }

    // An encrypted file of root's, mode 0640, at path in the user's area.
    Bytes make_root_file(const fs::path& path, const Bytes& content)
    {
        Bytes written = write_encrypted(path, content);
        EXPECT_EQ(chmod(path.c_str(), 0640), 0);
        return written;
    }
};

// After the rename the name is free for a moment; the user puts a link there
// to root's file, hoping that root writes through it.
TEST_F(Hostile, LinkPutAtThePathAfterTheRenameIsNeverWrittenThrough)
{
    const struct {
        const char* what;
        const char* user_command;
    } cases[] = {
        {"symbolic link", "ln -s ../outside/secret f"},
        {"symbolic link through a chain", "ln -s ../outside/secret l1 && ln -s l1 l2 && ln -s l2 f"},
        {"FIFO", "mkfifo f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The second open of the name f is the creation of the restored file.
        const RunResult r = attack("openat", {"f", abs("f")}, "2", "[ -e f.bak ]", c.user_command);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, encrypted_lines("f"));
        EXPECT_EQ(r.err, error_line("creating", "f"));
        EXPECT_EQ(read_file(work / "f.bak"), encrypted);
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(work / "f")));
        expect_root_file_untouched();

        ASSERT_NO_FATAL_FAILURE(start_afresh());
    }
}

// A hard link to root's file at the path.  The user can make it where the
// kernel's fs.protected_hardlinks is 0; root makes it here, for the tool
// sees the same.
TEST_F(Hostile, HardLinkPutAtThePathAfterTheRenameIsNeverWrittenThrough)
{
    std::string user_command = "true";
    const RunResult r = attack("openat", {"f", abs("f")}, "2", "[ -e f.bak ] && ln ../outside/secret f", user_command);
    EXPECT_EQ(r.out, encrypted_lines("f"));
    EXPECT_EQ(r.err, error_line("creating", "f"));
    EXPECT_EQ(read_file(work / "f"), secret);
    fs::remove(work / "f");
    expect_root_file_untouched();
}

// Between the recognition and the rename, the user swaps the file for a
// link to root's encrypted file, or the backup name for another file: the
// file under the backup name is not the one recognised, and root neither
// restores root's file into the user's folder nor reads from it.
TEST_F(Hostile, FileSwappedBeforeTheBackupIsCheckedIsAnOpeningErrorOfTheBackup)
{
    const struct {
        const char* what;
        const char* syscall;
        const char* traced_path; // a name the tool passes to the call
        const char* wait_for;
        const char* user_command;
    } cases[] = {
        {"the file swapped for a link before the rename", "renameat2", "f", "grep -q Copying \"$OUT\"",
         "mv f mine && ln -s ../outside/secret f"},
        {"the backup swapped for a link after the rename", "newfstatat", "f.bak", "[ -e f.bak ]",
         "mv f.bak mine && ln -s ../outside/secret f.bak"},
        {"the backup swapped for a FIFO after the rename", "newfstatat", "f.bak", "[ -e f.bak ]",
         "mv f.bak mine && mkfifo f.bak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first call on that name.
        const RunResult r = attack(c.syscall, {c.traced_path}, "1", c.wait_for, c.user_command);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, encrypted_lines("f"));
        EXPECT_EQ(r.err, error_line("opening", "f.bak"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(work / "f"))) << "a restored file was made";
        EXPECT_EQ(read_file(work / "mine"), encrypted);
        expect_root_file_untouched();

        ASSERT_NO_FATAL_FAILURE(start_afresh());
    }
}

// The user's file changes while root reads it: the restore would be of no
// state the file ever had, so it is not called finished.  A large file is
// changed during its payload's reads, after the rename; a small one, read
// whole with its marker, between that read and the rename.
TEST_F(Hostile, FileChangedWhileItIsReadIsAReadingErrorOfTheBackup)
{
    const struct {
        const char* what;
        std::size_t size;
        const char* user_command;
    } cases[] = {
        {"appended to", 300000, "printf more >> f.bak"},
        {"cut short", 300000, "truncate -s 100000 f.bak"},
        {"written in the middle, same length", 300000,
         "printf x | dd of=f.bak bs=1 seek=5000 conv=notrunc 2>/dev/null"},
        {"small, appended to", 10000, "printf more >> f"},
        {"small, cut short", 10000, "truncate -s 5000 f"},
        {"small, written in the middle, same length", 10000,
         "printf x | dd of=f bs=1 seek=5000 conv=notrunc 2>/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plain = random_bytes(c.size, 5);
        ASSERT_NO_FATAL_FAILURE(start_afresh());
        // The first read of the payload after the rename; the rename itself
        // for a file that has no more to read.
        const bool small = c.size < 60000;
        const RunResult r = small ? attack("renameat2", {"f"}, "1", "grep -q Copying \"$OUT\"", c.user_command)
                                  : attack("pread64", {abs("f.bak")}, "1", "[ -e f.bak ]", c.user_command);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, encrypted_lines("f") + console("** Decrypting file <f>\n"));
        EXPECT_EQ(r.err, error_line("reading", "f.bak"));
    }
}

// The restored file is the user's, as private as theirs was; and a link to
// root's file, planted by the user and given to root, is restored as root's
// file that the user cannot read.
TEST_F(Hostile, RestoredFileHasTheOwnerAndNoWiderModeThanTheFileRead)
{
    fs::permissions(work / "f", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("../outside/secret", work / "planted");
    ASSERT_EQ(lchown((work / "planted").c_str(), user_id, user_id), 0);

    RunOptions options;
    options.cwd = work;
    for (const std::string name : {"f", "planted"}) {
        const RunResult r = run_kestrelfix({name}, options);
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(r.out, finished_run(name));
    }

    struct stat st {};
    ASSERT_EQ(stat((work / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user_id);
    EXPECT_EQ(st.st_gid, user_id);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(work / "f"), plain);

    ASSERT_EQ(lstat((work / "planted").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(work / "planted"), secret_plain);
    const RunResult peek = run(
        setpriv_program, {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/cat", (work / "planted").string()});
    EXPECT_NE(peek.status, 0);
    EXPECT_EQ(peek.out, "");
    EXPECT_EQ(read_file(outside / "secret"), secret);
}

// The user makes a folder that gives new files its group (set-group-ID, the
// user's group) and moves root's encrypted file into it, or its backup, or
// its backup and a restore cut short.  However root restores it, the file
// restored is root's, of root's group, with the bits of root's file: the
// user cannot read it.
TEST_F(Hostile, RootFileMovedIntoASetGroupIdFolderIsRestoredWithItsOwnGroup)
{
    const struct {
        const char* what;
        const char* encrypted; // root's encrypted file, R or R.bak
        bool tree;
        bool cut_short; // a beginning of R's restore beside R.bak
    } cases[] = {
        {"kestrelfix", "R", false, false},
        {"kestrelfix-tree", "R", true, false},
        {"kestrelfix-tree, from a lone backup", "R.bak", true, false},
        {"kestrelfix-tree, over a restore cut short", "R.bak", true, true},
    };
    const Bytes plain_root = random_bytes(100000, 17);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_root_file(work / c.encrypted, plain_root);
        std::vector<std::string> names{c.encrypted};
        if (c.cut_short) {
            write_file(work / "R", Bytes(plain_root.begin(), plain_root.begin() + 5000));
            ASSERT_EQ(chmod((work / "R").c_str(), 0640), 0);
            names.emplace_back("R");
        }
        std::string move = "mkdir shared && chmod 2775 shared";
        for (const std::string& name : names)
            move += " && mv " + name + " shared/";
        ASSERT_EQ(as_user(move).status, 0);

        const RunResult r = c.tree ? as_root({"shared"}, true) : as_root({"shared/R"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        struct stat st {};
        ASSERT_EQ(stat((work / "shared/R").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u) << "the folder's group took the file";
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(read_file(work / "shared/R"), plain_root);
        const RunResult peek = as_user("cat shared/R");
        EXPECT_NE(peek.status, 0);
        EXPECT_TRUE(peek.out.empty()) << "the user read root's file";

        fs::remove_all(work / "shared");
    }
}

// Where the new file lands decides whether its owner and group are certain
// without looking (a folder of the runner's own, whose group the file gets)
// or must be looked at and given: root or the user restores a file of
// either in folders of either, with and without the set-group-ID bit and a
// default ACL.  The file restored always has the owner, group and bits that
// a check gives it; it is made with its final bits at once (no fchmod) only
// where its owner and group are certain to be the encrypted file's.
TEST_F(Hostile, RestoredFileHasItsOwnerGroupAndBitsWhereverItIsMade)
{
    constexpr unsigned other_group = 100; // a group that neither runner is in
    const struct {
        const char* what;
        bool as_user; // run by the user (setpriv), else by root
        unsigned folder_owner, folder_group, folder_mode;
        bool default_acl; // the folder passes u::rwx,g::r-x,o::--- on
        unsigned file_owner, file_group, file_mode;
        unsigned owner, group, mode; // the restored file's
        bool made_final;             // made with its final bits, no fchmod
    } cases[] = {
        {"root's file in root's folder", false, 0, 0, 0755, false, 0, 0, 0640, 0, 0, 0640, true},
        {"root's file, set-group-ID folder of root's group", false, 0, 0, 02755, false, 0, 0, 0640, 0, 0, 0640, true},
        {"root's file, set-group-ID folder of another group", false, 0, other_group, 02775, false, 0, 0, 0640, 0, 0,
         0640, false},
        {"root's file, root's folder of another group", false, 0, other_group, 0775, false, 0, 0, 0640, 0, 0, 0640,
         false},
        {"root's file of another group, root's folder of that group", false, 0, other_group, 0775, false, 0,
         other_group, 0640, 0, other_group, 0640, false},
        {"root's file, root's folder with a default ACL", false, 0, 0, 0755, true, 0, 0, 0644, 0, 0, 0644, false},
        {"the user's file in root's folder", false, 0, 0, 0755, false, user_id, user_id, 0644, user_id, user_id, 0644,
         false},
        {"root's file in the user's folder", false, user_id, user_id, 0755, false, 0, 0, 0640, 0, 0, 0640, false},
        {"root's file in the user's folder of root's group", false, user_id, 0, 0775, false, 0, 0, 0640, 0, 0, 0640,
         false},
        {"the user's file in the user's folder", false, user_id, user_id, 0755, false, user_id, user_id, 0644, user_id,
         user_id, 0644, false},
        {"the user's own run in the user's folder", true, user_id, user_id, 0755, false, user_id, user_id, 0644,
         user_id, user_id, 0644, true},
        {"the user's own run, set-group-ID folder of another group", true, user_id, other_group, 02775, false, user_id,
         user_id, 0644, user_id, other_group, 0644, false},
        {"the user's own run in root's folder open to the user's group", true, 0, user_id, 0775, false, user_id,
         user_id, 0644, user_id, user_id, 0644, false},
        {"the user's own run in the user's folder with a default ACL", true, user_id, user_id, 0755, true, user_id,
         user_id, 0644, user_id, user_id, 0644, false},
    };
    const Bytes content = random_bytes(3000, 23);
    const fs::path place = dir / "place";
    const fs::path calls = dir / "calls";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directory(place);
        ASSERT_EQ(chown(place.c_str(), c.folder_owner, c.folder_group), 0);
        ASSERT_EQ(chmod(place.c_str(), c.folder_mode), 0);
        if (c.default_acl) {
            // The ACL's form on Linux: a version, then each entry's tag and
            // bits in one word and its id (none for these) in the next.
            const auto entry = [](std::uint32_t tag, std::uint32_t bits) { return tag | bits << 16; };
            const std::uint32_t acl[] = {2,          entry(0x01, 7), UINT32_MAX, entry(0x04, 5),
                                         UINT32_MAX, entry(0x20, 0), UINT32_MAX};
            ASSERT_EQ(setxattr(place.c_str(), "system.posix_acl_default", acl, sizeof acl, 0), 0) << strerror(errno);
        }
        write_encrypted(place / "f", content);
        ASSERT_EQ(chown((place / "f").c_str(), c.file_owner, c.file_group), 0);
        ASSERT_EQ(chmod((place / "f").c_str(), c.file_mode), 0);

        std::vector<std::string> args{"-f", "-qq", "-e", "trace=fchmod", "-o", calls.string()};
        if (c.as_user)
            args.insert(args.end(), {setpriv_program, "--reuid=65534", "--regid=65534", "--clear-groups"});
        args.insert(args.end(), {tree_program, place.string()});
        const RunResult r = run(strace_program, args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("1 restored, 0 not encrypted, 0 failed"), std::string::npos) << r.out;
        struct stat st {};
        ASSERT_EQ(stat((place / "f").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_gid, c.group);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(read_file(place / "f"), content);
        const Bytes traced = read_file(calls);
        const bool changed_bits = std::string(traced.begin(), traced.end()).find("fchmod(") != std::string::npos;
        EXPECT_EQ(!changed_bits, c.made_final);

        fs::remove_all(place);
    }
}

// While root's new file does not yet have its group, the user tries to open
// it, to read what root writes into it later: the file lets no one in.
TEST_F(Hostile, NewFileCannotBeOpenedByTheFolderGroupBeforeItHasItsOwn)
{
    ASSERT_EQ(chmod(work.c_str(), 02775), 0);
    ASSERT_EQ(chown((work / "f").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((work / "f").c_str(), 0640), 0);
    // The first fchown is the one on the new file.
    const RunResult r = attack("fchown", {"f", abs("f")}, "1", "[ -e f.bak ]",
                               "if (: <f) 2>/dev/null; then exec 3<f; "
                               "until grep -q Finished \"$OUT\"; do sleep 0.05; done; cat <&3 >stolen; fi");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, finished_run("f"));
    EXPECT_FALSE(fs::exists(work / "stolen")) << "the user opened root's new file";
    struct stat st {};
    ASSERT_EQ(stat((work / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(work / "f"), plain);
}

// The user guesses root's secret: beside a backup of root's (a hard link to
// root's encrypted file, which the user can make where the kernel's
// fs.protected_hardlinks is 0 and root makes here, or a file of root's moved
// in), the user writes a file that is a guessed beginning of its restore, or
// all of it.  Whether the guess is right or wrong, root's run says the same
// conflict and touches nothing, with --verify too: the outcome tells
// nothing of root's file.
TEST_F(Hostile, GuessBesideRootsBackupIsAConflictWhateverItHolds)
{
    const Bytes wrong = [&] {
        Bytes b = secret_plain;
        b[10] ^= 1;
        return b;
    }();
    const struct {
        const char* name;
        std::size_t length;
        bool hard_link; // else a copy of root's file, root's own
        bool right;
    } guesses[] = {
        {"a", 11, true, true},
        {"b", 11, true, false},
        {"c", 0, true, true},
        {"d", 0, true, false},
        {"e", 11, false, true},
        {"f", 11, false, false},
        {"g", secret_plain.size(), true, true},
        {"h", secret_plain.size(), true, false},
        {"i", secret_plain.size(), false, true},
        {"j", secret_plain.size(), false, false},
    };
    fs::remove(work / "f");
    std::string expected_err;
    std::string user_command = "true";
    for (const auto& g : guesses) {
        const std::string name = g.name;
        const fs::path backup = work / (name + ".bak");
        if (g.hard_link)
            fs::create_hard_link(outside / "secret", backup);
        else
            write_file(backup, secret);
        const Bytes& source = g.right ? secret_plain : wrong;
        write_file(dir / ("guess-" + name), Bytes(source.begin(), source.begin() + static_cast<long>(g.length)));
        user_command.append(" && cat ../guess-").append(name).append(" > ").append(name);
        expected_err.append(console(std::string("** Error resuming file <./")
                                        .append(name)
                                        .append(">: it is not what its backup <./")
                                        .append(name)
                                        .append(".bak> restores to; decide which to keep\n")));
    }
    ASSERT_EQ(as_user(user_command).status, 0);
    const FolderSnapshot before = snapshot_of(work);

    for (const std::vector<std::string>& args : {std::vector<std::string>{"."}, {"--verify", "."}}) {
        SCOPED_TRACE(args.front());
        const RunResult r = as_root(args, true);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, expected_err);
        const std::string summary = args.size() > 1 ? "0 restored, 0 not encrypted, 0 verified, 10 failed\n"
                                                    : "0 restored, 0 not encrypted, 10 failed\n";
        EXPECT_NE(r.out.find(console(summary)), std::string::npos) << r.out;
        const FolderSnapshot after = snapshot_of(work);
        EXPECT_EQ(after.names, before.names);
        EXPECT_EQ(after.times, before.times) << "a file of the folder was read or changed";
        EXPECT_TRUE(after.contents == before.contents) << "a file of the folder changed";
        EXPECT_TRUE(read_untouched(outside / "secret") == secret);
    }
}

// A restore cut short is finished by a new file beside it, swapped in for
// the file in one step.  Just before the swap the user puts something else
// under the new file's name: the swap would move that in as the file.  The
// run finds that the file now under the name is not the one it wrote, swaps
// back and fails the entry; it never says it restored the file.
TEST_F(Hostile, ThingPutUnderTheNewFilesNameIsNeverSwappedInAsTheFile)
{
    const struct {
        const char* what;
        const char* wait_for;
        const char* user_command;
    } cases[] = {
        {"symbolic link", "ls -a | grep -q kestrelfix-",
         "t=$(ls -a | grep kestrelfix-) && mv \"$t\" mine && ln -s ../outside/secret \"$t\""},
        {"FIFO", "ls -a | grep -q kestrelfix-", "t=$(ls -a | grep kestrelfix-) && mv \"$t\" mine && mkfifo \"$t\""},
        {"another file", "ls -a | grep -q kestrelfix-",
         "t=$(ls -a | grep kestrelfix-) && mv \"$t\" mine && echo forged > \"$t\""},
        // A hard link to root's file, which the user can make where the
        // kernel's fs.protected_hardlinks is 0; root makes it here.
        {"hard link", "t=$(ls -a | grep kestrelfix-) && mv \"$t\" mine && ln ../outside/secret \"$t\"", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::rename(work / "f", work / "f.bak");
        write_file(work / "f", Bytes(plain.begin(), plain.begin() + 1000));
        ASSERT_EQ(chown((work / "f").c_str(), user_id, user_id), 0);
        // The exchange is the one rename of the run.
        const RunResult r = attack("renameat2", {"f"}, "1", c.wait_for, c.user_command, "\"$KESTRELFIX_TREE\" .");
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, console("\n** Resuming the interrupted restore of file <./f> from its backup <./f.bak>\n"
                                 "** Decrypting file <./f>\n** Error renaming file <./f>\n"
                                 "0 restored, 0 not encrypted, 1 failed\n"));
        EXPECT_EQ(r.err, error_line("renaming", "./f"));
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(work / "f"))) << "f was replaced";
        EXPECT_TRUE(read_untouched(work / "f") == Bytes(plain.begin(), plain.begin() + 1000)) << "f was replaced";
        EXPECT_TRUE(read_untouched(work / "f.bak") == encrypted);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work / "mine")))
            << "the file written was not left as it was moved";
        expect_root_file_untouched();

        ASSERT_NO_FATAL_FAILURE(start_afresh());
    }
}

// The report given a name in the user's folder, an easy slip: whatever the
// user put under that name, root neither writes through it nor waits on it,
// and nothing is started.
TEST_F(Hostile, ReportNamePlantedByTheUserIsNeverWrittenThrough)
{
    const struct {
        const char* what;
        const char* user_command;
        const char* line_end;
    } cases[] = {
        {"symbolic link to root's file", "ln -s ../outside/secret report.csv", "is a symbolic link"},
        {"symbolic link that leads to a new file", "ln -s ../outside/new report.csv", "is a symbolic link"},
        {"FIFO", "mkfifo report.csv", "is not a regular file"},
        {"a file of the user's", "echo mine > report.csv", "belongs to another user"},
        // Where the kernel's fs.protected_hardlinks is 0 the user can make
        // it; root makes it here.
        {"hard link to root's file", "", "has other hard links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (*c.user_command != '\0')
            ASSERT_EQ(as_user(c.user_command).status, 0);
        else
            fs::create_hard_link(outside / "secret", work / "report.csv");
        const std::vector<std::string> before = list_dir(work);
        RunOptions options;
        options.cwd = work;
        options.timeout_seconds = 20;
        const RunResult r = run(tree_program, {"--report", (work / "report.csv").string(), "."}, options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kestrelfix-tree: report <" + (work / "report.csv").string() + "> " + c.line_end +
                             "; give a new name or a file of your own\n");
        EXPECT_EQ(list_dir(work), before);
        EXPECT_TRUE(read_untouched(work / "f") == encrypted) << "a restore was started";
        expect_root_file_untouched();
        fs::remove(work / "report.csv");
    }
}

// Names made by the user to forge root's log and act on root's terminal: a
// line break and a false block, a carriage return, escape sequences.  In
// the log each entry is one block with the name escaped; the report keeps
// the exact name.
TEST_F(Hostile, NamesCannotForgeTheLogNorReachTheTerminalRaw)
{
    fs::remove(work / "f");
    ASSERT_EQ(as_user("printf 'x' > \"$(printf 'x\\n** Finished decrypting file <important.docx>')\" && "
                      "printf 'x' > \"$(printf 'a\\rb')\" && printf 'x' > \"$(printf 'e\\033[2J\\033]0;t\\007')\"")
                  .status,
              0);
    ASSERT_EQ(list_dir(work).size(), 3u);
    RunOptions options;
    options.cwd = work;
    const RunResult r = run(tree_program, {"--report", (dir / "report.csv").string(), "."}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n** File <./a\\rb> not encrypted\n"
                     "\n** File <./e\\x1b[2J\\x1b]0;t\\x07> not encrypted\n"
                     "\n** File <./x\\n** Finished decrypting file <important.docx>> not encrypted\n"
                     "0 restored, 3 not encrypted, 0 failed\n");
    const Bytes report = read_file(dir / "report.csv");
    const std::string rows(report.begin(), report.end());
    EXPECT_NE(rows.find("\"./x\n** Finished decrypting file <important.docx>\",not encrypted"), std::string::npos)
        << rows;
    EXPECT_NE(rows.find("./e\x1b[2J\x1b]0;t\x07,not encrypted"), std::string::npos) << rows;
}

// A FIFO that the user feeds with the marker is no encrypted file: root never
// reads from it, so it cannot be made to read a file of root's behind it.
TEST_F(Hostile, FifoFedWithTheMarkerIsNotEncryptedAndNeverRead)
{
    fs::remove(work / "f");
    const std::string script = "\"$SETPRIV\" --reuid=65534 --regid=65534 --clear-groups /bin/sh -c "
                               "'mkfifo f && exec 3<>f && head -c 21 f.src >&3 && sleep 1' &\n"
                               "while [ ! -p f ]; do sleep 0.01; done\n"
                               "\"$KESTRELFIX\" f\n"
                               "status=$?\n"
                               "wait\n"
                               "exit $status\n";
    write_file(work / "f.src", encrypted);
    RunOptions options;
    options.cwd = work;
    options.timeout_seconds = 20;
    options.environment = {"SETPRIV=" + setpriv_program, "KESTRELFIX=" + kestrelfix_path()};
    const RunResult r = run("/bin/sh", {"-c", script}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, console("\n** File <f> not encrypted\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(list_dir(work), (std::vector<std::string>{"f", "f.src"}));
    expect_root_file_untouched();
}

} // namespace
