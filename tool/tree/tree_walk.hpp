// The listing of folder trees for kestrelfix-tree: a table of the folders,
// and every file to restore in the order of the run.  Folders are reached
// from their parents by name, never through a link, and known afterwards by
// their identity, so that a folder swapped during the run is noticed
// instead of followed.
#ifndef KESTRELFIX_TOOL_TREE_TREE_WALK_HPP
#define KESTRELFIX_TOOL_TREE_TREE_WALK_HPP

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tool/platform/platform.hpp"

namespace tree {

// A folder of the listing.  Only its own name is kept: the path that the
// messages show is built from the chain of parents when a line is printed,
// so that the listing grows with the number of folders and their depth, not
// with the depth squared.  A record never moves once made.
struct FolderRecord {
    const FolderRecord* parent = nullptr; // null: a folder named on the command line
    std::string name;                     // its name in the parent; for a named folder, the path as given
    platform::FolderIdentity identity;
};

// The name of folder that the messages show.
std::string folder_path(const FolderRecord& folder);

// Why a folder was passed over, not entered.
enum class NotEntered : std::uint8_t {
    no,
    other_filesystem, // with --one-file-system, a folder on another filesystem
    system_folder,    // at the root of a filesystem, a folder the system keeps for itself
    refused,          // at the root of a filesystem, a folder whose listing is refused
    walked_already,   // a folder walked already, reached again (a bind mount); listed only when everything is asked for
};

// One entry of the run: a file to restore, a folder that could not be
// listed (listing_error is then the system's reason), or a folder that was
// not entered (and when its listing was refused, listing_error says why).
struct Item {
    const FolderRecord* folder = nullptr; // the file's folder, or the folder that was not listed
    platform::Error listing_error;
    std::string leaf;
    std::uint64_t size = 0;     // when sizes were asked for
    bool backup_listed = false; // leaf + ".bak" was in the folder's listing too
    NotEntered not_entered = NotEntered::no;
    // Named as a resume's unfinished file: the file it was made for, listed
    // with its backup beside it; empty for any other entry.
    std::string leftover_for;
    bool special = false; // neither file nor folder: a link, a FIFO, a device (listed only when asked)
    // Listed only when everything is asked for: a file of the run itself (its
    // report, its log), and for a folder walked already, the folder it is.
    bool own_file = false;
    const FolderRecord* walked_as = nullptr;
    bool is_file() const { return !listing_error && not_entered == NotEntered::no; }
};

// The file as the messages show it; for a folder that could not be listed,
// the folder.
std::string item_path(const Item& item);

// The folders of a listing: a deque, so that records stay where they are
// while the walk adds more and other threads read them.
using FolderRecords = std::deque<FolderRecord>;

// Where the walk hands its entries as it lists them, in the order of the
// listing, a few at a time.
class Feed {
public:
    virtual ~Feed() = default;
    // Takes the entries listed since the last call (and may empty items).
    // Returns false when the walk is to stop.
    virtual bool take(std::vector<Item>& items) = 0;
};

// Whether name ends in the backup suffix (in any case where the system
// ignores case in names).
bool is_backup_name(const std::string& name);

// Folders held open, shared by the threads that restore their files: the
// folders named on the command line for the whole run, the others up to a
// small number, the least recently used given up first.  A folder given up
// is opened again from its parent by name, and only if it is still the
// folder that was listed.
class FolderCache {
public:
    explicit FolderCache(std::size_t capacity);

    struct Lookup {
        std::shared_ptr<const platform::Folder> folder; // null on failure
        const FolderRecord* failed_folder = nullptr;    // the folder that could not be opened again
        platform::Error error;                          // why; none when it is another folder now
    };
    Lookup get(const FolderRecord* record);

    // A folder just opened by the walk.
    void add(const FolderRecord* record, platform::Folder folder);

private:
    using Shared = std::shared_ptr<const platform::Folder>;
    Lookup get_locked(const FolderRecord* record);
    void add_locked(const FolderRecord* record, platform::Folder folder);

    const std::size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<const FolderRecord*, Shared> roots_;
    std::list<const FolderRecord*> recent_; // most recently used first
    struct Held {
        Shared folder;
        std::list<const FolderRecord*>::iterator place;
    };
    std::unordered_map<const FolderRecord*, Held> held_;
};

// A folder named on the command line, opened before the walk (error: why it
// could not be).
struct Root {
    std::string path; // as the messages show it
    platform::Folder folder;
    platform::FolderIdentity identity;
    platform::Error error;
};

// Lists the trees under the folders roots: pre-order, depth first, the
// entries of each folder sorted by their bytes, each handed to feed as soon
// as it is listed.  A folder is walked once: one reached again (a bind
// mount of a folder walked already) is passed over.  Names ending in the
// backup suffix are passed over, but for a backup whose file is not beside
// it, which is listed under the file's name; anything but files and folders
// is passed over, unless everything is asked for (then each is an item,
// special, and each file's size is the larger of it and its backup).  The kind of each entry comes from the folder's
// listing; with_sizes: each file's size is asked for too.  one_file_system: a folder on another filesystem than the
// root it is under is not entered; it is an entry of its own.  folders receives a record for every folder met; cache
// holds the folders opened.  own_files are files of the run itself (its report, its log), by device and inode: never
// listed as files to restore.  When everything is asked for, each of them is an item (own_file), and so is a folder
// reached again (walked_already).  A folder whose listing cannot get memory is one that could not be listed
// (not_enough_memory); any other allocation that fails ends the walk with std::bad_alloc, every entry handed on
// whole.
void walk(std::vector<Root> roots, FolderRecords& folders, FolderCache& cache, bool with_sizes, bool one_file_system,
          Feed& feed, bool everything = false, std::vector<platform::FolderIdentity> own_files = {});

} // namespace tree

#endif
