#include "tool/platform/platform.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {

namespace {

// The reason the last system call failed.
Error last_error()
{
    return {errno, std::system_category()};
}

int fd_of(const Handle& handle)
{
    return static_cast<int>(handle.native());
}

FileStatus status_of(const struct stat& st)
{
    FileStatus file;
    file.regular = S_ISREG(st.st_mode);
    file.link = S_ISLNK(st.st_mode);
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    file.accessed = static_cast<std::int64_t>(st.st_atim.tv_sec) * 1'000'000'000 + st.st_atim.tv_nsec;
    if (S_ISREG(st.st_mode))
        file.type = FileType::regular;
    else if (S_ISDIR(st.st_mode))
        file.type = FileType::folder;
    else if (S_ISLNK(st.st_mode))
        file.type = FileType::link;
    else if (S_ISFIFO(st.st_mode))
        file.type = FileType::fifo;
    else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        file.type = FileType::device;
    else if (S_ISSOCK(st.st_mode))
        file.type = FileType::socket;
    file.device = static_cast<std::uint64_t>(st.st_dev);
    file.inode = static_cast<std::uint64_t>(st.st_ino);
    file.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    file.owner = static_cast<std::uint32_t>(st.st_uid);
    file.group = static_cast<std::uint32_t>(st.st_gid);
    file.links = static_cast<std::uint64_t>(st.st_nlink);
    return file;
}

// Puts back the modification time that file had before a rename, where the
// filesystem changed it with the rename (FAT through fusefat stamps a renamed
// file with the time of the rename), so that the backup keeps its times and
// the check that the file did not change while it was read is not fooled.
// Only a file of the size it had gets its time back.  A write by another
// process between before and the rename would have its time undone: the
// payload is read after that (or was read whole before it), never a mixture.
void keep_modified_time(int file, const struct stat& before)
{
    struct stat now {};
    if (fstat(file, &now) != 0 || now.st_size != before.st_size ||
        (now.st_mtim.tv_sec == before.st_mtim.tv_sec && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec))
        return;
    // Both times are given: fusefat takes none when the access time is left
    // out (UTIME_OMIT).
    const timespec times[2] = {now.st_atim, before.st_mtim};
    // Where the time cannot be set, the check after the read decides.
    futimens(file, times);
}

// The rename for filesystems that know neither the no-replace flag nor hard
// links (FAT and exFAT through FUSE, say): make the target as a placeholder of
// our own, which fails when the name is taken, then rename over it.  Another
// process could replace the placeholder in between; if anything fails, only
// the placeholder we made is removed.
Error rename_over_placeholder(int folder, int file, const char* from, const char* to)
{
    struct stat before {};
    if (fstat(file, &before) != 0)
        return last_error();
    const int placeholder = openat(folder, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (placeholder < 0)
        return last_error();
    struct stat made {};
    const bool known = fstat(placeholder, &made) == 0;
    const auto remove_ours = [&] {
        struct stat now {};
        if (known && fstatat(folder, to, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.st_dev &&
            now.st_ino == made.st_ino)
            unlinkat(folder, to, 0);
    };
    std::size_t written = 0;
    const Error write_error = write_all(
        Handle(placeholder),
        std::span(reinterpret_cast<const std::uint8_t*>(PLACEHOLDER_TEXT), sizeof PLACEHOLDER_TEXT - 1), written);
    if (write_error) {
        remove_ours();
        return write_error;
    }
    if (renameat(folder, from, folder, to) != 0) {
        const Error error = last_error();
        remove_ours();
        return error;
    }
    keep_modified_time(file, before);
    return {};
}

// The umask, read once before main: it cannot be read without setting it,
// which no thread may see.
const mode_t process_umask = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}();

// The process's own user and group, which do not change during a run:
// asked once, before main.
const uid_t process_user = geteuid();
const gid_t process_group = getegid();

// Takes away the ACL that a file or folder the process made got from its
// folder's default ACL (and, for a folder, the default ACL it passes on),
// so that its permission bits alone say who may open it: a user or group
// that such an ACL names gets whatever the group bits give, once the bits
// are set.  Nothing to take where there is none, or the filesystem keeps
// none.
Error drop_acls(int fd, bool folder)
{
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
        if (fremovexattr(fd, name) != 0 && errno != ENODATA && errno != EOPNOTSUPP)
            return last_error();
        if (!folder)
            break;
    }
    return {};
}

// Removes name in dir if it is still the file made (st; st_ino 0: not known).
void remove_if_same(int dir, const char* name, const struct stat& made)
{
    struct stat now {};
    if (made.st_ino != 0 && fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino)
        unlinkat(dir, name, 0);
}

} // namespace

