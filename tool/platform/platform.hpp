// The services of the operating system that the tools use, with one
// implementation per system: platform_posix.cpp and platform_windows.cpp.
//
// Files are named relative to a folder held open, so that a folder renamed
// or replaced by someone else during a run cannot lead the tools elsewhere.
// Every call returns an Error: empty (false) for success, else the system's
// code for the failure.
#ifndef KESTRELFIX_TOOL_PLATFORM_PLATFORM_HPP
#define KESTRELFIX_TOOL_PLATFORM_PLATFORM_HPP

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// An error that knows its kind: the system category for what a system call
// reported (errno on POSIX, GetLastError on Windows), the generic category
// for an errno of the C library (its streams, or a constant such as ENOMEM
// that shared code puts).  The two are different numbers on Windows.  An
// empty error (value 0) is success.
using Error = std::error_code;

// An errno of the C library as an Error.
inline Error c_error(int errno_value)
{
    return {errno_value, std::generic_category()};
}

// The text users see for any error: the system's own words for a system
// error (FormatMessage on Windows), the C library's for its errno.
std::string error_text(const Error& error);

// An open file or folder, closed when it goes.
class Handle {
public:
    using Native = std::intptr_t; // a descriptor, or a HANDLE
    static constexpr Native none = -1;

    Handle() = default;
    explicit Handle(Native native) : native_(native) {}
    Handle(Handle&& other) noexcept : native_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other) {
            close();
            native_ = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }

    bool is_open() const { return native_ != none; }
    Native native() const { return native_; }
    // Gives the native handle up without closing it.
    Native release()
    {
        const Native held = native_;
        native_ = none;
        return held;
    }

    // Closes now; the error tells whether the system reported a failure
    // (some filesystems report a lost write only here).
    Error close();

private:
    Native native_ = none;
};

// A folder held open, with the path it was opened by.  Names of files in it
// are single components; on systems that name files only by whole paths the
// path serves to make those, while the open folder keeps it from being
// renamed or removed.
// What a file that the process creates in a folder gets there, where the
// folder's status makes that certain: its owner and group, and exactly the
// permission bits it is made with less the umask.  Certain only in a folder
// of the process's own user (no one else may change its group, its
// set-group-ID bit or the rights it passes on) on a filesystem that gives a
// new file its maker's user.
struct NewFiles {
    bool certain = false;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
};

struct Folder {
    Handle handle;
    std::string path;
    // Found when open_folder_no_link or open_subfolder opened the folder;
    // elsewhere (make_folder, and on Windows) not certain.
    NewFiles new_files;
    // The filesystem the folder is on, as FolderIdentity tells it, where
    // open_folder_no_link or open_subfolder opened it; else 0, not known.
    std::uint64_t device = 0;
};

// What the tools compare of a file.
// What an entry is in itself, links not followed.  On Windows a reparse
// point is a link only when it is a symbolic link; a junction (or a volume
// mounted on a folder) is a junction, and any other kind is a reparse point.
enum class FileType { regular, folder, link, fifo, device, socket, junction, reparse_point, other };

struct FileStatus {
    bool regular = false; // a regular file (on Windows: a disk file, not a folder)
    bool link = false;    // a symbolic link or other reparse point itself
    FileType type = FileType::other;
    std::uint64_t size = 0;
    std::int64_t modified = 0; // modification time, in the system's finest unit
    std::int64_t accessed = 0; // access time, in the same unit
    std::uint64_t device = 0;  // device and inode: together, which file it is
    std::uint64_t inode = 0;
    std::uint32_t mode = 0; // permission bits (0 on Windows)
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t links = 1; // the names the file has (hard links)
};

inline bool same_file(const FileStatus& a, const FileStatus& b)
{
    return a.device == b.device && a.inode == b.inode;
}

// Whether now, looked up by name, is still the regular file then was: the
// same file, of the same size and modification time.
inline bool unchanged(const FileStatus& now, const FileStatus& then)
{
    return same_file(now, then) && now.regular && !now.link && now.size == then.size && now.modified == then.modified;
}

