// Root's runs against a user who prepares the ground before a run (a DEST,
// a folder with a default ACL, folders put in DEST between two runs) and
// watches while it works: nothing of it may let a run write root's bytes or
// names where the user may read them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/cipher.hpp"
#include "support/facilities.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

const std::string setpriv_program = "/usr/bin/setpriv";
const std::string tree_program = built_program(KESTRELFIX_TREE);
constexpr unsigned user_id = 65534;

std::string text_of(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A source whose folder home is the user's, with root's files in it that
// the user may not read: secret (copied), locked (encrypted, restored),
// vault/open.txt, readable by all but in a folder of root's alone, and
// links/pointer, a link whose target only root may read.  A first
// run as root copies it into dest; dest/home is then the user's too, as its
// source is.
class IntoAgain : public testing::Test {
protected:
    ScratchDir dir;
    fs::path src = dir / "src";
    fs::path dest = dir / "dest";
    fs::path loot = dir / "loot"; // the user's, where the user keeps what was read
    const std::string secret_text = "root's copied secret, never for the user\n";
    const std::string locked_text = "root's restored secret, never for the user either\n";
    const std::string vault_text = "root's file in root's folder\n";
    const std::string target_text = "root's-private-link-target";

    void SetUp() override
    {
        REQUIRE_FACILITY(missing_root());
        REQUIRE_FACILITY(missing_setpriv());
        REQUIRE_FACILITY(missing_strace());
        umask(022);
        fs::permissions(dir.path(), fs::perms(0755));
        fs::create_directories(src / "home/vault");
        ASSERT_EQ(chown((src / "home").c_str(), user_id, user_id), 0);
        write_file(src / "home/secret", to_bytes(secret_text));
        fs::permissions(src / "home/secret", fs::perms(0600));
        write_encrypted(src / "home/locked", to_bytes(locked_text));
        fs::permissions(src / "home/locked", fs::perms(0600));
        write_file(src / "home/vault/open.txt", to_bytes(vault_text));
        fs::permissions(src / "home/vault", fs::perms(0700));
        fs::create_directory(src / "home/links");
        fs::create_symlink(target_text, src / "home/links/pointer");
        fs::permissions(src / "home/links", fs::perms(0700));
        write_file(loot, {});
        ASSERT_EQ(chown(loot.c_str(), user_id, user_id), 0);
    }

    RunResult as_user(const std::string& command, const fs::path& cwd)
    {
        RunOptions options;
        options.cwd = cwd;
        return run(setpriv_program, {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", command},
                   options);
    }

    // A run into into from source, held for a while at its first change of
    // an owner and once its link is made, while the user reads whatever the
    // user can of watched, again and again until the run ends, into loot:
    // from watched, and from within each of its folders that the user may
    // enter before the run starts (a process there keeps its way in).
    RunResult watched_run(const std::string& watched = "dest/home", const std::string& into = "dest",
                          const std::string& source = "src")
    {
        const std::string script =
            "\"$SETPRIV\" --reuid=65534 --regid=65534 --clear-groups /bin/sh -c '\n"
            "  cd \"$2\" || exit 1\n"
            "  for d in . vault links; do\n"
            "    (cd \"$d\" 2>/dev/null || exit 0\n"
            "     while [ ! -e \"$0\" ]; do\n"
            "       for f in secret locked open.txt top.txt; do cat \"$f\" 2>/dev/null; done\n"
            "       readlink pointer 2>/dev/null\n"
            "       sleep 0.01\n"
            "     done) >>\"$1\" &\n"
            "  done\n"
            "  wait' \"$DONE\" \"$LOOT\" \"$WATCHED\" &\n"
            "user=$!\n"
            "sleep 0.3\n"
            "\"$STRACE\" -f -qq -o /dev/null -e trace=fchown,symlinkat -e inject=fchown:delay_enter=2000000:when=1"
            " -e inject=symlinkat:delay_exit=2000000 \"$TREE\" -j 1 --into \"$INTO\" \"$SOURCE\" >out 2>err\n"
            "status=$?\n"
            ": >\"$DONE\"\n"
            "wait $user\n"
            "exit $status\n";
        RunOptions options;
        options.cwd = dir.path();
        options.timeout_seconds = 60;
        fs::remove(dir / "done");
        options.environment = {
            "STRACE=" + strace_program, "SETPRIV=" + setpriv_program,      "TREE=" + tree_program,
            "LOOT=" + loot.string(),    "DONE=" + (dir / "done").string(), "ASAN_OPTIONS=detect_leaks=0"};
        options.environment.insert(options.environment.end(),
                                   {"WATCHED=" + watched, "INTO=" + into, "SOURCE=" + source});
        RunResult r = run("/bin/sh", {"-c", script}, options);
        EXPECT_EQ(r.err, "") << "the user's reads failed";
        r.out = text_of(read_file(dir / "out"));
        r.err = text_of(read_file(dir / "err"));
        remove_strace_notes(r.err);
        return r;
    }

    // No file the user may read, in DEST or the user's loot, holds any of
    // root's three texts.
    void expect_nothing_read()
    {
        const RunResult all = as_user(
            "find dest -type f -exec cat {} + 2>/dev/null; find dest -type l -exec readlink {} + 2>/dev/null; cat loot",
            dir.path());
        for (const std::string& text : {secret_text, locked_text, vault_text, target_text})
            EXPECT_EQ(all.out.find(text), std::string::npos) << "the user read: " << text;
    }
};

// Between the runs the user, who owns dest/home, puts a folder of the
// user's own, open to all, under the name of root's folder there.  The
// second run must write nothing of root's into it while the user may look
// into it, and give it root's folder's owner and bits at its end.  (A file
// of the user's own put under the name of root's file is into_test's.)
TEST_F(IntoAgain, AFolderTheUserPutInDestBetweenRunsGetsNothingOfRoots)
{
    const struct {
        const char* what;
        const char* user_command; // run in dest/home
    } attacks[] = {
        // The second run looks into the one before its first file; the
        // other, a folder of links, is first opened to make the link in it.
        {"root's folder replaced by the user's own", "mv vault old && mkdir vault && chmod 777 vault"},
        {"root's folder of links replaced by the user's own", "mv links old && mkdir links && chmod 777 links"},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.what);
        fs::remove_all(dest);
        const RunResult first = run(tree_program, {"--into", dest.string(), src.string()});
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_EQ(as_user(attack.user_command, dest / "home").status, 0);
        write_file(loot, {});

        const RunResult r = watched_run();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(text_of(read_file(dest / "home/vault/open.txt")), vault_text);
        EXPECT_EQ(fs::read_symlink(dest / "home/links/pointer").string(), target_text);
        for (const char* folder : {"home/vault", "home/links"}) {
            struct stat st {};
            ASSERT_EQ(stat((dest / folder).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u) << folder;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
        }
        // What the first run made of the user's own stays the user's.
        struct stat home {};
        ASSERT_EQ(stat((dest / "home").c_str(), &home), 0);
        EXPECT_EQ(home.st_uid, user_id);
        EXPECT_EQ(home.st_mode & 07777, 0755u);
        expect_nothing_read();
    }
}

// DEST given is an empty folder of the user's own, open to all, in a
// folder of the user's: the run writes nothing of root's there while the
// user may look into it, and at its end gives it the source's owner and
// bits (root's folder alone).
TEST_F(IntoAgain, ADestOfTheUsersOwnIsTheRunsAlone)
{
    const fs::path top = dir / "top"; // root's alone, with a file all may read in it
    fs::create_directory(top);
    write_file(top / "top.txt", to_bytes(vault_text));
    fs::permissions(top, fs::perms(0700));
    fs::create_directory(dir / "parent");
    ASSERT_EQ(chown((dir / "parent").c_str(), user_id, user_id), 0);
    ASSERT_EQ(as_user("mkdir out && chmod 777 out", dir / "parent").status, 0);

    const RunResult r = watched_run("parent/out", "parent/out", "top");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_of(read_file(dir / "parent/out/top.txt")), vault_text);
    struct stat st {};
    ASSERT_EQ(stat((dir / "parent/out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(text_of(read_file(loot)).find(vault_text), std::string::npos) << "the user read root's file";
}

// DIR is the user's folder, so DEST's top is the user's after a first run.
// Between the runs the user puts a mark of their own at DEST's top, a copy
// of the run's, and an empty file of their own under the name of root's
// file: the second run must not take the user for the one its runs went
// as, and never writes root's bytes into the user's file.
TEST_F(IntoAgain, AMarkOfTheUsersOwnMakesNoFileOfTheirsTheRuns)
{
    fs::create_directory(dir / "u");
    ASSERT_EQ(chown((dir / "u").c_str(), user_id, user_id), 0);
    write_file(dir / "u/secret", to_bytes(secret_text));
    fs::permissions(dir / "u/secret", fs::perms(0600));
    RunOptions options;
    options.cwd = dir.path();
    const RunResult first = run(tree_program, {"--into", "out", "u"}, options);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(as_user("cp .kestrelfix-tree-into mark && mv -f mark .kestrelfix-tree-into && "
                      "rm secret && : >secret && chmod 666 secret",
                      dir / "out")
                  .status,
              0);

    const RunResult r = run(tree_program, {"--into", "out", "u"}, options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("** Error finishing file <out/secret>: it is not the beginning of what <u/secret> gives; "
                         "move it away and run again\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(fs::file_size(dir / "out/secret"), 0u) << "the user's file was given root's bytes";
}

// A run into a DEST that another run holds stops before it changes
// anything of DEST: the bits the first run gave it stay, though a run takes
// a DEST that was there for itself alone while it writes in it.
TEST(IntoHeld, ARunKeptOffADestLeavesItsBitsAsTheyWere)
{
    ScratchDir dir;
    umask(022);
    fs::create_directory(dir / "src");
    write_file(dir / "src/a", to_bytes("a\n"));
    fs::permissions(dir / "src", fs::perms(0755));
    RunOptions options;
    options.cwd = dir.path();
    ASSERT_EQ(run(tree_program, {"--into", "dest", "src"}, options).status, 0);
    // DEST held as another run holds it, for this test's whole length.
    struct Held {
        explicit Held(int opened) : fd(opened) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held()
        {
            if (fd >= 0)
                close(fd);
        }
        const int fd;
    } const held(open((dir / "dest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(held.fd, 0);
    ASSERT_EQ(flock(held.fd, LOCK_EX | LOCK_NB), 0);

    const RunResult r = run(tree_program, {"--into", "dest", "src"}, options);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("another run holds <dest>"), std::string::npos) << r.err;
    struct stat st {};
    ASSERT_EQ(stat((dir / "dest").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A folder of the user's with a default ACL that names the user: whatever
// root makes in it, or in a folder that it passes the ACL on to, is open to
// no one its permission bits leave out, however far the bits open it to its
// group.  Root's files belong to a group the user is not in.
TEST(DefaultAcl, GivesTheUserNothingOfWhatRootMakes)
{
    REQUIRE_FACILITY(missing_root());
    REQUIRE_FACILITY(missing_setpriv());
    REQUIRE_FACILITY(missing_program("/usr/bin/setfacl", "acl"));
    constexpr gid_t roots_group = 4242;
    const std::string secret_text = "root's group's secret, never for the user\n";
    const std::string open_text = "open to all, but in a folder of root's group alone\n";
    const auto as_user = [](const std::string& command, const fs::path& cwd) {
        RunOptions options;
        options.cwd = cwd;
        return run(setpriv_program, {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", command},
                   options);
    };
    const struct {
        const char* what;
        std::vector<std::string> first; // a run before the user's command, or none
        const char* user_command;       // run in the scratch folder
        std::vector<std::string> run;   // the run whose making is looked at
        const char* probe;              // what the user then tries, in the scratch folder
    } cases[] = {
        {"kestrelfix-tree in place in the folder",
         {},
         "setfacl -d -m u:65534:rwx home",
         {tree_program, "home"},
         "cat home/g.txt"},
        {"kestrelfix on a file of the folder",
         {},
         "setfacl -d -m u:65534:rwx home",
         {kestrelfix_path(), "home/g.txt"},
         "cat home/g.txt"},
        {"--into a DEST made in the folder",
         {},
         "setfacl -d -m u:65534:rwx home",
         {tree_program, "--into", "home/out", "src"},
         "ls home/out/u/docs; cat home/out/u/docs/*"},
        {"--into again, root's folder replaced by the user's own with an ACL",
         {tree_program, "--into", "dest", "src"},
         "cd dest/u && mv docs old && mkdir docs && setfacl -m u:65534:rwx docs && setfacl -d -m u:65534:rwx docs",
         {tree_program, "--into", "dest", "src"},
         "ls dest/u/docs; cat dest/u/docs/*"},
    };
    for (const auto& attack : cases) {
        SCOPED_TRACE(attack.what);
        ScratchDir dir;
        umask(022);
        fs::permissions(dir.path(), fs::perms(0755));
        // The user's folder, root's encrypted file of root's group in it.
        fs::create_directory(dir / "home");
        ASSERT_EQ(chown((dir / "home").c_str(), user_id, user_id), 0);
        write_encrypted(dir / "home/g.txt", to_bytes(secret_text));
        ASSERT_EQ(chown((dir / "home/g.txt").c_str(), 0, roots_group), 0);
        fs::permissions(dir / "home/g.txt", fs::perms(0640));
        // A source whose folder u is the user's, and u/docs root's group's.
        fs::create_directories(dir / "src/u/docs");
        ASSERT_EQ(chown((dir / "src/u").c_str(), user_id, user_id), 0);
        write_encrypted(dir / "src/u/docs/g.txt", to_bytes(secret_text));
        write_file(dir / "src/u/docs/o.txt", to_bytes(open_text));
        for (const char* name : {"src/u/docs", "src/u/docs/g.txt"})
            ASSERT_EQ(chown((dir / name).c_str(), 0, roots_group), 0);
        fs::permissions(dir / "src/u/docs", fs::perms(0750));
        fs::permissions(dir / "src/u/docs/g.txt", fs::perms(0640));

        RunOptions options;
        options.cwd = dir.path();
        if (!attack.first.empty()) {
            const RunResult first = run(attack.first[0], {attack.first.begin() + 1, attack.first.end()}, options);
            ASSERT_EQ(first.status, 0) << first.err;
        }
        const RunResult prepared = as_user(attack.user_command, dir.path());
        ASSERT_EQ(prepared.status, 0) << prepared.err;
        const RunResult r = run(attack.run[0], {attack.run.begin() + 1, attack.run.end()}, options);
        EXPECT_EQ(r.status, 0) << r.err;

        const RunResult probe = as_user(attack.probe, dir.path());
        EXPECT_NE(probe.status, 0) << probe.out;
        for (const std::string& text : {secret_text, open_text, std::string("g.txt"), std::string("o.txt")})
            EXPECT_EQ(probe.out.find(text), std::string::npos) << "the user read: " << text;
    }
}

} // namespace