std::string error_text(const Error& error)
{
    // Both kinds are errno values here.
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return std::strerror(error.value());
    return error.message();
}

Error Handle::close()
{
    if (!is_open())
        return {};
    // After EINTR the descriptor is gone on Linux: no retry.
    const int result = ::close(static_cast<int>(release()));
    return result == 0 || errno == EINTR ? Error() : last_error();
}

SplitPath split_path(const std::string& path)
{
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return {"", path}; // "" or only slashes: the root itself
    const std::size_t slash = path.rfind('/', end);
    if (slash == std::string::npos)
        return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

void append_path(std::string& path, const std::string& leaf)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    path += leaf;
}

std::string program_name(const char* argv0, const std::string& fallback)
{
    std::string name = argv0 != nullptr ? argv0 : "";
    if (const std::size_t slash = name.rfind('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    return name.empty() ? fallback : name;
}

Error open_folder(const std::string& path, Folder& folder)
{
    const int fd = open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return last_error();
    folder.handle = Handle(fd);
    folder.path = path;
    folder.new_files = {};
    folder.device = 0;
    return {};
}

Error open_for_reading(const Folder& folder, const std::string& name, Handle& file, bool follow_link)
{
    // Reading leaves the access time as it was where the process may ask
    // for that (the file's owner, or root); elsewhere it is asked in vain.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    int fd = openat(fd_of(folder.handle), name.c_str(), flags | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = openat(fd_of(folder.handle), name.c_str(), flags);
    if (fd < 0)
        return last_error();
    file = Handle(fd);
    return {};
}

Error status(const Handle& file, FileStatus& status)
{
    struct stat st {};
    if (fstat(fd_of(file), &st) != 0)
        return last_error();
    status = status_of(st);
    return {};
}

Error status_at(const Folder& folder, const std::string& name, bool follow_link, FileStatus& status)
{
    struct stat st {};
    if (fstatat(fd_of(folder.handle), name.c_str(), &st, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return last_error();
    status = status_of(st);
    return {};
}

Error read_at(const Handle& file, std::uint64_t offset, std::span<std::uint8_t> into, std::size_t& count)
{
    for (;;) {
        const ssize_t got = pread(fd_of(file), into.data(), into.size(), static_cast<off_t>(offset));
        if (got >= 0) {
            count = static_cast<std::size_t>(got);
            return {};
        }
        if (errno != EINTR)
            return last_error();
    }
}

Error write_all(const Handle& file, std::span<const std::uint8_t> bytes, std::size_t& written)
{
    written = 0;
    while (written < bytes.size()) {
        const ssize_t put = write(fd_of(file), bytes.data() + written, bytes.size() - written);
        if (put > 0)
            written += static_cast<std::size_t>(put);
        else if (put == 0)
            return Error(EIO, std::system_category()); // a write that takes nothing and reports no error
        else if (errno != EINTR)
            return last_error();
    }
    return {};
}

Error rename_no_replace(const Folder& folder, const Handle& file, const std::string& from, const std::string& to)
{
    const int dir = fd_of(folder.handle);
    if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return last_error();

    // A filesystem without the flag.  A hard link fails with EEXIST when the
    // name is taken; then the old name goes.
    if (linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) {
        if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS)
            return rename_over_placeholder(dir, fd_of(file), from.c_str(), to.c_str());
        return last_error();
    }
    if (unlinkat(dir, from.c_str(), 0) != 0) {
        const Error error = last_error();
        unlinkat(dir, to.c_str(), 0);
        return error;
    }
    return {};
}

Error create_new(const Folder& folder, const std::string& name, const Handle& /*like_file*/, const FileStatus& like,
                 Handle& file)
{
    const int dir = fd_of(folder.handle);
    const mode_t wanted = static_cast<mode_t>(like.mode & 0777) & ~process_umask;
    const NewFiles& rule = folder.new_files;
    const uid_t owner = static_cast<uid_t>(like.owner);
    const gid_t group = static_cast<gid_t>(like.group);
    // A file that the folder gives like's owner and group is made with its
    // final bits: no one of another group ever has them.
    const bool as_wanted = rule.certain && rule.owner == owner && rule.group == group;
    // Otherwise it is made without its group's bits: until it has its group
    // (a folder with the set-group-ID bit gives a new file the folder's
    // group), no one of another group may open it and read what is written
    // later.
    const mode_t made_with = as_wanted ? wanted : wanted & ~mode_t{070};
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, made_with);
    if (fd < 0)
        return last_error();
    Handle made(fd);
    if (as_wanted) {
        file = std::move(made);
        return {};
    }
    struct stat st {};
    Error error;
    if (rule.certain) {
        // What the folder gives it, known without looking.
        st.st_uid = static_cast<uid_t>(rule.owner);
        st.st_gid = static_cast<gid_t>(rule.group);
        st.st_mode = S_IFREG | made_with;
    } else if (fstat(fd, &st) != 0) {
        error = last_error();
    }
    // A folder that is not certain may have a default ACL (another user's
    // can be given one at any time).
    if (!error && !rule.certain)
        error = drop_acls(fd, false);
    // Root restores a user's file as that user's and a file of root's as
    // root's, in any folder; the change is checked, for a filesystem may
    // refuse it (NFS's root squash) or have no owners (FAT, where the file
    // gets the owner of the mount, which the file read has too).
    const auto owned = [&] { return st.st_uid == owner && st.st_gid == group; };
    if (!error && process_user == 0 && !owned()) {
        const Error refused = fchown(fd, owner, group) == 0 ? Error() : last_error();
        error = fstat(fd, &st) == 0 ? Error() : last_error();
        if (!error && !owned())
            error = refused ? refused : Error(EPERM, std::system_category());
    }
    if (error) {
        made.close();
        remove_if_same(dir, name.c_str(), st);
        return error;
    }
    if ((st.st_mode & 07777) != wanted && fchmod(fd, wanted) != 0) {
        // Where the bits cannot be set (FAT shows those of its mount), the
        // file keeps the narrower ones it was made with.
    }
    file = std::move(made);
    return {};
}

Error finish_new(const Handle& /*file*/, const Handle& /*like_file*/)
{
    return {}; // the permission bits were the file's from the start
}

Error replace_if_unchanged(const Folder& folder, const std::string& from, const FileStatus& written,
                           const std::string& to, const FileStatus& expected, Replacement& result)
{
    result = Replacement::done;
    const int dir = fd_of(folder.handle);
    const auto still_expected = [&](const std::string& name) {
        FileStatus now;
        return !status_at(folder, name, false, now) && unchanged(now, expected);
    };
    const auto is_written = [&](const std::string& name) {
        FileStatus now;
        return !status_at(folder, name, false, now) && same_file(now, written) && now.regular && !now.link;
    };
    // Swapped in one step, both files can be checked after the swap, where
    // no one can change which file is under which name: the one that was
    // under to must be the one expected, the one now under to the one
    // written.  Otherwise the swap is undone.
    if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE) == 0) {
        if (!is_written(to))
            result = Replacement::source_changed;
        else if (!still_expected(from))
            result = Replacement::target_changed;
        if (result != Replacement::done)
            return renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE) == 0 ? Error() : last_error();
        return unlinkat(dir, from.c_str(), 0) == 0 ? Error() : last_error();
    }
    if (errno != EINVAL && errno != ENOSYS)
        return last_error();
    // A filesystem that cannot swap: check, then rename over.  What another
    // program puts under from between the check and the rename replaces to;
    // it is moved out again, so that to holds no file of another's.
    if (!still_expected(to)) {
        result = Replacement::target_changed;
        return {};
    }
    if (!is_written(from)) {
        result = Replacement::source_changed;
        return {};
    }
    if (renameat(dir, from.c_str(), dir, to.c_str()) != 0)
        return last_error();
    if (!is_written(to)) {
        result = Replacement::source_changed;
        return renameat(dir, to.c_str(), dir, from.c_str()) == 0 ? Error() : last_error();
    }
    return {};
}