// path split into the folder that holds its last component, and that
// component: "a/b/c" into "a/b/" and "c", "c" into "" and "c".  Slashes at
// the end stay with the last component, so that "d/" still names a folder.
struct SplitPath {
    std::string folder;
    std::string leaf;
};
SplitPath split_path(const std::string& path);

// leaf appended to path, the name of a folder, as a name in that folder:
// "dir/name", also for "dir/" (on Windows "dir\name", also for "dir/",
// "dir\" and "D:").
void append_path(std::string& path, const std::string& leaf);

inline std::string join_path(const std::string& folder_path, const std::string& leaf)
{
    std::string path;
    path.reserve(folder_path.size() + 1 + leaf.size());
    path = folder_path;
    append_path(path, leaf);
    return path;
}

// The name a program was started under (argv[0], which may be null), without
// its folder, nor on Windows its ".exe" in any case; fallback when that
// leaves nothing.
std::string program_name(const char* argv0, const std::string& fallback);

// Opens the folder at path ("" is the current folder), following links.
Error open_folder(const std::string& path, Folder& folder);

// Opens name in folder for reading, following a symbolic link unless told
// not to (a link then fails to open).  Never waits for a writer (a FIFO)
// and never takes a terminal as its own.  On Windows no other program may
// write the file while it is open.
Error open_for_reading(const Folder& folder, const std::string& name, Handle& file, bool follow_link = true);

Error status(const Handle& file, FileStatus& status);

// The status of name in folder: of the file a symbolic link leads to when
// follow_link, else of the link itself.
Error status_at(const Folder& folder, const std::string& name, bool follow_link, FileStatus& status);

// Reads up to into.size() bytes at offset; count 0 at the end of the file.
// A read may give fewer bytes than asked before the end.
Error read_at(const Handle& file, std::uint64_t offset, std::span<std::uint8_t> into, std::size_t& count);

// Writes all of bytes; written says how many the system took before a failure.
Error write_all(const Handle& file, std::span<const std::uint8_t> bytes, std::size_t& written);

// Renames from to to, both in folder, never replacing an entry named to
// (a file, a folder or a link): that fails and changes nothing.  file is
// from, held open; on Windows the rename goes through a handle to the entry
// from, and is refused when that entry is neither file nor a link.  The file
// keeps its modification time.
//
// On a filesystem with neither a rename that refuses to replace nor hard
// links (FAT and exFAT through FUSE), the name to is first reserved by
// creating it as a file of PLACEHOLDER_TEXT, which fails when the name is
// taken, and from is then renamed over it.  A process killed in between
// leaves that placeholder under to.
Error rename_no_replace(const Folder& folder, const Handle& file, const std::string& from, const std::string& to);

// What the placeholder of rename_no_replace holds, so that a later run can
// tell it from a file of anyone else's (an empty file, say).
inline constexpr char PLACEHOLDER_TEXT[] =
    "kestrelfix: this name was reserved for the backup of a file being restored; "
    "a later run of kestrelfix-tree over this folder puts the backup here\n";

// Renames from over to, both in folder, when to is still the placeholder
// expected (as replace_if_unchanged checks it); file is from, held open, and
// keeps its modification time.  changed is set, and nothing changed, when to
// is another file now, or from is no longer file.
Error replace_placeholder(const Folder& folder, const Handle& file, const std::string& from, const std::string& to,
                          const FileStatus& placeholder, bool& changed);

// Creates name in folder as a new file for writing: fails when any entry of
// that name exists, a symbolic link included.  Its permission bits are
// like's less the process's umask, without set-user-ID, set-group-ID and
// sticky, as a copy gets them; run as root, it gets like's owner and group,
// and when it cannot have them (a filesystem that refuses the change) it is
// removed again and the call fails.  Until it has its owner and group no one
// but its owner may open it.  Where folder.new_files makes the new file's
// owner and group certain, they are not looked at again: a file that gets
// like's at once is made with its final bits.  On POSIX an ACL that it got
// from a folder that may have a default ACL is taken away before anything is
// written into it: its bits alone say who may open it.  On Windows it is made with like_file's
// security descriptor (the file that like tells of, open for reading): its
// DACL, and its owner and group where the process may give them; where the
// system refuses the DACL too, the file has the rights that the folder
// passes on to new files.
Error create_new(const Folder& folder, const std::string& name, const Handle& like_file, const FileStatus& like,
                 Handle& file);

