// kestrelfix-tree on real filesystems, each a small image of its own mounted
// in a mount namespace of the test alone: ext4 (the kernel's, on a loop
// device), exFAT (exfat-fuse, on a loop device) and FAT32 (fusefat, on the
// image).  Each case checks every byte against the originals and every
// summary line against what is on the disk: names of 240, 251 and 255 bytes,
// old modification times (a FAT rename stamps the file with the time of the
// rename), kills at chosen calls, a backup name of the user's own, a full
// disk that is then grown, and a folder reached again through a bind mount.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/cipher.hpp"
#include "support/facilities.hpp"
#include "support/files.hpp"
#include "support/messages.hpp"
#include "support/process.hpp"

namespace {

const std::string tree_program = built_program(KESTRELFIX_TREE);

enum class Kind { ext4, exfat, fat };

std::string name_of(Kind kind)
{
    switch (kind) {
    case Kind::ext4:
        return "ext4";
    case Kind::exfat:
        return "exfat";
    case Kind::fat:
        return "fat";
    }
    return {};
}

// What a kind of filesystem needs of the machine: "" when it is all there.
std::string missing_for(Kind kind)
{
    std::string missing = enter_private_mount_namespace();
    const auto need = [&](std::string more) {
        if (missing.empty())
            missing = std::move(more);
    };
    switch (kind) {
    case Kind::ext4:
        need(missing_program("/usr/sbin/mkfs.ext4", "e2fsprogs"));
        need(missing_program("/usr/sbin/resize2fs", "e2fsprogs"));
        need(missing_program("/usr/sbin/e2fsck", "e2fsprogs"));
        need(missing_program("/usr/sbin/losetup", "mount"));
        need(missing_loop_devices());
        break;
    case Kind::exfat:
        need(missing_program("/usr/sbin/mkfs.exfat", "exfatprogs"));
        need(missing_program("/usr/sbin/mount.exfat-fuse", "exfat-fuse"));
        need(missing_program("/usr/sbin/losetup", "mount"));
        need(missing_loop_devices());
        need(missing_fuse());
        break;
    case Kind::fat:
        need(missing_program("/usr/sbin/mkfs.vfat", "dosfstools"));
        need(missing_program("/usr/bin/fusefat", "fusefat"));
        need(missing_fuse());
        break;
    }
    return missing;
}

// A filesystem image mounted at mount_point, unmounted and its loop device
// let go when the object goes.
class Image {
public:
    Image(Kind kind, const fs::path& folder, int megabytes)
        : kind_(kind), image_(folder / "image"), mount_point_(folder / "mnt")
    {
        fs::create_directories(mount_point_);
        write_file(image_, {});
        fs::resize_file(image_, static_cast<std::uintmax_t>(megabytes) << 20);
        RunResult made;
        switch (kind) {
        case Kind::ext4:
            made = run("/usr/sbin/mkfs.ext4", {"-q", "-F", image_.string()});
            break;
        case Kind::exfat:
            made = run("/usr/sbin/mkfs.exfat", {image_.string()});
            break;
        case Kind::fat:
            // Clusters of 4 KiB, as on a FAT32 volume of any real size, not
            // the 512 bytes mkfs.vfat gives a small image.  fusefat refuses
            // (EPERM) to create a name whose entries it would put into a
            // hole of free entries that begins in the last two slots of a
            // cluster and runs over three clusters; with 16 entries a
            // cluster, the 20 entries of a name of 240 bytes do that whenever
            // the order the workers happen to take leaves such a hole, and
            // the file failed in about one run in seven.  A cluster of 128
            // entries holds every name in at most two.
            made = run("/usr/sbin/mkfs.vfat", {"-F", "32", "-s", "8", "-S", "512", image_.string()});
            break;
        }
        if (made.status != 0) {
            error_ = "mkfs: " + made.err;
            return;
        }
        if (kind != Kind::fat) {
            const RunResult loop = run("/usr/sbin/losetup", {"-f", "--show", image_.string()});
            if (loop.status != 0 || loop.out.empty()) {
                error_ = "losetup: " + loop.err;
                return;
            }
            loop_ = loop.out.substr(0, loop.out.find('\n'));
        }
        mount_now();
    }
    ~Image()
    {
        if (mounted_ && umount2(mount_point_.c_str(), 0) != 0)
            umount2(mount_point_.c_str(), MNT_DETACH);
        if (!loop_.empty())
            run("/usr/sbin/losetup", {"-d", loop_});
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // Why the image could not be made or mounted; "" when it is mounted.
    const std::string& error() const { return error_; }
    const fs::path& root() const { return mount_point_; }

    // Grows the image and its ext4 filesystem to megabytes, unmounted for
    // it (growing it mounted needs CAP_SYS_RESOURCE, which a container may
    // lack), and mounts it again.
    std::string grow(int megabytes)
    {
        if (umount2(mount_point_.c_str(), 0) != 0)
            return std::string("umount: ") + std::strerror(errno);
        mounted_ = false;
        fs::resize_file(image_, static_cast<std::uintmax_t>(megabytes) << 20);
        const RunResult refreshed = run("/usr/sbin/losetup", {"-c", loop_});
        if (refreshed.status != 0)
            return "losetup -c: " + refreshed.err;
        const RunResult checked = run("/usr/sbin/e2fsck", {"-f", "-y", loop_});
        if (checked.status > 1)
            return "e2fsck: " + checked.out + checked.err;
        const RunResult resized = run("/usr/sbin/resize2fs", {loop_});
        if (resized.status != 0)
            return "resize2fs: " + resized.err;
        mount_now();
        return error_;
    }

private:
    void mount_now()
    {
        RunResult mounted;
        switch (kind_) {
        case Kind::ext4:
            if (mount(loop_.c_str(), mount_point_.c_str(), "ext4", 0, nullptr) != 0) {
                error_ = std::string("mount ext4: ") + std::strerror(errno);
                return;
            }
            mounted_ = true;
            return;
        case Kind::exfat:
            mounted = run("/usr/sbin/mount.exfat-fuse", {loop_, mount_point_.string()});
            break;
        case Kind::fat:
            mounted = run("/usr/bin/fusefat", {"-o", "rw+", image_.string(), mount_point_.string()});
            break;
        }
        if (mounted.status != 0) {
            error_ = "mount: " + mounted.err;
            return;
        }
        mounted_ = true;
    }

    Kind kind_;
    fs::path image_;
    fs::path mount_point_;
    std::string loop_;
    std::string error_;
    bool mounted_ = false;
};

// An old modification time in whole even seconds, which every one of these
// filesystems keeps as it is given.
constexpr long long OLD_TIME = 1'000'000'000;

long long modified_ns(const fs::path& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

class Filesystem : public testing::TestWithParam<Kind> {
protected:
    ScratchDir dir;
    std::unique_ptr<Image> image;
    std::vector<std::pair<std::string, Bytes>> originals; // name below the mount point, plain content

    void SetUp() override
    {
        REQUIRE_FACILITY(missing_for(GetParam()));
        image = std::make_unique<Image>(GetParam(), dir.path(), GetParam() == Kind::ext4 ? 16 : 32);
        ASSERT_EQ(image->error(), "");
    }

    fs::path at(const std::string& name) const { return image->root() / name; }

    void add_encrypted(const std::string& name, std::size_t size, std::uint32_t seed)
    {
        fs::create_directories(at(name).parent_path());
        originals.emplace_back(name, random_bytes(size, seed));
        write_encrypted(at(name), originals.back().second);
        // A file of long ago: the rename must not give its backup another time.
        const timespec times[2] = {{OLD_TIME, 0}, {OLD_TIME, 0}};
        utimensat(AT_FDCWD, at(name).c_str(), times, 0);
    }

    RunResult tree(std::vector<std::string> args)
    {
        args.push_back(image->root().string());
        return run(tree_program, args, RunOptions{dir.path(), false, -1, false, {}, 120});
    }

    std::string summary(const RunResult& r) const
    {
        return r.out.size() < 2 ? r.out : r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    }

    // The end of a summary: the lost+found that mkfs puts at the root of
    // some filesystems is the system's own folder, not entered.
    std::string summary_end() const { return fs::exists(image->root() / "lost+found") ? ", 1 not entered\n" : "\n"; }

    // Every original is back, byte for byte, its backup beside it holding the
    // encrypted file with its time.
    void expect_every_original_back()
    {
        for (const auto& [name, plain] : originals) {
            EXPECT_EQ(read_file(at(name)), plain) << name;
            EXPECT_EQ(read_file(at(name + ".bak")), encipher(plain)) << name;
            EXPECT_EQ(modified_ns(at(name + ".bak")), OLD_TIME * 1'000'000'000) << name;
        }
    }
};

// A tree of files, small and large, with old times and long names, is
// restored and counted; a second run finds it done and --verify agrees.  A
// name of 255 bytes has no room for its backup name and fails alone, as does
// a file beside an empty backup name of the user's own, which is never taken
// for a placeholder of the tool's.
TEST_P(Filesystem, EveryFileIsRestoredAndCountedAndASecondRunFindsItDone)
{
    add_encrypted("t/a", 300000, 1);
    add_encrypted("t/sub/b", 70000, 2);
    add_encrypted("t/" + std::string(240, 'm'), 100000, 3);
    add_encrypted("t/" + std::string(251, 'n'), 3000, 4);
    add_encrypted("t/empty", 0, 5);
    const std::string longest = "t/" + std::string(255, 'o');
    const Bytes longest_file = write_encrypted(at(longest), random_bytes(2000, 6));
    write_file(at("t/plain"), to_bytes("never encrypted"));
    const Bytes own = write_encrypted(at("t/own"), random_bytes(500, 7));
    write_file(at("t/own.bak"), {});
    const std::string root = image->root().string();

    const std::string longest_line = "** Error renaming file <" + root + "/" + longest + ">";
    const std::string own_line = "** Error renaming file <" + root + "/t/own>: File exists\n";
    const struct {
        const char* what;
        std::string summary;
    } runs[] = {
        {"first run", "5 restored, 1 not encrypted, 2 failed"},
        {"second run", "0 restored, 1 not encrypted, 5 already restored, 2 failed"},
    };
    for (const auto& step : runs) {
        SCOPED_TRACE(step.what);
        const RunResult r = tree({});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(summary(r), step.summary + summary_end()) << r.out << r.err;
        EXPECT_NE(r.err.find(longest_line), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(own_line), std::string::npos) << r.err;
        std::size_t errors = 0;
        for (std::size_t pos = r.err.find("** Error"); pos != std::string::npos; pos = r.err.find("** Error", pos + 1))
            ++errors;
        EXPECT_EQ(errors, 2u) << r.err; // no other file failed
        expect_every_original_back();
    }
    EXPECT_EQ(read_file(at(longest)), longest_file);
    EXPECT_EQ(read_file(at("t/own")), own);
    EXPECT_EQ(read_file(at("t/own.bak")), Bytes{});

    const RunResult verified = tree({"--verify"});
    EXPECT_EQ(summary(verified), "0 restored, 1 not encrypted, 5 verified, 2 failed" + summary_end()) << verified.out;
    expect_every_original_back();
}

// A run killed at a chosen call leaves what it was doing; the next run
// finishes it, and nothing of the tool's is left beside the files.
TEST_P(Filesystem, RunKilledAtAChosenCallIsFinishedByTheNextRun)
{
    REQUIRE_FACILITY(missing_strace());
    struct Case {
        const char* what;
        std::string name;
        std::size_t size;
        std::vector<std::string> strace; // -P paths below the mount point and -e expressions
        bool placeholder;                // only where the rename goes through a placeholder
    };
    const std::string long_name = std::string(240, 'p');
    const Case cases[] = {
        // Resumed through a new file beside it, whose long name would not fit.
        {"in the middle of the payload, a name of 240 bytes",
         long_name,
         1000000,
         {"-P", "t/" + long_name, "-e", "trace=write", "-e", "inject=write:signal=KILL:when=2"},
         false},
        // FAT and exFAT: killed with the placeholder made, before the rename
        // over it; the next run knows the placeholder for its own.
        {"between the placeholder and the rename",
         "q",
         5000,
         {"-e", "trace=renameat", "-e", "inject=renameat:signal=KILL:when=1"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.placeholder && GetParam() == Kind::ext4)
            continue; // ext4 renames without replacing in one call: no placeholder is ever made
        fs::remove_all(at("t"));
        originals.clear();
        add_encrypted("t/" + c.name, c.size, 11);

        std::vector<std::string> args = {"-f", "-qq", "-o", "/dev/null"};
        for (std::size_t i = 0; i < c.strace.size(); ++i)
            args.push_back(i > 0 && c.strace[i - 1] == "-P" ? at(c.strace[i]).string() : c.strace[i]);
        args.insert(args.end(), {tree_program, "-j", "1", at("t").string()});
        const RunResult killed = run(strace_program, args, RunOptions{dir.path(), false, -1, false, {}, 120});
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        ASSERT_TRUE(fs::exists(at("t/" + c.name + ".bak")));
        if (c.placeholder) {
            const std::string text = "kestrelfix: this name was reserved for the backup of a file being restored; "
                                     "a later run of kestrelfix-tree over this folder puts the backup here\n";
            EXPECT_EQ(read_file(at("t/" + c.name + ".bak")), to_bytes(text));
        } else {
            EXPECT_LT(fs::file_size(at("t/" + c.name)), c.size);
        }

        const RunResult second = tree({});
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(summary(second), "1 restored, 0 not encrypted, 0 failed" + summary_end()) << second.out << second.err;
        expect_every_original_back();
        EXPECT_EQ(list_dir(at("t")), (std::vector<std::string>{c.name, c.name + ".bak"}));
    }
}

// kestrelfix itself, one file: restored on each filesystem, its backup with
// its old time (on FAT the rename alone would have stamped it, and the check
// after the read would have called the restore failed).
TEST_P(Filesystem, OneFileIsRestoredByKestrelfixAndItsBackupKeepsItsTime)
{
    add_encrypted("old", 100000, 21);
    const RunResult r = run_kestrelfix({at("old").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, finished_run(at("old").string()));
    EXPECT_EQ(r.err, "");
    expect_every_original_back();
}

INSTANTIATE_TEST_SUITE_P(Kinds, Filesystem, testing::Values(Kind::ext4, Kind::exfat, Kind::fat),
                         [](const testing::TestParamInfo<Kind>& param) { return name_of(param.param); });

// An ext4 disk that fills up during the run is grown (resize2fs, mounted);
// runs again until one reports 0 failed restore every file, each counted
// once.
TEST(FullFilesystem, DiskThatFillsUpIsGrownAndFinishedByTheNextRuns)
{
    REQUIRE_FACILITY(missing_for(Kind::ext4));
    ScratchDir dir;
    Image image(Kind::ext4, dir.path(), 10);
    ASSERT_EQ(image.error(), "");
    std::vector<Bytes> plain;
    for (int i = 0; i < 6; ++i) {
        plain.push_back(random_bytes(1000000 + static_cast<std::size_t>(i) * 4097, static_cast<std::uint32_t>(i)));
        write_encrypted(image.root() / std::to_string(i), plain.back());
    }
    const auto tree = [&] {
        return run(tree_program, {"-j", "2", image.root().string()}, RunOptions{dir.path(), false, -1, false, {}, 120});
    };
    const auto back = [&] {
        int count = 0;
        for (int i = 0; i < 6; ++i) {
            const fs::path file = image.root() / std::to_string(i);
            if (fs::exists(file) && read_file(file) == plain[static_cast<std::size_t>(i)])
                ++count;
        }
        return count;
    };
    const RunResult first = tree();
    EXPECT_EQ(first.status, 1);
    const int restored = back();
    const int failed = 6 - restored;
    ASSERT_GT(failed, 0) << "the disk did not fill up";
    EXPECT_EQ(first.out.substr(first.out.rfind('\n', first.out.size() - 2) + 1),
              std::to_string(restored) + " restored, 0 not encrypted, " + std::to_string(failed) +
                  " failed, 1 not entered\n"); // lost+found
    // A file fails as its write finds the disk full, or before it begins,
    // when the disk has less than the reserve left for it.
    EXPECT_TRUE(first.err.find("** Error writing file <") != std::string::npos ||
                first.err.find("kestrelfix-tree: not enough free space for <") != std::string::npos)
        << first.err;

    ASSERT_EQ(image.grow(32), "");
    const RunResult second = tree();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out.substr(second.out.rfind('\n', second.out.size() - 2) + 1),
              std::to_string(failed) + " restored, 0 not encrypted, " + std::to_string(restored) +
                  " already restored, 0 failed, 1 not entered\n");
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(read_file(image.root() / std::to_string(i)), plain[static_cast<std::size_t>(i)]) << i;
        EXPECT_EQ(read_file(image.root() / (std::to_string(i) + ".bak")), encipher(plain[static_cast<std::size_t>(i)]))
            << i;
    }
}

// A folder reached twice, through a bind mount of a folder walked already,
// is walked once: its files are restored and counted once.
TEST(BindMount, FolderReachedAgainThroughABindMountIsWalkedOnce)
{
    REQUIRE_FACILITY(enter_private_mount_namespace());
    ScratchDir dir;
    fs::create_directories(dir / "T/sub");
    fs::create_directories(dir / "again");
    const Bytes a = random_bytes(3000, 1);
    const Bytes b = random_bytes(3000, 2);
    write_encrypted(dir / "T/a", a);
    write_encrypted(dir / "T/sub/b", b);
    ASSERT_EQ(mount((dir / "T/sub").c_str(), (dir / "again").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    const RunResult r = run(tree_program, {"T", "again"}, RunOptions{dir.path(), false, -1, false, {}, 120});
    umount2((dir / "again").c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "2 restored, 0 not encrypted, 0 failed\n")
        << r.out;
    EXPECT_EQ(read_file(dir / "T/a"), a);
    EXPECT_EQ(read_file(dir / "T/sub/b"), b);
    EXPECT_EQ(read_file(dir / "T/sub/b.bak"), encipher(b));
}

} // namespace