Error remove_same(const Folder& folder, const std::string& name, const FileStatus& file)
{
    // Between the look and the removal another program could put an entry
    // of its own there; the removal then takes away its name, never a file
    // elsewhere.
    FileStatus now;
    if (const Error error = status_at(folder, name, false, now))
        return error;
    if (!same_file(now, file))
        return {};
    return remove(folder, name);
}

Error replace_placeholder(const Folder& folder, const Handle& file, const std::string& from, const std::string& to,
                          const FileStatus& placeholder, bool& changed)
{
    struct stat before {};
    if (fstat(fd_of(file), &before) != 0)
        return last_error();
    // The file moved must be the one held open (a filesystem with
    // placeholders has no links): anything else under from is moved back.
    Replacement result = Replacement::done;
    const Error error = replace_if_unchanged(folder, from, status_of(before), to, placeholder, result);
    changed = result != Replacement::done;
    if (error || changed)
        return error;
    keep_modified_time(fd_of(file), before);
    return {};
}

Error remove(const Folder& folder, const std::string& name)
{
    return unlinkat(fd_of(folder.handle), name.c_str(), 0) == 0 ? Error() : last_error();
}

Error prepare_standard_streams()
{
    std::signal(SIGPIPE, SIG_IGN);
    Error output;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO)
            output = Error(EBADF, std::system_category());
        // open gives the lowest free descriptor: this one.
        const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd)
            ::close(null);
    }
    return output;
}