// Gives file, made by create_new and its content now written, what it
// could not have had while it was written: on Windows like_file's read-only
// and hidden attributes.  Nothing on POSIX.
Error finish_new(const Handle& file, const Handle& like_file);

// Gives file, just made by create_new in a folder that make_folder made,
// like_file's security descriptor exactly as like_file has it: a new file's
// DACL is joined by what its folder passes on, and that folder's DACL is the
// run's own until the end.  Its owner and group too where the process may
// give them; where the system refuses the DACL, file keeps what it was made
// with.  Nothing on POSIX, where create_new gives the owner and bits.
Error copy_security(const Handle& file, const Handle& like_file);

// What replace_if_unchanged found.
enum class Replacement {
    done,           // from is under to now, and the file that was there is gone
    target_changed, // to is not the file expected: nothing was changed
    source_changed, // from is not the file written: nothing is under to that was not there
};

// Moves from over to, both in folder, when to is still the regular file
// expected (the same file, of the same size and modification time) and from
// is still written, the file made under that name (its status taken through
// the handle written through).  Afterwards the file under to must be
// written: when another program put something else under from, the move is
// undone where the system can undo it, and where it cannot (a filesystem
// that cannot swap two names), what took the place of to is moved back to
// from, so that to is empty rather than another program's.
Error replace_if_unchanged(const Folder& folder, const std::string& from, const FileStatus& written,
                           const std::string& to, const FileStatus& expected, Replacement& result);

// Removes name in folder if it is still file (by its identity); another
// entry that took the name meanwhile is left alone.
Error remove_same(const Folder& folder, const std::string& name, const FileStatus& file);

// Removes name, a file the tools made, from folder (on Windows even one
// marked read-only).
Error remove(const Folder& folder, const std::string& name);

// Keeps files that the process opens from taking the place of a closed
// standard input, output or error (and so from receiving its messages), and
// from ending the process with a signal when its output is a closed pipe.
// Returns the error that writing to standard output would have met when it
// was closed, none when it was open.
Error prepare_standard_streams();

// Whether error says that there is no file under the name to open as asked:
// none at all, or a link where links are not followed.
bool is_absent(const Error& error);

// The error of a filesystem that has no room left.
Error no_space();

// Whether error says that create_new found the name taken.
bool is_name_taken(const Error& error);

// Whether error says that the system refused access (to a folder's listing).
bool is_refusal(const Error& error);

// Whether folder is the root of its filesystem: a drive's or a share's
// root on Windows, a mount point (or "/") on POSIX.
bool is_filesystem_root(const Folder& folder);

// Whether name, an entry at the root of a filesystem, is a folder that the
// system keeps for itself there: System Volume Information and
// $RECYCLE.BIN (in any case) on Windows, lost+found on POSIX.
bool is_system_folder(const std::string& name);

// Whether error says that a name is too long for its filesystem.
bool is_name_too_long(const Error& error);

// The longest name, in bytes of UTF-8, that the filesystem of folder surely
// takes: its own limit where it tells one (in characters on Windows, which
// a name never has more of than bytes), else 255.
std::size_t longest_name(const Folder& folder);

// Durability of what a run wrote.  On POSIX, sync_filesystem writes
// everything of the filesystem of folder through to its disk (syncfs), once
// for all the files; flush_before_close does nothing.  On Windows each
// written file is flushed (FlushFileBuffers) by flush_before_close before it
// is closed, and sync_filesystem does nothing.  A run that calls both has
// made its files durable on either system.
Error sync_filesystem(const Folder& folder);
Error flush_before_close(const Handle& file);

// The full path of the running executable, or "" where the system cannot tell it.
std::string executable_path();

// ---- Walking a folder tree ----

