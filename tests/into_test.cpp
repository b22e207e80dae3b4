// kestrelfix-tree --into DEST DIR end to end: DIR only read (a read-only
// mount, and a writable folder whose every time must stay as it was), DEST
// rebuilt byte for byte with modes, owners, times and links; the pairs that a
// run in place leaves; a second run after a kill, a full disk, or files put
// in DEST meanwhile; the refusals; and a user who swaps names beside DEST.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include "support/cipher.hpp"
#include "support/facilities.hpp"
#include "support/files.hpp"
#include "support/messages.hpp"
#include "support/process.hpp"

namespace {

const std::string tree_program = built_program(KESTRELFIX_TREE);
const std::string mark_name = ".kestrelfix-tree-into";

#ifdef _WIN32
constexpr bool backslash_shown = true;
#else
constexpr bool backslash_shown = false;
constexpr unsigned user_id = 65534;
#endif

// A path given with "/" as this system shows paths given without any
// separator: on Windows with backslashes.
std::string native(std::string path)
{
    if (backslash_shown)
        std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// A line as the tool prints it here: each "/" of its paths the separator
// that paths given without one are shown with, and its line end the
// console's.  (The lines of these tests hold no other "/".)
std::string printed(const std::string& line)
{
    return console(native(line));
}

// The pieces of a line, joined.
std::string joined(std::initializer_list<std::string_view> pieces)
{
    std::string text;
    for (const std::string_view piece : pieces)
        text += piece;
    return text;
}

std::string text_of(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

#ifndef _WIN32
// What a folder tree holds, every entry by its path below the top, read
// without changing any time: kind, mode, owner, times, content or target.
struct Entry {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    long long accessed = 0;
    long long modified = 0;
    long long changed = 0;
    nlink_t links = 0;
    Bytes content; // a file's bytes, or a link's target
    bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

long long ns(const timespec& t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The entry below top, and the names in it when it is a folder.
void snapshot_entry(const fs::path& top, const std::string& below, Snapshot& snapshot, std::vector<std::string>& names)
{
    const fs::path path = below.empty() ? top : top / below;
    // A link is read before its times are taken: reading it may set its
    // access time, and then does not again soon (relatime).
    char target[4096];
    const ssize_t target_length = readlink(path.c_str(), target, sizeof target);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    Entry entry{st.st_mode, st.st_uid, st.st_gid, ns(st.st_atim), ns(st.st_mtim), ns(st.st_ctim), st.st_nlink, {}};
    if (S_ISREG(st.st_mode)) {
        entry.content = read_untouched(path);
    } else if (S_ISLNK(st.st_mode)) {
        ASSERT_GE(target_length, 0);
        entry.content.assign(target, target + target_length);
    }
    snapshot[below] = entry;
    if (!S_ISDIR(st.st_mode))
        return;
    // Listed through a descriptor opened without touching the access time.
    DIR* stream = fdopendir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME));
    ASSERT_NE(stream, nullptr) << path;
    // The stream is this function's own: readdir needs no lock for it.
    // cppcheck-suppress readdirCalled
    while (const dirent* child = readdir(stream))
        if (std::strcmp(child->d_name, ".") != 0 && std::strcmp(child->d_name, "..") != 0)
            names.push_back(below.empty() ? std::string(child->d_name) : joined({below, "/", child->d_name}));
    closedir(stream);
}

// The names whose entries differ between two snapshots, for a failure's
// message.  links_read: the access times of symbolic links are not
// compared, for reading a link sets its access time where the filesystem
// is writable, and no call reads a link without.
std::string differences(const Snapshot& a, const Snapshot& b, bool links_read = false)
{
    std::string names;
    for (const auto& [name, entry] : a) {
        const auto other = b.find(name);
        Entry compared = entry;
        if (other != b.end() && links_read && S_ISLNK(entry.mode))
            compared.accessed = other->second.accessed;
        if (other == b.end() || !(other->second == compared))
            names += " <" + name + ">";
    }
    for (const auto& [name, entry] : b)
        if (a.count(name) == 0)
            names += " <" + name + ">";
    return names;
}

Snapshot snapshot_tree(const fs::path& top)
{
    Snapshot snapshot;
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
        const std::string below = pending.back();
        pending.pop_back();
        snapshot_entry(top, below, snapshot, pending);
    }
    return snapshot;
}

void set_times(const fs::path& path, long long accessed_s, long long modified_s)
{
    const timespec times[2] = {{static_cast<time_t>(accessed_s), 123}, {static_cast<time_t>(modified_s), 456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

#endif

// What is under a name, to tell whether a run changed it: which file it
// is, its size and modification time (on Windows: its kind, and a file's
// content and time).
struct Seen {
#ifdef _WIN32
    fs::file_type type = fs::file_type::none;
    Bytes content;
    fs::file_time_type modified{};
#else
    ino_t inode = 0;
    off_t size = 0;
    long long modified = 0;
#endif
    bool operator==(const Seen&) const = default;
};

Seen seen(const fs::path& path)
{
    Seen what;
#ifdef _WIN32
    what.type = fs::symlink_status(path).type();
    if (what.type == fs::file_type::regular) {
        what.content = read_file(path);
        what.modified = fs::last_write_time(path);
    }
#else
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    what = {st.st_ino, st.st_size, ns(st.st_mtim)};
#endif
    return what;
}

#ifndef _WIN32
bool is_encrypted_content(const Bytes& bytes)
{
    static const std::string marker = "Dusklock 000000000032";
    return bytes.size() >= marker.size() && std::equal(marker.begin(), marker.end(), bytes.begin());
}
#endif

class Into : public testing::Test {
protected:
    ScratchDir dir;
    fs::path src = dir / "src";
    fs::path dest = dir / "dest";
#ifndef _WIN32
    mode_t mask = 022;
    bool root = geteuid() == 0;
    std::vector<fs::path> mounts;
#endif

    void SetUp() override
    {
#ifndef _WIN32
        umask(mask);
#endif
        fs::create_directory(src);
    }

#ifndef _WIN32
    void TearDown() override
    {
        for (auto at = mounts.rbegin(); at != mounts.rend(); ++at)
            umount2(at->c_str(), MNT_DETACH);
    }
#endif

    RunResult tree(const std::vector<std::string>& args, int timeout = 120)
    {
        RunOptions options;
        options.cwd = dir.path();
        options.timeout_seconds = timeout;
        return run(tree_program, args, options);
    }
#ifndef _WIN32

    // A tree with one entry of each kind, with modes, owners (as root) and
    // times of its own; access times older than modification times, so that
    // any read that touched them would show.
    void make_mixed_tree(const fs::path& top)
    {
        fs::create_directories(top / "docs");
        fs::create_directories(top / "photos/deep/er");
        write_encrypted(top / "docs/report.docx", random_bytes(100000, 1));
        write_encrypted(top / "docs/big.bin", random_bytes(3 * 1024 * 1024 + 5, 2));
        write_encrypted(top / "docs/only-marker", {});
        write_file(top / "docs/notes.txt", to_bytes("plain notes\n"));
        write_file(top / "docs/zero", {});
        write_file(top / "docs/odd\nname", to_bytes("a name with a newline\n"));
        write_file(top / "photos/a.jpg", random_bytes(200000, 3));
        write_file(top / "photos/large.raw", random_bytes(5 * 1024 * 1024 + 17, 4));
        fs::create_symlink("docs", top / "link-to-docs");
        fs::create_symlink("nowhere", top / "dangling");
        ASSERT_EQ(mkfifo((top / "fifo").c_str(), 0644), 0);
        fs::permissions(top / "docs/notes.txt", fs::perms(0600));
        fs::permissions(top / "docs/report.docx", fs::perms(0640));
        fs::permissions(top / "docs", fs::perms(0750));
        fs::permissions(top / "photos/deep/er", fs::perms(0700));
        fs::permissions(top / "photos/deep", fs::perms(0711));
        if (root) {
            for (const char* name : {"docs", "docs/report.docx", "docs/notes.txt", "link-to-docs"})
                ASSERT_EQ(lchown((top / name).c_str(), user_id, user_id), 0) << name;
        }
        long long t = 1600000000;
        for (const char* name : {"docs/report.docx", "docs/big.bin", "docs/only-marker", "docs/notes.txt", "docs/zero",
                                 "docs/odd\nname", "photos/a.jpg", "photos/large.raw", "link-to-docs", "dangling",
                                 "fifo", "photos/deep/er", "photos/deep", "photos", "docs"}) {
            ASSERT_NO_FATAL_FAILURE(set_times(top / name, t, t + 1000));
            t += 86400;
        }
        ASSERT_NO_FATAL_FAILURE(set_times(top, t, t + 1000));
    }

    // DEST as the copy of source must be: every folder, file and link again
    // with its mode (less the mask, never set-ID or sticky), owner and
    // group, every encrypted file deciphered, every other file and link with
    // its modification time; no FIFO.  extra: names of DEST beside them.
    void expect_copy_of(const Snapshot& source, const fs::path& copy)
    {
        const Snapshot made = snapshot_tree(copy);
        for (const auto& [name, entry] : source) {
            SCOPED_TRACE(name.empty() ? std::string("the top") : name);
            if (S_ISFIFO(entry.mode) || S_ISSOCK(entry.mode) || S_ISCHR(entry.mode) || S_ISBLK(entry.mode)) {
                EXPECT_EQ(made.count(name), 0u);
                continue;
            }
            const auto found = made.find(name);
            ASSERT_NE(found, made.end());
            const Entry& there = found->second;
            EXPECT_EQ(there.mode & S_IFMT, entry.mode & S_IFMT);
            EXPECT_EQ(there.owner, entry.owner);
            EXPECT_EQ(there.group, entry.group);
            if (S_ISLNK(entry.mode)) {
                EXPECT_EQ(there.content, entry.content);
                EXPECT_EQ(there.modified, entry.modified);
                continue;
            }
            EXPECT_EQ(there.mode & 07777, entry.mode & 0777 & ~mask);
            if (S_ISDIR(entry.mode)) {
                EXPECT_EQ(there.modified, entry.modified);
            } else if (is_encrypted_content(entry.content)) {
                EXPECT_TRUE(there.content == decipher(entry.content));
            } else {
                EXPECT_TRUE(there.content == entry.content);
                EXPECT_EQ(there.modified, entry.modified);
            }
            EXPECT_EQ(there.links, S_ISDIR(entry.mode) ? there.links : 1u);
        }
        for (const auto& [name, entry] : made)
            EXPECT_TRUE(source.count(name) != 0 || name == mark_name) << name << " is in DEST only";
    }

    // A tmpfs of its own at path, in this test's own mount namespace.
    bool mount_tmpfs(const fs::path& path, const std::string& options)
    {
        fs::create_directories(path);
        if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            ADD_FAILURE() << "tmpfs cannot be mounted: " << std::strerror(errno);
            return false;
        }
        mounts.push_back(path);
        return true;
    }
#endif
};

#ifndef _WIN32

// The source, mounted read-only for real or a writable folder: after the
// run every name, byte, mode and time of it (access times too) is as it
// was, and DEST holds its restored copy; a second run finds all there.
TEST_F(Into, SourceIsOnlyReadAndDestHoldsItsRestoredCopy)
{
    REQUIRE_FACILITY(missing_root());
    REQUIRE_FACILITY(enter_private_mount_namespace());
    const fs::path original = dir / "original";
    ASSERT_NO_FATAL_FAILURE(make_mixed_tree(original));
    const fs::path readonly = dir / "readonly";
    fs::create_directory(readonly);
    ASSERT_EQ(mount(original.c_str(), readonly.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounts.push_back(readonly);
    ASSERT_EQ(mount(nullptr, readonly.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    const int written = open((readonly / "new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int why = errno;
    if (written >= 0)
        close(written);
    ASSERT_LT(written, 0) << "the mount is not read-only";
    ASSERT_EQ(why, EROFS);

    for (const char* source : {"readonly", "original"}) {
        SCOPED_TRACE(source);
        const std::string copy = std::string("copy-of-") + source;
        const Snapshot before = snapshot_tree(dir / source);
        const RunResult r = tree({"-j", "3", "--report", "report.csv", "--into", copy, source});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string s = source;
        EXPECT_NE(r.out.find(joined({"** Restored file <", s, "/docs/big.bin> into <", copy, "/docs/big.bin>\n"})),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(joined({"** Copied file <", s, "/photos/a.jpg> to <", copy, "/photos/a.jpg>\n"})),
                  std::string::npos);
        EXPECT_NE(r.out.find(joined({"** Copied link <", s, "/dangling> to <", copy, "/dangling>\n"})),
                  std::string::npos);
        EXPECT_NE(r.out.find(joined({"** Not copied <", s, "/fifo>: a FIFO\n"})), std::string::npos);
        EXPECT_TRUE(r.out.ends_with("3 restored, 7 copied, 0 already there, 1 not copied, 0 failed\n")) << r.out;
        EXPECT_EQ(differences(snapshot_tree(dir / source), before, std::string(source) == "original"), "")
            << "the source changed";
        expect_copy_of(before, dir / copy);
        const std::string report = text_of(read_file(dir / "report.csv"));
        EXPECT_NE(report.find(s + "/docs/report.docx,restored,100000,,"), std::string::npos) << report;
        EXPECT_NE(report.find(s + "/photos/a.jpg,copied,200000,,"), std::string::npos) << report;
        EXPECT_NE(report.find(s + "/fifo,not copied,0,,"), std::string::npos) << report;

        const RunResult again = tree({"--into", copy, source});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(again.out.ends_with("0 restored, 0 copied, 10 already there, 1 not copied, 0 failed\n"))
            << again.out;
        EXPECT_EQ(differences(snapshot_tree(dir / source), before, std::string(source) == "original"), "")
            << "the source changed";
        expect_copy_of(before, dir / copy);
    }
}

#endif

// An earlier run in place left pairs in the source: DEST gets the file
// deciphered from its backup and no backup; a pair that no run leaves so is
// a failed entry with nothing of its name in DEST.
TEST_F(Into, PairsLeftByARunInPlaceGiveTheFileAndNoBackup)
{
    const Bytes plain = random_bytes(20000, 9);
    const Bytes other = random_bytes(20000, 10);
    const char* const restored = "** Restored file <src/%/f> from its backup <src/%/f.bak> into <dest/%/f>\n";
    const char* const conflict =
        "** Error resuming file <src/%/f>: it is not what its backup <src/%/f.bak> restores to; decide which to keep\n";
    const struct {
        const char* what;
        Bytes file_bytes; // f's content
        const char* line; // on standard output, else the error line
        bool file;        // f is there beside f.bak
        bool hard_link;   // f has another name
        bool failed;
    } cases[] = {
        {"restored beside its backup", plain, restored, true, false, false},
        {"cut short", Bytes(plain.begin(), plain.begin() + 4097), restored, true, false, false},
        {"missing", {}, restored, false, false, false},
        {"longer", random_bytes(20001, 11), conflict, true, false, true},
        {"different", Bytes(other.begin(), other.begin() + 5000), conflict, true, false, true},
        {"encrypted itself", encipher(plain), conflict, true, false, true},
        {"with another hard link", plain, conflict, true, true, true},
    };
    const auto with = [](std::string text, const std::string& folder) {
        for (std::size_t at; (at = text.find('%')) != std::string::npos;)
            text.replace(at, 1, folder);
        return text;
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const fs::path folder = src / std::to_string(i);
        fs::create_directory(folder);
        write_encrypted(folder / "f.bak", plain);
        if (cases[i].file)
            write_file(folder / "f", cases[i].file_bytes);
        if (cases[i].hard_link)
            fs::create_hard_link(folder / "f", folder / "g");
    }
    // A backup of the user's own, not encrypted, beside an encrypted file.
    fs::create_directory(src / "own");
    write_encrypted(src / "own/f", plain);
    write_file(src / "own/f.bak", other);

    const RunResult r = tree({"-j", "2", "--into", "dest", "src"});
    EXPECT_EQ(r.status, 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string name = std::to_string(i);
        const std::string line = printed(with(cases[i].line, name));
        EXPECT_NE((cases[i].failed ? r.err : r.out).find(line), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(fs::exists(dest / name / "f.bak"));
        if (cases[i].failed)
            EXPECT_FALSE(fs::exists(fs::symlink_status(dest / name / "f")));
        else
            EXPECT_EQ(read_file(dest / name / "f"), plain);
    }
    EXPECT_EQ(read_file(dest / "own/f"), plain);
    EXPECT_EQ(read_file(dest / "own/f.bak"), other);
    EXPECT_NE(r.out.find(printed("** Copied file <src/own/f.bak> to <dest/own/f.bak>\n")), std::string::npos);
    // The hard link's other name is a file like any other.
    EXPECT_TRUE(r.out.ends_with(printed("4 restored, 2 copied, 0 already there, 0 not copied, 4 failed\n"))) << r.out;
}

// What a second run finds under a name in DEST: the complete file is kept
// (compared with --verify), a beginning is finished, anything else is a
// failed entry and stays as it is.
TEST_F(Into, SecondRunKeepsFinishesOrRefusesWhatIsThere)
{
    const Bytes plain = random_bytes(300000, 12);
    const Bytes copied = random_bytes(300000, 13);
    write_encrypted(src / "enc", plain);
    write_file(src / "copied", copied);
#ifdef _WIN32
    fs::last_write_time(src / "copied", fs::last_write_time(src / "copied") - std::chrono::hours(24 * 400));
#else
    set_times(src / "copied", 1500000000, 1500000000);
#endif
    const RunResult first = tree({"--into", "dest", "src"});
    ASSERT_EQ(first.status, 0) << first.err;

    struct State {
        const char* what;
        std::function<void(const fs::path&, const Bytes&)> make;
        const char* outcome; // "already there", "finished", "taken", "differs"
    };
    const State states[] = {
        {"complete", [](const fs::path&, const Bytes&) {}, "already there"},
        {"a beginning",
         [](const fs::path& p, const Bytes& b) {
             fs::resize_file(p, 70001);
             (void)b;
         },
         "finished"},
        {"empty", [](const fs::path& p, const Bytes&) { fs::resize_file(p, 0); }, "finished"},
        {"no beginning of it",
         [](const fs::path& p, const Bytes& b) {
             Bytes changed(b.begin(), b.begin() + 1000);
             changed[10] ^= 1;
             write_file(p, changed);
         },
         "taken"},
        {"longer",
         [](const fs::path& p, const Bytes& b) {
             Bytes more = b;
             more.push_back(0);
             write_file(p, more);
         },
         "taken"},
#ifndef _WIN32 // Wine makes no link of its own, and Windows no FIFO
        {"a link",
         [](const fs::path& p, const Bytes&) {
             fs::remove(p);
             fs::create_symlink("elsewhere", p);
         },
         "taken"},
#endif
        {"a folder",
         [](const fs::path& p, const Bytes&) {
             fs::remove(p);
             fs::create_directory(p);
         },
         "taken"},
#ifndef _WIN32
        {"a FIFO",
         [](const fs::path& p, const Bytes&) {
             fs::remove(p);
             mkfifo(p.c_str(), 0600);
         },
         "taken"},
#endif
        {"a hard link", [](const fs::path& p, const Bytes&) { fs::create_hard_link(p, p.string() + "-too"); }, "taken"},
        {"the same size, changed (--verify)",
         [](const fs::path& p, const Bytes& b) {
             Bytes changed = b;
             changed[200000] ^= 1;
             write_file(p, changed);
         },
         "differs"},
    };
    for (const State& state : states) {
        for (const char* name : {"enc", "copied"}) {
            SCOPED_TRACE(std::string(state.what) + ", " + name);
            const Bytes& expected = std::string(name) == "enc" ? plain : copied;
            const fs::path there = dest / name;
            fs::remove_all(dest);
            ASSERT_EQ(tree({"--into", "dest", "src"}).status, 0);
            state.make(there, expected);
            const Seen before = seen(there);
            const RunResult r = tree({"--verify", "--into", "dest", "src"});
            const std::string outcome = state.outcome;
            const std::string in_dest = "dest/" + std::string(name);
            const std::string source = std::string(name) == "enc" ? "src/enc" : "src/copied";
            if (outcome == "already there" || outcome == "finished") {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(read_file(there), expected);
                if (outcome == "already there")
                    EXPECT_NE(r.out.find(printed("** File <" + in_dest + "> already there\n")), std::string::npos)
                        << r.out;
                else
                    EXPECT_NE(r.out.find(printed(std::string(name) == "enc"
                                                     ? "** Restored file <src/enc> into <dest/enc>\n"
                                                     : "** Copied file <src/copied> to <dest/copied>\n")),
                              std::string::npos)
                        << r.out;
                if (std::string(name) == "copied") {
                    EXPECT_EQ(fs::last_write_time(there), fs::last_write_time(src / "copied"));
                }
            } else {
                EXPECT_EQ(r.status, 1);
                const std::string line =
                    outcome == "taken"
                        ? joined({"** Error finishing file <", in_dest, ">: it is not the beginning of what <", source,
                                  "> gives; move it away and run again\n"})
                        : joined(
                              {"** Error verifying file <", in_dest, ">: it differs from what <", source, "> gives\n"});
                EXPECT_NE(r.err.find(printed(line)), std::string::npos) << r.err;
                EXPECT_TRUE(seen(there) == before) << "what was there was changed";
            }
        }
    }
}

#ifndef _WIN32
// A run killed in the middle of a file it deciphers, and one killed as it
// copies: the next run finishes both, and DEST is the whole copy.
TEST_F(Into, KilledRunIsFinishedByTheNextRun)
{
    REQUIRE_FACILITY(missing_strace());
    ASSERT_NO_FATAL_FAILURE(make_mixed_tree(src));
    const Snapshot source = snapshot_tree(src);
    const struct {
        const char* what;
        const char* path; // in DEST
        const char* inject;
    } kills[] = {
        {"while deciphering", "docs/big.bin", "write:signal=KILL:when=5"},
        {"while copying", "photos/large.raw", "copy_file_range:signal=KILL:when=1"},
    };
    for (const auto& kill : kills) {
        SCOPED_TRACE(kill.what);
        const std::string call = std::string(kill.inject).substr(0, std::string(kill.inject).find(':'));
        const RunResult killed = run(strace_program, {"-f", "-qq", "-o", "/dev/null", "-P", (dest / kill.path).string(),
                                                      "-e", "trace=" + call, "-e", "inject=" + std::string(kill.inject),
                                                      tree_program, "-j", "1", "--into", dest.string(), src.string()});
        EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        if (kill.path == std::string("photos/large.raw")) { // the run killed first is finished by this one
            EXPECT_EQ(read_file(dest / "docs/big.bin"), decipher(source.at("docs/big.bin").content));
        }
        ASSERT_TRUE(fs::exists(dest / kill.path));
        EXPECT_LT(fs::file_size(dest / kill.path), source.at(kill.path).content.size());
    }
    const RunResult last = tree({"--into", "dest", "src"});
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_NE(last.out.find("** Copied file <src/photos/large.raw> to <dest/photos/large.raw>\n"), std::string::npos)
        << last.out;
    expect_copy_of(source, dest);
    EXPECT_EQ(differences(snapshot_tree(src), source, true), "");
}

// An interrupt: while DIR is listed, nothing is made; later, the file under
// way is finished, no new one is started, and the folders made so far get
// their own permissions and times before the run ends (those not made yet
// are left to the next run, which finishes the copy).
TEST_F(Into, AnInterruptedRunGivesTheFoldersItMadeTheirOwn)
{
    REQUIRE_FACILITY(missing_strace());
    fs::create_directories(src / "a/b");
    fs::create_directories(src / "c");
    for (const char* name : {"a/1", "a/2", "a/b/3", "c/4"})
        write_encrypted(src / name, random_bytes(9000, 60));
    fs::permissions(src / "a", fs::perms(0751));
    fs::permissions(src / "a/b", fs::perms(0700));
    fs::permissions(src, fs::perms(0750));
    long long t = 1500000000;
    for (const char* name : {"a/b", "a", "c", ""}) {
        ASSERT_NO_FATAL_FAILURE(set_times(src / name, t, t + 1000));
        t += 86400;
    }
    const Snapshot source = snapshot_tree(src);
    // strace holds a call, and once the test sees it held, the interrupt
    // goes to the run itself (which is in the foreground: one in the
    // background would ignore it).
    const auto interrupted = [&](const std::string& held, const std::string& seen) {
        const std::string script = "(tries=0\n"
                                   " until " +
                                   seen +
                                   " && [ -s strace.pid ]; do\n"
                                   "   sleep 0.01; tries=$((tries + 1)); [ $tries -lt 1000 ] || break\n"
                                   " done\n"
                                   " sleep 0.3\n"
                                   " strace=$(cat strace.pid)\n"
                                   " kill -INT $(cat /proc/$strace/task/$strace/children)) &\n"
                                   "sh -c 'echo $$ >strace.pid && exec \"$STRACE\" -f -qq -o trace " +
                                   held +
                                   " \"$TREE\" -j 1 --into dest src' >out 2>err\n"
                                   "status=$?\n"
                                   "wait\n"
                                   "exit $status\n";
        RunOptions options;
        options.cwd = dir.path();
        options.environment = {"STRACE=" + strace_program, "TREE=" + tree_program};
        RunResult r = run("/bin/sh", {"-c", script}, options);
        r.out = text_of(read_file(dir / "out"));
        r.err = text_of(read_file(dir / "err"));
        return r;
    };

    // While DIR is listed, before anything is made: DEST is not made.
    const RunResult listing =
        interrupted("-P \"$PWD/src/a\" -e trace=getdents64 -e inject=getdents64:delay_enter=1500000:when=1",
                    "grep -q getdents64 trace");
    EXPECT_EQ(listing.status, 130) << listing.err;
    EXPECT_TRUE(listing.out.ends_with("0 restored, 0 copied, 0 already there, 0 not copied, 0 failed, 2 not started\n"))
        << listing.out;
    EXPECT_FALSE(fs::exists(dest));

    // While the second file is written.
    const RunResult r = interrupted("-P \"$PWD/dest/a/2\" -e trace=write -e inject=write:delay_enter=1500000:when=1",
                                    "[ -e dest/a/2 ]");
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_TRUE(r.out.ends_with("2 restored, 0 copied, 0 already there, 0 not copied, 0 failed, 2 not started\n"))
        << r.out;
    EXPECT_EQ(read_file(dest / "a/2"), decipher(source.at("a/2").content));
    EXPECT_FALSE(fs::exists(dest / "a/b"));
    EXPECT_FALSE(fs::exists(dest / "c"));
    const Snapshot made = snapshot_tree(dest);
    for (const char* name : {"", "a"}) {
        SCOPED_TRACE(*name == 0 ? "the top" : name);
        EXPECT_EQ(made.at(name).mode & 07777, source.at(name).mode & 0777 & ~mask);
        EXPECT_EQ(made.at(name).modified, source.at(name).modified);
    }

    const RunResult again = tree({"--into", dest.string(), src.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    expect_copy_of(source, dest);
}

// A file that someone else put in DEST under a name of the copy, between
// two runs, in a folder of DEST that is theirs: the second run never writes
// into it (it would read what root read for them), and fails the entry.
TEST_F(Into, AFilePutInDestByAnotherUserIsNeverWrittenInto)
{
    REQUIRE_FACILITY(missing_root());
    REQUIRE_FACILITY(missing_setpriv());
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directory(src / "home");
    const Bytes secret = to_bytes("root's secret in the user's folder\n");
    write_file(src / "home/secret", secret);
    fs::permissions(src / "home/secret", fs::perms(0600));
    ASSERT_EQ(chown((src / "home").c_str(), user_id, user_id), 0);
    ASSERT_EQ(tree({"--into", "dest", "src"}).status, 0);
    // As a run that failed for the file, or was stopped before it, leaves it.
    fs::remove(dest / "home/secret");
    const RunResult planted = run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
                                                       "-c", "umask 0 && : > \"$0\"/home/secret", dest.string()});
    ASSERT_EQ(planted.status, 0) << planted.err;

    const RunResult r = tree({"--into", "dest", "src"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("** Error finishing file <dest/home/secret>: it is not the beginning of what "
                         "<src/home/secret> gives; move it away and run again\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(fs::file_size(dest / "home/secret"), 0u) << "root's file was written into the user's";
}

// A DEST too small for the copy is refused before anything is written; with
// --force the run goes on and the files that do not fit fail, never filling
// the filesystem; once it has grown a second run finishes the copy.
TEST_F(Into, DestTooSmallIsRefusedAndOneThatFillsUpIsFinishedOnceItGrows)
{
    REQUIRE_FACILITY(missing_root());
    REQUIRE_FACILITY(enter_private_mount_namespace());
    for (unsigned i = 0; i < 8; ++i)
        write_encrypted(src / ("f" + std::to_string(i)), random_bytes(400000 + std::size_t{i}, 20 + i));
    const Snapshot source = snapshot_tree(src);
    const fs::path small = dir / "small";
    ASSERT_TRUE(mount_tmpfs(small, "size=2m"));

    const RunResult refused = tree({"--into", "small/dest", "src"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("kestrelfix-tree: <small/dest> has 2.1 MB free, the copy needs 3.2 MB ("))
        << refused.err;
    EXPECT_TRUE(refused.err.ends_with(" free); --force goes on anyway\n")) << refused.err;
    EXPECT_FALSE(fs::exists(small / "dest"));

    const RunResult forced = tree({"--force", "--into", "small/dest", "src"});
    EXPECT_EQ(forced.status, 1);
    struct statvfs fs_after {};
    ASSERT_EQ(statvfs(small.c_str(), &fs_after), 0);
    EXPECT_GT(fs_after.f_bavail, 0u) << "the run filled the filesystem";
    const std::string creating = "** Error creating file <small/dest/f";
    EXPECT_NE(forced.err.find(creating), std::string::npos) << forced.err;

    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0) << std::strerror(errno);
    const RunResult second = tree({"--into", "small/dest", "src"});
    EXPECT_EQ(second.status, 0) << second.err;
    expect_copy_of(source, small / "dest");
}

// Names with a newline, a tab, a terminal escape and a backslash, in DIR, in
// DEST's own name and in every entry: each line shows them escaped, so that
// one entry is one line and no name acts on a terminal; the report keeps
// them as they are.
TEST_F(Into, NamesAreShownEscapedAndReportedAsTheyAre)
{
    const std::string odd = "a\nb\tc\x1b[31md\\e";
    const std::string escaped = "a\\nb\\tc\\x1b[31md\\\\e";
    const std::string source = "s" + odd;
    const std::string copy = "d" + odd;
    const std::string s = "s" + escaped;
    const std::string d = "d" + escaped;
    const Bytes plain = random_bytes(5000, 40);
    fs::create_directories(dir / source / odd);
    write_encrypted(dir / source / odd / odd, plain);
    write_file(dir / source / (odd + "-plain"), plain);
    fs::create_symlink("target", dir / source / (odd + "-link"));
    ASSERT_EQ(mkfifo((dir / source / (odd + "-fifo")).c_str(), 0644), 0);
    write_encrypted(dir / source / (odd + "-pair.bak"), plain);
    write_file(dir / source / (odd + "-pair"), random_bytes(100, 41));

    // Standard output is a log: it holds the error lines too.
    const RunResult r = tree({"--report", "report.csv", "--into", copy, source});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, joined({"** Restored file <",
                             s,
                             "/",
                             escaped,
                             "/",
                             escaped,
                             "> into <",
                             d,
                             "/",
                             escaped,
                             "/",
                             escaped,
                             ">\n** Not copied <",
                             s,
                             "/",
                             escaped,
                             "-fifo>: a FIFO\n** Copied link <",
                             s,
                             "/",
                             escaped,
                             "-link> to <",
                             d,
                             "/",
                             escaped,
                             "-link>\n** Error resuming file <",
                             s,
                             "/",
                             escaped,
                             "-pair>: it is not what its backup <",
                             s,
                             "/",
                             escaped,
                             "-pair.bak> restores to; decide which to keep\n** Copied file <",
                             s,
                             "/",
                             escaped,
                             "-plain> to <",
                             d,
                             "/",
                             escaped,
                             "-plain>\n1 restored, 2 copied, 0 already there, 1 not copied, 1 failed\n"}));
    EXPECT_EQ(r.err, joined({"** Error resuming file <", s, "/", escaped, "-pair>: it is not what its backup <", s, "/",
                             escaped, "-pair.bak> restores to; decide which to keep\n"}));
    EXPECT_EQ(read_file(dir / copy / odd / odd), plain);
    const std::string report = text_of(read_file(dir / "report.csv"));
    EXPECT_NE(report.find(joined({"\"", source, "/", odd, "/", odd, "\",restored,5000,,\r\n"})), std::string::npos)
        << report;
    EXPECT_NE(report.find(joined({"\"", source, "/", odd, "-pair\",failed,0,\"** Error resuming file <", source, "/",
                                  odd, "-pair>: it is not what its backup <", source, "/", odd,
                                  "-pair.bak> restores to; decide which to keep\","})),
              std::string::npos)
        << report;

    // A second run that finds a file of DEST changed, and the refusals,
    // which name DEST and DIR.
    Bytes changed = plain;
    changed[100] ^= 1;
    write_file(dir / copy / (odd + "-plain"), changed);
    const RunResult again = tree({"--verify", "--into", copy, source});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find(joined({"** Error verifying file <", d, "/", escaped, "-plain>: it differs from what <", s,
                                     "/", escaped, "-plain> gives\n"})),
              std::string::npos)
        << again.err;
    // A folder of DEST that cannot be made: a file is under its name.
    fs::remove_all(dir / copy / odd);
    write_file(dir / copy / odd, plain);
    const RunResult blocked = tree({"--into", copy, source});
    EXPECT_EQ(blocked.status, 1);
    const std::string folder_line = joined({"kestrelfix-tree: cannot make folder <", d, "/", escaped, "> ("});
    const std::size_t at = blocked.err.find(folder_line);
    ASSERT_NE(at, std::string::npos) << blocked.err;
    EXPECT_NE(blocked.err.find(joined({"): <", s, "/", escaped, "/", escaped, "> not copied\n"}), at),
              std::string::npos)
        << blocked.err;
    fs::create_directory(dir / ("x" + odd));
    write_file(dir / ("x" + odd) / "mine", plain);
    const struct {
        std::string dest;
        std::string line;
    } refusals[] = {
        {"x" + odd, joined({"kestrelfix-tree: <x", escaped, "> is neither empty nor an earlier --into run's copy\n"})},
        {source + "/" + odd + "/new", joined({"kestrelfix-tree: <", s, "/", escaped, "/new> is inside <", s,
                                              ">: give a DEST outside DIR, and DIR outside DEST\n"})},
    };
    for (const auto& refusal : refusals) {
        const RunResult refused = tree({"--into", refusal.dest, source});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err, refusal.line);
    }
}

#endif

// What a stopped run in place left beside a pair (the unfinished file of a
// resume, in the long form and in the short one of a long name) is no file
// of the user's: it is named and not copied, and the pair gives DEST the
// file.  A file under such a name that is no beginning of the backup's
// content is a file like any other.
TEST_F(Into, LeftoversOfARunInPlaceAreNotCopied)
{
    const Bytes plain = random_bytes(20000, 50);
    const std::string long_name(240, 'x');
    const struct {
        const char* what;
        std::string file;
        std::string leftover;
        Bytes content;
        bool copied;
    } cases[] = {
        {"the unfinished file of a resume", "f", ".f.kestrelfix-0123456789", Bytes(plain.begin(), plain.begin() + 3000),
         false},
        {"its short form, beside a long name", long_name, ".kestrelfix-0123456789",
         Bytes(plain.begin(), plain.begin() + 3000), false},
        {"a file of that name that is no beginning", "f", ".f.kestrelfix-0123456789", random_bytes(3000, 51), true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const fs::path folder = src / std::to_string(i);
        fs::create_directory(folder);
        write_encrypted(folder / (cases[i].file + ".bak"), plain);
        write_file(folder / cases[i].file, Bytes(plain.begin(), plain.begin() + 4097));
        write_file(folder / cases[i].leftover, cases[i].content);
    }
    const RunResult r = tree({"--report", "report.csv", "--into", "dest", "src"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string report = text_of(read_file(dir / "report.csv"));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string folder = "src/" + std::to_string(i) + "/";
        const std::string copy = "dest/" + std::to_string(i) + "/";
        EXPECT_EQ(read_file(dir / copy / cases[i].file), plain);
        EXPECT_FALSE(fs::exists(dir / copy / (cases[i].file + ".bak")));
        if (cases[i].copied) {
            EXPECT_EQ(read_file(dir / copy / cases[i].leftover), cases[i].content);
            EXPECT_NE(r.out.find(printed(joined(
                          {"** Copied file <", folder, cases[i].leftover, "> to <", copy, cases[i].leftover, ">\n"}))),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_FALSE(fs::exists(dir / copy / cases[i].leftover));
            EXPECT_NE(r.out.find(
                          printed(joined({"** Not copied <", folder, cases[i].leftover, ">: an unfinished restore of <",
                                          folder, cases[i].file, "> that a stopped run left\n"}))),
                      std::string::npos)
                << r.out;
            EXPECT_NE(report.find(native(folder + cases[i].leftover) + ",not copied,0,,"), std::string::npos) << report;
        }
    }
    EXPECT_TRUE(r.out.ends_with(printed("3 restored, 1 copied, 0 already there, 2 not copied, 0 failed\n"))) << r.out;
}

#ifndef _WIN32
// The run's own log and report are never taken for files: a log that a
// redirection made in DIR is named and not copied, a report inside DIR is
// refused (DIR is only read), a log in an empty DEST leaves DEST empty for
// the run, and a log put over a file's name in DEST is never written into
// as that file.
TEST_F(Into, TheRunsOwnLogAndReportAreNeverFiles)
{
    const Bytes notes = random_bytes(30000, 52);
    write_file(src / "notes.txt", notes);
    write_encrypted(src / "enc", notes);
    const auto logged = [&](const std::string& log, const std::vector<std::string>& args) {
        std::string command = "\"$TREE\"";
        for (const std::string& arg : args)
            command += " '" + arg + "'";
        RunOptions options;
        options.cwd = dir.path();
        options.environment = {"TREE=" + tree_program};
        return run("/bin/sh", {"-c", command + " >" + log}, options);
    };
    const std::string taken =
        "** Error finishing file <dest/notes.txt>: it is not the beginning of what <src/notes.txt> gives; move it "
        "away and run again\n";
    const struct {
        const char* what;
        bool dest_made; // DEST is there, empty, before the run
        bool dest_copy; // DEST holds an earlier run's copy
        const char* log;
        int status;
        const char* line; // in the log
    } cases[] = {
        {"a log in DIR", false, false, "src/restore.log", 0,
         "** Not copied <src/restore.log>: this run's own report or log\n"},
        {"a log in an empty DEST", true, false, "dest/restore.log", 0,
         "1 restored, 1 copied, 0 already there, 0 not copied, 0 failed\n"},
        {"a log over a file's name in an empty DEST", true, false, "dest/notes.txt", 1, taken.c_str()},
        {"a log over a file's name in an earlier run's copy", false, true, "dest/notes.txt", 1, taken.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest);
        fs::remove(src / "restore.log");
        if (c.dest_made)
            fs::create_directory(dest);
        if (c.dest_copy) {
            ASSERT_EQ(tree({"--into", "dest", "src"}).status, 0);
        }
        const RunResult r = logged(c.log, {"--into", "dest", "src"});
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string log = text_of(read_file(dir / c.log));
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(read_file(dest / "enc"), notes);
        if (c.status == 0) {
            EXPECT_EQ(read_file(dest / "notes.txt"), notes);
        }
        EXPECT_EQ(log.find(text_of(notes)), std::string::npos) << "the log was written into as a file";
        if (std::string(c.log) == "src/restore.log") {
            EXPECT_FALSE(fs::exists(dest / "restore.log"));
        }
    }

    const RunResult refused = tree({"--report", "src/report.csv", "--into", "elsewhere", "src"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "kestrelfix-tree: report <src/report.csv> is inside <src>, which --into only reads; give a "
                           "report outside it\n");
    EXPECT_FALSE(fs::exists(src / "report.csv"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// A folder that DIR holds twice (a bind mount of one of its folders inside
// it) is copied once: the second is named, counted as not entered, and
// nothing of it is made in DEST.
TEST_F(Into, AFolderReachedTwiceIsCopiedOnce)
{
    REQUIRE_FACILITY(missing_root());
    REQUIRE_FACILITY(enter_private_mount_namespace());
    fs::create_directories(src / "T/sub");
    fs::create_directories(src / "again");
    const Bytes b = random_bytes(3000, 53);
    write_encrypted(src / "T/sub/b", b);
    ASSERT_EQ(mount((src / "T/sub").c_str(), (src / "again").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    mounts.push_back(src / "again");
    const RunResult r = tree({"--report", "report.csv", "--into", "dest", "src"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "kestrelfix-tree: <src/again> is <src/T/sub> again (a bind mount): not entered\n");
    EXPECT_TRUE(r.out.ends_with("1 restored, 0 copied, 0 already there, 0 not copied, 0 failed, 1 not entered\n"))
        << r.out;
    EXPECT_EQ(read_file(dest / "T/sub/b"), b);
    EXPECT_FALSE(fs::exists(dest / "again"));
    EXPECT_NE(text_of(read_file(dir / "report.csv")).find("src/again,not entered,0,,"), std::string::npos);
}
#endif

// Neither DEST inside DIR nor DIR inside DEST: refused, nothing made.
TEST_F(Into, DestInsideTheSourceOrTheSourceInsideDestIsRefused)
{
    fs::create_directories(src / "sub");
    write_file(src / "sub/file", to_bytes("x"));
    // (Wine makes no symbolic link: its rows are left out there.)
    std::error_code no_link;
    fs::create_directory_symlink("src", dir / "link", no_link);
    const bool link = fs::is_symlink(fs::symlink_status(dir / "link"));
    fs::create_directories(dir / "outer/inner");
    const struct {
        const char* dest;
        const char* source;
        const char* line;
    } cases[] = {
        {"src/sub", "src",
         "kestrelfix-tree: <src/sub> is inside <src>: give a DEST outside DIR, and DIR outside DEST\n"},
        {"src/new", "src",
         "kestrelfix-tree: <src/new> is inside <src>: give a DEST outside DIR, and DIR outside DEST\n"},
        {"src", "src", "kestrelfix-tree: <src> is inside <src>: give a DEST outside DIR, and DIR outside DEST\n"},
        {"link/new", "src",
         "kestrelfix-tree: <link/new> is inside <src>: give a DEST outside DIR, and DIR outside DEST\n"},
        {"outer", "outer/inner",
         "kestrelfix-tree: <outer/inner> is inside <outer>: give a DEST outside DIR, and DIR outside DEST\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        if (!link && std::string_view(c.dest).starts_with("link"))
            continue;
        const RunResult r = tree({"--into", c.dest, c.source});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, console(c.line));
    }
    EXPECT_FALSE(fs::exists(src / "new"));
    EXPECT_EQ(list_dir(src), (std::vector<std::string>{"sub"}));
    EXPECT_EQ(list_dir(dir / "outer"), (std::vector<std::string>{"inner"}));
}

// Command lines that --into cannot run: nothing is touched.
TEST_F(Into, CommandLinesThatCannotRunAreRefused)
{
    fs::create_directory(dir / "full");
    write_file(dir / "full/mine", to_bytes("someone's file"));
    write_file(dir / ("full/" + mark_name), to_bytes("not the mark"));
    write_file(dir / "afile", to_bytes("x"));
    std::error_code no_link;
    fs::create_directory_symlink("full", dir / "alink", no_link);
    const bool link = fs::is_symlink(fs::symlink_status(dir / "alink"));
    fs::create_directory(dir / "other");
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"--into", "dest", "src", "other"}, "kestrelfix-tree: --into takes one folder DIR\n"},
        {{"--force", "src"}, "kestrelfix-tree: --force goes with --into DEST\n"},
        {{"--into", "full", "src"}, "kestrelfix-tree: <full> is neither empty nor an earlier --into run's copy\n"},
        {{"--into", "afile", "src"}, "kestrelfix-tree: <afile> is not a folder\n"},
        {{"--into", "alink", "src"},
         "kestrelfix-tree: <alink> is a symbolic link; links are not followed, give the folder itself\n"},
        {{"--into"},
         "usage: kestrelfix-tree [-j N] [-n] [-q] [-x] [--verify] [--report FILE] [--into DEST [--force]] [--] "
         "DIR...\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        if (!link && c.args.size() > 1 && c.args[1] == "alink")
            continue;
        const RunResult r = tree(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, console(c.line));
    }
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(list_dir(dir / "full"), (std::vector<std::string>{mark_name, "mine"}));
}

#ifdef _WIN32
// Every file and folder in DEST gets the security descriptor of what it is
// copied from (its DACL, as Wine keeps it: in the Unix permission bits),
// the folders once their content is there, and each file the read-only and
// hidden attributes; none gets what its folder in DEST passes on.
TEST_F(Into, FilesAndFoldersGetTheDaclsAndAttributesOfWhatTheyAreCopiedFrom)
{
    const std::string owner_only = "D:P(A;OICI;FA;;;" + user_sid() + ")";
    const std::string everyone_reads = "D:P(A;OICI;FA;;;" + user_sid() + ")(A;OICI;FR;;;WD)";
    const Bytes plain = random_bytes(70000, 40);
    fs::create_directories(src / "private/deeper");
    fs::create_directories(src / "shared");
    write_encrypted(src / "private/secret.docx", plain);
    write_file(src / "private/deeper/notes.txt", to_bytes("only mine\n"));
    write_file(src / "shared/open.txt", to_bytes("anyone may read this\n"));
    write_file(src / "shared/kept.txt", to_bytes("read-only and hidden\n"));
    for (const char* name : {"private/secret.docx", "private/deeper/notes.txt", "private/deeper", "private"})
        ASSERT_TRUE(set_dacl(src / name, owner_only)) << name;
    for (const char* name : {"shared/open.txt", "shared/kept.txt", "shared"})
        ASSERT_TRUE(set_dacl(src / name, everyone_reads)) << name;
    const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    ASSERT_NE(SetFileAttributesW((src / "shared/kept.txt").c_str(), kept), 0);
    // What DEST's own folder passes on to what is made in it.
    ASSERT_TRUE(set_dacl(src, everyone_reads));
    fs::create_directory(dir / "inherited");
    write_file(dir / "inherited/file", to_bytes("x"));
    ASSERT_NE(dacl_of(src / "private"), dacl_of(dir / "inherited")) << "Wine tells these DACLs apart no more";
    ASSERT_NE(dacl_of(src / "private/secret.docx"), dacl_of(dir / "inherited/file"));

    const RunResult r = tree({"--into", "dest", "src"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(console("1 restored, 3 copied, 0 already there, 0 not copied, 0 failed\n"))) << r.out;
    EXPECT_EQ(read_file(dest / "private/secret.docx"), plain);
    for (const char* name : {"", "private", "private/deeper", "private/secret.docx", "private/deeper/notes.txt",
                             "shared", "shared/open.txt", "shared/kept.txt"}) {
        SCOPED_TRACE(*name != 0 ? name : "the top");
        const fs::path from = *name != 0 ? src / name : src;
        const fs::path to = *name != 0 ? dest / name : dest;
        EXPECT_EQ(dacl_of(to), dacl_of(from));
    }
    EXPECT_EQ(GetFileAttributesW((dest / "shared/kept.txt").c_str()) & kept, kept);
    EXPECT_EQ(GetFileAttributesW((dest / "shared/open.txt").c_str()) & kept, 0u);
    // The test's files go with its folder.
    for (const fs::path& path : {src / "shared/kept.txt", dest / "shared/kept.txt"})
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Makes the empty folder at path a junction to target (a full path), as
// mklink /J does; false where the system makes none.
bool make_junction(const fs::path& path, const fs::path& target)
{
    const std::wstring substitute = L"\\??\\" + target.wstring();
    const std::wstring print = target.wstring();
    const std::size_t substitute_bytes = substitute.size() * sizeof(wchar_t);
    const std::size_t print_bytes = print.size() * sizeof(wchar_t);
    // REPARSE_DATA_BUFFER's mount point form: tag, length, reserved, then
    // the two names' offsets and lengths, then both names with their zeros.
    std::vector<unsigned char> data(16 + substitute_bytes + 2 + print_bytes + 2, 0);
    const auto put = [&](std::size_t at, std::uint32_t value, std::size_t bytes) {
        std::memcpy(data.data() + at, &value, bytes);
    };
    put(0, IO_REPARSE_TAG_MOUNT_POINT, 4);
    put(4, static_cast<std::uint32_t>(data.size() - 8), 2);
    put(8, 0, 2);
    put(10, static_cast<std::uint32_t>(substitute_bytes), 2);
    put(12, static_cast<std::uint32_t>(substitute_bytes + 2), 2);
    put(14, static_cast<std::uint32_t>(print_bytes), 2);
    std::memcpy(data.data() + 16, substitute.data(), substitute_bytes);
    std::memcpy(data.data() + 16 + substitute_bytes + 2, print.data(), print_bytes);
    fs::create_directory(path);
    const HANDLE folder = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return false;
    DWORD returned = 0;
    const bool made = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()),
                                      nullptr, 0, &returned, nullptr) != 0;
    CloseHandle(folder);
    return made;
}

// A junction in DIR is named and not copied, neither as a folder nor as
// what it leads to, and counted as not copied; so in a dry run.
TEST_F(Into, JunctionsAreNotCopied)
{
    fs::create_directory(dir / "elsewhere");
    write_file(dir / "elsewhere/file", to_bytes("not in DIR"));
    write_file(src / "kept", to_bytes("in DIR"));
    if (!make_junction(src / "junction", dir / "elsewhere"))
        GTEST_SKIP() << "no junction can be made here (FSCTL_SET_REPARSE_POINT fails, as under Wine 8, which makes "
                        "no reparse point): run this test on Windows";
    const std::string line = printed("** Not copied <src/junction>: a junction\n");
    const RunResult planned = tree({"-n", "--into", "dest", "src"});
    EXPECT_EQ(planned.status, 0) << planned.err;
    EXPECT_NE(planned.out.find(line), std::string::npos) << planned.out;
    const RunResult r = tree({"--into", "dest", "src"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with(console("0 restored, 1 copied, 0 already there, 1 not copied, 0 failed\n"))) << r.out;
    EXPECT_EQ(list_dir(dest), (std::vector<std::string>{mark_name, "kept"}));
    RemoveDirectoryW((src / "junction").c_str()); // the junction, not what it leads to
}

TEST_F(Into, FaultsMadeWithPosixToolsAreNotMadeOnWindows)
{
    GTEST_SKIP() << "not on Windows: a source mounted read-only and access times kept (a bind mount, O_NOATIME), "
                    "a kill in the middle of a file (strace), a DEST that fills up (a tmpfs of its own), a user who "
                    "swaps names beside DEST (setpriv, strace), FIFOs, permission bits and owners; and not under "
                    "Wine 8: symbolic links (it reports a link made but makes none), nor a link that the process may "
                    "not make (that takes a second user)";
}
#endif

#ifndef _WIN32
// A DEST inside DIR reached through a bind mount of one of DIR's folders
// elsewhere (the folders above DEST do not show DIR): refused once the
// listing shows it, and nothing is written in DIR.
TEST_F(Into, DestInsideTheSourceThroughABindMountIsRefused)
{
    REQUIRE_FACILITY(missing_root());
    REQUIRE_FACILITY(enter_private_mount_namespace());
    fs::create_directories(src / "sub");
    write_file(src / "file", to_bytes("x"));
    fs::create_directory(dir / "bound");
    ASSERT_EQ(mount((src / "sub").c_str(), (dir / "bound").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    mounts.push_back(dir / "bound");
    for (const char* copy : {"bound", "bound/new"}) {
        SCOPED_TRACE(copy);
        const RunResult r = tree({"--into", copy, "src"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, joined({"kestrelfix-tree: <", copy,
                                 "> is inside <src>: give a DEST outside DIR, and DIR outside DEST\n"}));
        EXPECT_EQ(list_dir(src / "sub"), std::vector<std::string>{});
    }
}

// A dry run says what would be made and makes nothing, not even DEST.
TEST_F(Into, DryRunMakesNothing)
{
    ASSERT_NO_FATAL_FAILURE(make_mixed_tree(src));
    const Snapshot before = snapshot_tree(src);
    const RunResult r = tree({"-n", "--into", "dest", "src"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("** Would restore file <src/docs/big.bin> into <dest/docs/big.bin>\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("** Would copy link <src/dangling> to <dest/dangling>\n"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("3 would restore, 7 would copy, 0 already there, 1 not copied, 0 failed\n")) << r.out;
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(differences(snapshot_tree(src), before), "");
}

// The user who owns DEST's parent swaps DEST for a link to root's folder,
// or for a folder of their own, while root's run makes DEST, and while it
// writes in it: nothing is written outside, and root's secret stays root's.
TEST_F(Into, NamesSwappedBesideDestLeadNoWriteOutside)
{
    REQUIRE_FACILITY(missing_root());
    REQUIRE_FACILITY(missing_setpriv());
    REQUIRE_FACILITY(missing_strace());
    const fs::path parent = dir / "parent";
    const fs::path outside = dir / "outside";
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directories(parent);
    fs::create_directories(outside);
    ASSERT_EQ(chown(parent.c_str(), user_id, user_id), 0);
    const Bytes secret_plain = to_bytes("root's secret, never for the user\n");
    write_encrypted(src / "secret", secret_plain);
    fs::permissions(src / "secret", fs::perms(0600));
    write_file(src / "plain", random_bytes(100000, 30));
    fs::create_directory(src / "sub");
    write_file(src / "sub/more", random_bytes(1000, 31));
    write_file(outside / "kept", to_bytes("root's own file\n"));

    const struct {
        const char* what;
        const char* call;
        const char* when;
        const char* user_command;
        int status;
    } attacks[] = {
        // Held before DEST is opened after it was made.
        {"DEST swapped for a link before it is opened", "openat", "1", "mv dest mine && ln -s ../outside dest", 2},
        {"DEST swapped for the user's folder before it is opened", "openat", "1", "mv dest mine && mkdir dest", 2},
        // Held as the first file is looked for in DEST.
        {"DEST swapped for a link during the run", "openat", "3", "mv dest mine && ln -s ../outside dest", 0},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.what);
        for (const auto& entry : fs::directory_iterator(parent))
            fs::remove_all(entry.path());
        const std::string script =
            "\"$STRACE\" -f -qq -o /dev/null -P dest -P \"$PARENT/dest\" -P plain -e trace=" +
            std::string(attack.call) + " -e inject=" + attack.call + ":delay_enter=2000000:when=" + attack.when +
            " \"$TREE\" -j 1 --into parent/dest src >out 2>err &\n"
            "tool=$!\n"
            "tries=0\n"
            "until [ -d parent/dest ]; do sleep 0.01; tries=$((tries + 1)); [ $tries -lt 1000 ] || break; done\n"
            "sleep 0.3\n"
            "cd parent && \"$SETPRIV\" --reuid=65534 --regid=65534 --clear-groups /bin/sh -c \"$USER_COMMAND\"\n"
            "wait $tool\n";
        RunOptions options;
        options.cwd = dir.path();
        options.timeout_seconds = 60;
        options.environment = {"STRACE=" + strace_program, "SETPRIV=/usr/bin/setpriv", "TREE=" + tree_program,
                               "PARENT=" + parent.string(), "USER_COMMAND=" + std::string(attack.user_command)};
        const RunResult r = run("/bin/sh", {"-c", script}, options);
        EXPECT_EQ(r.err, "") << "the user's command failed";
        EXPECT_EQ(r.status, attack.status) << text_of(read_file(dir / "err"));
        EXPECT_EQ(list_dir(outside), std::vector<std::string>{"kept"});
        EXPECT_EQ(read_file(outside / "kept"), to_bytes("root's own file\n"));
        if (attack.status == 0) {
            // Everything went into the folder made, wherever its name went.
            EXPECT_EQ(read_file(parent / "mine/secret"), secret_plain);
            EXPECT_EQ(read_file(parent / "mine/sub/more"), read_file(src / "sub/more"));
            struct stat st {};
            ASSERT_EQ(stat((parent / "mine/secret").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 077, 0u);
        } else {
            EXPECT_FALSE(fs::exists(parent / "mine" / mark_name)) << "the run wrote in the swapped folder";
        }
        const RunResult peek =
            run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                     "cat \"$0\"/*/secret \"$0\"/*/*/secret", parent.string()});
        EXPECT_EQ(peek.out.find(text_of(secret_plain)), std::string::npos) << "the user read root's secret";
    }
}

#endif

} // namespace