bool is_absent(const Error& error)
{
    return error == std::errc::no_such_file_or_directory || error == std::errc::too_many_symbolic_link_levels;
}

Error no_space()
{
    return {ENOSPC, std::system_category()};
}

bool is_name_taken(const Error& error)
{
    return error == std::errc::file_exists;
}

bool is_refusal(const Error& error)
{
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

bool is_filesystem_root(const Folder& folder)
{
    // Its parent is on another device, or is itself ("/").
    struct stat own {};
    struct stat parent {};
    const int fd = fd_of(folder.handle);
    if (fstat(fd, &own) != 0 || fstatat(fd, "..", &parent, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return own.st_dev != parent.st_dev || own.st_ino == parent.st_ino;
}

bool is_system_folder(const std::string& name)
{
    return name == "lost+found";
}

bool is_name_too_long(const Error& error)
{
    return error == std::errc::filename_too_long;
}

std::size_t longest_name(const Folder& folder)
{
    const long longest = fpathconf(fd_of(folder.handle), _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : 255;
}

Error sync_filesystem(const Folder& folder)
{
    return syncfs(fd_of(folder.handle)) == 0 ? Error() : last_error();
}

Error flush_before_close(const Handle& /*file*/)
{
    return {};
}

std::string executable_path()
{
    // readlink does not say whether the path was cut short: grow the buffer
    // until the answer leaves room to spare.
    for (std::size_t size = 256; size <= std::size_t{1} << 20; size *= 2) {
        std::vector<char> path(size);
        const ssize_t length = readlink("/proc/self/exe", path.data(), size);
        if (length < 0)
            return {};
        if (static_cast<std::size_t>(length) < size)
            return std::string(path.data(), static_cast<std::size_t>(length));
    }
    return {};
}

namespace {

// Local filesystems with owners, which give a new file its maker's user,
// and its group by the rule that new_files_in relies on.
bool gives_maker_ids(__fsword_t type)
{
    switch (type) {
    case EXT4_SUPER_MAGIC: // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false; // NFS squashes root, FUSE and FAT give what they like
    }
}

// What the process's new files get in the folder open as fd, whose status
// is folder.
NewFiles new_files_in(int fd, const FileStatus& folder)
{
    NewFiles rule;
    // Another user's folder may be given another group, the set-group-ID bit
    // or a default ACL at any time.
    if (folder.owner != process_user)
        return rule;
    // The group is the folder's with the set-group-ID bit, else the
    // process's (or the folder's again where the filesystem is mounted with
    // grpid): certain when the two are one, or with the bit.
    if (folder.group != process_group && (folder.mode & S_ISGID) == 0)
        return rule;
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0 || !gives_maker_ids(fs.f_type))
        return rule;
    // A default ACL gives new files bits of its own, the umask aside.
    if (fgetxattr(fd, "system.posix_acl_default", nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP))
        return rule;
    rule.certain = true;
    rule.owner = process_user;
    rule.group = folder.group;
    return rule;
}

Error hold_folder(int fd, const std::string& path, Folder& folder, FolderIdentity& identity)
{
    if (fd < 0)
        return last_error();
    Handle held(fd);
    FileStatus held_status;
    if (const Error error = status(held, held_status))
        return error;
    identity = {held_status.device, held_status.inode};
    folder.new_files = new_files_in(fd, held_status);
    folder.device = held_status.device;
    folder.handle = std::move(held);
    folder.path = path;
    return {};
}

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

EntryKind kind_of_mode(mode_t mode)
{
    if (S_ISREG(mode))
        return EntryKind::file;
    if (S_ISDIR(mode))
        return EntryKind::folder;
    return EntryKind::other;
}

} // namespace

namespace {

// The folder name in dir, opened so that listing it leaves its access time
// as it was where the process may ask for that (its owner, or root).
int open_folder_at(int dir, const char* name)
{
    const int fd = openat(dir, name, FOLDER_FLAGS | O_NOATIME);
    if (fd >= 0 || errno != EPERM)
        return fd;
    return openat(dir, name, FOLDER_FLAGS);
}

} // namespace

Error open_folder_no_link(const std::string& path, Folder& folder, FolderIdentity& identity)
{
    return hold_folder(open_folder_at(AT_FDCWD, path.empty() ? "." : path.c_str()), path, folder, identity);
}

Error open_subfolder(const Folder& parent, const std::string& name, Folder& folder, FolderIdentity& identity)
{
    // Files are named relative to the held folder: no path is kept.
    return hold_folder(open_folder_at(fd_of(parent.handle), name.c_str()), {}, folder, identity);
}

Error list_folder(const Folder& folder, std::vector<FolderEntry>& entries)
{
    entries.clear();
    // The stream takes a descriptor of its own; it shares the held one's
    // position, so it starts from the beginning.
    const int fd = fcntl(fd_of(folder.handle), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return last_error();
    DIR* stream = fdopendir(fd);
    if (stream == nullptr) {
        const Error error = last_error();
        ::close(fd);
        return error;
    }
    // Closed however the listing ends, also when an entry cannot be held.
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(stream, closedir);
    rewinddir(stream);
    Error error;
    for (;;) {
        errno = 0;
        // The stream is this call's own: readdir needs no lock for it.
        // cppcheck-suppress readdirCalled
        const dirent* entry = readdir(stream);
        if (entry == nullptr) {
            error = last_error();
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        EntryKind kind = EntryKind::other;
        switch (entry->d_type) {
        case DT_REG:
            kind = EntryKind::file;
            break;
        case DT_DIR:
            kind = EntryKind::folder;
            break;
        case DT_UNKNOWN: {
            // Filesystems that do not tell the type in the listing.
            struct stat st {};
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue; // gone since it was listed
                error = last_error();
                break;
            }
            kind = kind_of_mode(st.st_mode);
            break;
        }
        default:
            break;
        }
        if (error)
            break;
        entries.push_back({name, kind, static_cast<std::uint64_t>(entry->d_ino)});
    }
    return error;
}

Error folders_above(const Folder& folder, std::vector<HeldFolder>& above)
{
    above.clear();
    FileStatus here;
    if (const Error error = status(folder.handle, here))
        return error;
    int at = fd_of(folder.handle);
    for (;;) {
        // A folder that may not be read is held by its path alone, for its
        // identity; flock needs a folder open for reading.
        bool lockable = true;
        int parent = openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0 && errno == EACCES) {
            lockable = false;
            parent = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        if (parent < 0)
            return last_error();
        Handle held(parent);
        FileStatus parent_status;
        if (const Error error = status(held, parent_status))
            return error;
        if (parent_status.device == here.device && parent_status.inode == here.inode)
            return {}; // the root is its own parent
        here = parent_status;
        at = parent;
        above.push_back({std::move(held), {parent_status.device, parent_status.inode}, lockable});
    }
}

Error lock_folder(const Handle& folder, const FolderIdentity& /*identity*/, LockMode mode, Handle& lock)
{
    // The lock belongs to the open file, which the duplicate keeps open.
    const int fd = fcntl(fd_of(folder), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return last_error();
    Handle held(fd);
    while (flock(fd, (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
        if (errno != EINTR)
            return last_error();
    lock = std::move(held);
    return {};
}

bool is_claimed_elsewhere(const Error& error)
{
    return error == std::errc::operation_would_block;
}

// ---- Copying a tree into another folder ----

namespace {

timespec time_of(std::int64_t nanoseconds)
{
    timespec at{};
    at.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
    at.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    if (at.tv_nsec < 0) {
        at.tv_nsec += 1'000'000'000;
        --at.tv_sec;
    }
    return at;
}

// The permission bits a copy gets: never set-user-ID, set-group-ID or
// sticky, and no more than a new file of the process would get.
mode_t copied_mode(const FileStatus& like)
{
    return static_cast<mode_t>(like.mode & 0777) & ~process_umask;
}

} // namespace

Error make_folder(const Folder& parent, const std::string& name, Folder& folder, bool& created)
{
    created = false;
    const int dir = fd_of(parent.handle);
    if (mkdirat(dir, name.c_str(), 0700) == 0)
        created = true;
    else if (errno != EEXIST)
        return last_error();
    FolderIdentity identity;
    Folder opened;
    if (const Error error = hold_folder(openat(dir, name.c_str(), FOLDER_FLAGS), {}, opened, identity))
        return error;
    // Between the two calls another user who may write parent could have
    // put a folder of theirs under the name: the one made is ours.
    FileStatus made;
    if (const Error error = status(opened.handle, made))
        return error;
    if (created && made.owner != geteuid())
        return {EEXIST, std::system_category()};
    if (created)
        if (const Error error = drop_acls(fd_of(opened.handle), true))
            return error;
    // The run gives the folder its owner and bits later: what new files
    // get in it is not known for the run.
    opened.new_files = {};
    folder = std::move(opened);
    return {};
}

Error keep_to_self(const Folder& folder)
{
    const int fd = fd_of(folder.handle);
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return last_error();
    if (st.st_uid != process_user && fchown(fd, process_user, static_cast<gid_t>(-1)) != 0)
        return last_error();
    // An ACL that the other user gave it would give them what its group's
    // bits give once the run gives it its own.
    if (const Error error = drop_acls(fd, true))
        return error;
    // The owner's bits alone.  The set-group-ID bit stays: what the
    // folder gives new files was found when it was opened (and files are
    // made without their group's bits until they have their group).
    const mode_t kept = 0700 | (st.st_mode & S_ISGID);
    if ((st.st_mode & 07777) != kept && fchmod(fd, kept) != 0 && errno != EPERM)
        return last_error();
    return {};
}

std::uint32_t running_user()
{
    return static_cast<std::uint32_t>(process_user);
}

Error open_to_append(const Folder& folder, const std::string& name, Handle& file)
{
    const int fd =
        openat(fd_of(folder.handle), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return last_error();
    Handle opened(fd);
    // Not O_APPEND: the system copies into no file opened so.
    if (lseek(fd, 0, SEEK_END) < 0)
        return last_error();
    file = std::move(opened);
    return {};
}

Error copy_range(const Handle& from, std::uint64_t offset, const Handle& to, std::uint64_t length,
                 std::uint64_t& copied, bool& unsupported)
{
    copied = 0;
    unsupported = false;
    loff_t at = static_cast<loff_t>(offset);
    while (copied < length) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, 1u << 30));
        const ssize_t put = copy_file_range(fd_of(from), &at, fd_of(to), nullptr, wanted, 0);
        if (put > 0) {
            copied += static_cast<std::uint64_t>(put);
            continue;
        }
        if (put == 0)
            return {}; // the end of from
        if (errno == EINTR)
            continue;
        // Kernels and filesystems that cannot copy between these files say
        // so before they copy anything.
        if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                            errno == EBADF || errno == ETXTBSY)) {
            unsupported = true;
            return {};
        }
        return last_error();
    }
    return {};
}

Error set_times(const Handle& file, const FileStatus& like)
{
    const timespec times[2] = {time_of(like.accessed), time_of(like.modified)};
    return futimens(fd_of(file), times) == 0 ? Error() : last_error();
}

Error set_folder_metadata(const Folder& folder, const Handle& /*like_folder*/, const FileStatus& like)
{
    const int fd = fd_of(folder.handle);
    // The owner first: a change of owner may take bits off the mode.
    if (geteuid() == 0 && fchown(fd, static_cast<uid_t>(like.owner), static_cast<gid_t>(like.group)) != 0 &&
        errno != EPERM && errno != EOPNOTSUPP)
        return last_error();
    if (fchmod(fd, copied_mode(like)) != 0 && errno != EPERM)
        return last_error();
    const timespec times[2] = {time_of(like.accessed), time_of(like.modified)};
    return futimens(fd, times) == 0 ? Error() : last_error();
}

Error read_link(const Folder& folder, const std::string& name, std::string& target)
{
    for (std::size_t size = 256; size <= std::size_t{1} << 20; size *= 2) {
        std::vector<char> text(size);
        const ssize_t length = readlinkat(fd_of(folder.handle), name.c_str(), text.data(), size);
        if (length < 0)
            return last_error();
        if (static_cast<std::size_t>(length) < size) {
            target.assign(text.data(), static_cast<std::size_t>(length));
            return {};
        }
    }
    return {ENAMETOOLONG, std::system_category()};
}

Error create_link(const Folder& folder, const std::string& name, const std::string& target, const FileStatus& like)
{
    const int dir = fd_of(folder.handle);
    if (symlinkat(target.c_str(), dir, name.c_str()) != 0)
        return last_error();
    // The link just made, by its name in a folder of ours; a link's own
    // permission bits mean nothing.
    if (geteuid() == 0 && fchownat(dir, name.c_str(), static_cast<uid_t>(like.owner), static_cast<gid_t>(like.group),
                                   AT_SYMLINK_NOFOLLOW) != 0) {
        // Where the filesystem has no owners the link stays root's.
    }
    const timespec times[2] = {time_of(like.accessed), time_of(like.modified)};
    return utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? Error() : last_error();
}

Error copy_security(const Handle& /*file*/, const Handle& /*like_file*/)
{
    return {};
}

bool is_link_refused(const Error& /*error*/)
{
    // Any process may make a symbolic link where the filesystem has them.
    return false;
}

Error free_space(const Folder& folder, Space& space)
{
    struct statvfs fs {};
    if (fstatvfs(fd_of(folder.handle), &fs) != 0)
        return last_error();
    const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    space.available = static_cast<std::uint64_t>(fs.f_bavail) * unit;
    space.size = static_cast<std::uint64_t>(fs.f_blocks) * unit;
    space.block = unit != 0 ? unit : 4096;
    return {};
}

bool is_terminal(Stream stream)
{
    return isatty(stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

bool standard_streams_are_one_file()
{
    struct stat out {};
    struct stat err {};
    return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
           out.st_ino == err.st_ino;
}

Error status_of_stream(Stream stream, FileStatus& status)
{
    struct stat st {};
    if (fstat(stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO, &st) != 0)
        return last_error();
    status = status_of(st);
    return {};
}

Error create_output(const std::string& path, Handle& file, OutputRefusal& refusal)
{
    refusal = OutputRefusal::none;
    constexpr int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int made = open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (made >= 0) {
        file = Handle(made);
        return {};
    }
    if (errno != EEXIST)
        return last_error();
    // An entry is there: looked at before it is opened, so that no device
    // or FIFO is ever opened, then checked again through the descriptor.
    const auto refused = [](const struct stat& st) {
        if (S_ISLNK(st.st_mode))
            return OutputRefusal::link;
        if (!S_ISREG(st.st_mode))
            return OutputRefusal::not_regular;
        if (st.st_nlink != 1)
            return OutputRefusal::other_links;
        if (st.st_uid != geteuid())
            return OutputRefusal::other_owner;
        return OutputRefusal::none;
    };
    struct stat named {};
    if (lstat(path.c_str(), &named) != 0)
        return last_error();
    if ((refusal = refused(named)) != OutputRefusal::none)
        return {};
    const int fd = open(path.c_str(), flags);
    if (fd < 0) {
        if (errno == ELOOP)
            refusal = OutputRefusal::link;
        else if (errno == ENXIO)
            refusal = OutputRefusal::not_regular; // a FIFO that took the name, without a reader
        return refusal == OutputRefusal::none ? last_error() : Error();
    }
    Handle opened(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return last_error();
    refusal = refused(st);
    if (refusal == OutputRefusal::none && (st.st_dev != named.st_dev || st.st_ino != named.st_ino))
        refusal = OutputRefusal::not_regular; // another file took the name since
    if (refusal != OutputRefusal::none)
        return {};
    if (ftruncate(fd, 0) != 0)
        return last_error();
    file = std::move(opened);
    return {};
}

int terminal_columns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 0;
}

namespace {

std::atomic<int> interrupt_signal{0};

// The interrupts are blocked in every thread and taken by one thread of
// their own with sigwait: no handler runs at an arbitrary point of another
// thread, and none is kept waiting by a thread that is busy or stopped.
// (Without that thread, a handler stands in: note_interrupt.)
void wait_for_interrupts(sigset_t signals)
{
    for (;;) {
        int signal_number = 0;
        if (sigwait(&signals, &signal_number) != 0)
            continue;
        int expected = 0;
        if (interrupt_signal.compare_exchange_strong(expected, signal_number))
            continue;
        // The second interrupt: end as the signal ends a process.
        std::signal(signal_number, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal_number);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        std::raise(signal_number);
    }
}

// Where no thread could be started to wait for them: a handler that only
// notes the first interrupt, and ends the process at the second as the
// signal does.  Every call in it is safe in a handler.
extern "C" void note_interrupt(int signal_number)
{
    int expected = 0;
    if (interrupt_signal.compare_exchange_strong(expected, signal_number))
        return;
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

} // namespace

bool console_is_own()
{
    return false; // a terminal stays when its programs end
}

void watch_interrupts()
{
    // Called before the run starts its threads, which take this mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        std::thread(wait_for_interrupts, signals).detach();
        return;
    } catch (const std::system_error&) { // no thread left to start: the handler below
    } catch (const std::bad_alloc&) {
    }
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    action.sa_flags = SA_RESTART; // the run's calls go on where they were
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

int interrupt_status()
{
    const int signal_number = interrupt_signal.load();
    return signal_number == 0 ? 0 : 128 + signal_number;
}

} // namespace platform