// Which folder a held folder is: device and inode (on Windows, the volume's
// serial number and the file's index).  A name that leads to another folder
// later is told by a different identity.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// What an entry of a folder is in itself: a link (and on Windows any
// reparse point: junctions, mount points) is "other", whatever it leads to,
// as are devices, FIFOs and sockets.
enum class EntryKind { file, folder, other };

struct FolderEntry {
    std::string name;
    EntryKind kind = EntryKind::other;
    std::uint64_t inode = 0; // with the folder's device, which file it is (0: not told)
};

// Names that differ only in the case of their letters name the same file;
// a backslash separates the folders of a path (it is no byte of a name).
#ifdef _WIN32
inline constexpr bool names_ignore_case = true;
inline constexpr bool backslash_separates = true;
#else
inline constexpr bool names_ignore_case = false;
inline constexpr bool backslash_separates = false;
#endif

// Opens the folder at path ("" is the current folder) and tells which it
// is; a link as the last component is not followed (it fails).
Error open_folder_no_link(const std::string& path, Folder& folder, FolderIdentity& identity);

// Opens the folder name in parent, never through a link, and tells which
// it is.  Where the system names files by whole paths, the new Folder's path
// is the parent's with name; elsewhere it is left empty, so that a deep
// tree's folders do not each hold a path as long as their depth.
Error open_subfolder(const Folder& parent, const std::string& name, Folder& folder, FolderIdentity& identity);

// Every entry of folder but "." and "..", in the system's order.  The
// entries are told apart without following any link.
Error list_folder(const Folder& folder, std::vector<FolderEntry>& entries);

// ---- One run at a time over a folder ----

// A folder above another one, held open so that it stays the one found, and
// whether lock_folder can claim it (a folder that may not be read can only
// be held for its identity).
struct HeldFolder {
    Handle handle;
    FolderIdentity identity;
    bool lockable = false;
};

// The folders that hold folder: its parent first, up to the root of the
// system's tree of folders, across mount points.
Error folders_above(const Folder& folder, std::vector<HeldFolder>& above);

// A run's claim on a folder: exclusive for the folders it restores, shared
// for each folder that holds one of them.
enum class LockMode { exclusive, shared };

// Claims the folder open as folder, whose identity is identity, for as long
// as lock stays open (the process's end lets it go, however it ends).
// Claims of other processes on the same folder are kept apart: exclusive
// against any other, shared against exclusive.  Fails at once, never
// waiting, with an error for which is_claimed_elsewhere holds when another
// process's claim conflicts.  POSIX: flock on the folder's open file; on
// Windows named objects keyed by the identity.
Error lock_folder(const Handle& folder, const FolderIdentity& identity, LockMode mode, Handle& lock);

bool is_claimed_elsewhere(const Error& error);

// ---- Copying a tree into another folder ----

// Creates the folder name in parent, where only the process's own user may
// enter it (POSIX: mode 0700 and no ACL, not even one that parent's default
// ACL passes on; Windows: a protected DACL that grants the
// process's user alone, passed on to what is made in it), and opens it; when
// an entry of that name is there already, opens it instead if it is a folder
// (created is then false).  A link under the name is never followed: that
// fails; so does a folder made under the name by another user between the
// two steps (on Windows the folder is made and opened in one call, relative
// to parent's handle, so there is no such moment).  The new Folder's path is
// as open_subfolder gives it.
Error make_folder(const Folder& parent, const std::string& name, Folder& folder, bool& created);

// Makes the folder held its own user's alone while a run writes in it, as
// make_folder makes a new one: the process's user becomes its owner and it
// keeps its owner's permission bits alone (and its set-group-ID bit, which
// tells new files' group as it did when it was opened), without ACLs, until
// set_folder_metadata gives it its own.  A folder that an earlier run made,
// and another user owns now, can then no longer have names put in it,
// swapped or read while the run works.  Where the filesystem keeps no
// permission bits (FAT), the refused change of bits is let be.  On Windows
// the folder gets the DACL that make_folder gives a new one (its owner
// stays: taking it needs a privilege, and the DACL keeps everyone else out
// all the same).
Error keep_to_self(const Folder& folder);

