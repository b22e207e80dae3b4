// The listing of folder trees for kestrelfix-tree: a table of the folders,
// and every file to restore in the order of the run.  Folders are reached
// from their parents by name, never through a link, and known afterwards by
// their identity, so that a folder swapped during the run is noticed
// instead of followed.
#ifndef KESTRELFIX_TOOL_TREE_WALK_HPP
#define KESTRELFIX_TOOL_TREE_WALK_HPP

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tool/platform.hpp"

namespace tree {

inline constexpr std::uint32_t NO_PARENT = UINT32_MAX;

struct FolderRecord {
    std::uint32_t parent = NO_PARENT; // NO_PARENT: a folder named on the command line
    std::string leaf;                 // its name in the parent
    std::string path;                 // the name the messages show
    platform::FolderIdentity identity;
};

// One entry of the run: a file to restore, or a folder that could not be
// listed (listing_error is then the system's reason).
struct Item {
    std::uint32_t folder = 0; // the file's folder, or the folder that could not be listed
    platform::Error listing_error;
    std::string leaf;
    std::uint64_t size = 0;     // when sizes were asked for
    bool backup_listed = false; // leaf + ".bak" was in the folder's listing too
    bool is_file() const { return !listing_error; }
};

struct Listing {
    std::vector<FolderRecord> folders;
    std::vector<Item> items;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// The name of a file in a folder shown as folder_path: "dir/name", and
// "dir/name" also for "dir/" (on Windows "dir\name", also for "dir/",
// "dir\" and "D:").
std::string join_path(const std::string& folder_path, const std::string& leaf);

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
    FolderCache(const std::vector<FolderRecord>& folders, std::size_t capacity);

    struct Lookup {
        std::shared_ptr<const platform::Folder> folder; // null on failure
        std::uint32_t failed_folder = NO_PARENT;        // the folder that could not be opened again
        platform::Error error;                          // why; none when it is another folder now
    };
    Lookup get(std::uint32_t index);

    // A folder just opened by the walk.
    void add(std::uint32_t index, platform::Folder folder);

private:
    using Shared = std::shared_ptr<const platform::Folder>;
    Lookup get_locked(std::uint32_t index);

    const std::vector<FolderRecord>& folders_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, Shared> roots_;
    std::list<std::uint32_t> recent_; // most recently used first
    struct Held {
        Shared folder;
        std::list<std::uint32_t>::iterator place;
    };
    std::unordered_map<std::uint32_t, Held> held_;
};

// Lists the trees under the folders roots (paths as the messages show
// them): pre-order, depth first, the entries of each folder sorted by their
// bytes.  Names ending in the backup suffix are passed over, but for a
// backup whose file is not beside it, which is listed under the file's name;
// anything but files and folders is passed over.  with_sizes: each file's size is taken too.
// found counts the files as they are listed.  cache is the one made for
// listing's folders.
void walk(const std::vector<std::string>& roots, Listing& listing, FolderCache& cache, bool with_sizes,
          std::atomic<std::uint64_t>& found);

} // namespace tree

#endif