// The user the process runs as, as FileStatus::owner tells owners (0 on
// Windows, where status tells no owner).
std::uint32_t running_user();

// Opens the existing regular file name in folder for writing at its end,
// never through a link; the caller checks that it is the file it looked at.
Error open_to_append(const Folder& folder, const std::string& name, Handle& file);

// Copies up to length bytes of from, from offset on, to the end of to,
// within the system (a clone of the blocks where the filesystem shares
// them); copied says how many.  unsupported: the system cannot copy between
// these two files at all (nothing was copied, the caller copies by reading
// and writing).
Error copy_range(const Handle& from, std::uint64_t offset, const Handle& to, std::uint64_t length,
                 std::uint64_t& copied, bool& unsupported);

// Gives file the modification and access times of like.
Error set_times(const Handle& file, const FileStatus& like);

// Gives the folder held like's permission bits (never set-user-ID,
// set-group-ID or sticky, and less the umask) and times, and where the
// process may (root) its owner and group.  On Windows it gets the security
// descriptor of like_folder, the folder that like tells of, held open: its
// DACL exactly as it is, and its owner and group where the process may give
// them; where the system refuses the DACL too (or tells none), the folder
// keeps the DACL that make_folder gave it, open to the process's user alone.
// Then the times.
Error set_folder_metadata(const Folder& folder, const Handle& like_folder, const FileStatus& like);

// The target of the symbolic link name in folder, as the system holds it.
Error read_link(const Folder& folder, const std::string& name, std::string& target);

// Creates the symbolic link name in folder to target, never replacing an
// entry; it gets like's times and, where the process may, owner and group.
Error create_link(const Folder& folder, const std::string& name, const std::string& target, const FileStatus& like);

// Whether error says that the process may not make symbolic links at all
// (on Windows, without the privilege to create them nor the developer mode
// that lets anyone).  Never on POSIX.
bool is_link_refused(const Error& error);

// The free space that the process may fill on the filesystem of folder,
// its whole size, and the unit in which it gives space to files.
struct Space {
    std::uint64_t available = 0;
    std::uint64_t size = 0;
    std::uint64_t block = 4096;
};
Error free_space(const Folder& folder, Space& space);

// ---- The console and the process ----

enum class Stream { output, error };

// Whether the standard stream is a terminal (a console on Windows).
bool is_terminal(Stream stream);

// Whether standard output and standard error lead to the same file (the
// same device and inode, as with "> log 2>&1"), so that what goes to both
// need be written once.  False when the system cannot tell.
bool standard_streams_are_one_file();

// The status of what the standard stream leads to: a log file that a shell
// redirection made is a regular file.
Error status_of_stream(Stream stream, FileStatus& status);

// Why an existing entry is not taken as a file of the tool's own output.
enum class OutputRefusal { none, link, not_regular, other_links, other_owner };

// Opens the file at path for a file of the tool's own (the report): a new
// file, created only where no entry of that name is, or an existing regular
// file of the running user with one name, emptied through the handle.  A
// link as the last component is never followed, a FIFO never waited for, a
// terminal never taken as the process's own.  Any other entry is not
// written: refusal says why and the error is empty.  (On Windows the owner
// is not compared.)
Error create_output(const std::string& path, Handle& file, OutputRefusal& refusal);

// How many characters a line of the terminal on standard error holds, as the
// terminal tells; 0 when it does not.
int terminal_columns();

// Whether the console is the process's alone: on Windows, a console window
// that was opened for it (a double-click in Explorer; GetConsoleProcessList
// counts one), which closes as soon as the process ends.  False on POSIX.
bool console_is_own();

// From now on the first interrupt (Ctrl-C or SIGTERM; on Windows the
// console's Ctrl+C and Ctrl+Break) is only noted, for the run to stop
// starting new work; a second one ends the process at once (on Windows with
// status 1).  Where the system lets no thread be started to wait for them,
// they are noted all the same.
void watch_interrupts();

// 0 while no interrupt came, else the exit status it calls for: 128 + the
// signal's number (130, 143), and 1 on Windows.
int interrupt_status();

} // namespace platform

#endif
