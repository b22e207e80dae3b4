#include "tool/tree/tree_walk.hpp"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "tool/job/outcome.hpp"
#include "tool/job/resume.hpp"

namespace tree {

using platform::append_path;

std::string folder_path(const FolderRecord& folder)
{
    std::vector<const FolderRecord*> chain;
    std::size_t length = 0;
    for (const FolderRecord* at = &folder; at != nullptr; at = at->parent) {
        chain.push_back(at);
        length += at->name.size() + 1;
    }
    std::string path;
    path.reserve(length);
    path = chain.back()->name;
    for (auto at = chain.rbegin() + 1; at != chain.rend(); ++at)
        append_path(path, (*at)->name);
    return path;
}

std::string item_path(const Item& item)
{
    std::string path = folder_path(*item.folder);
    if (item.is_file()) {
        path.reserve(path.size() + 1 + item.leaf.size());
        append_path(path, item.leaf);
    }
    return path;
}

namespace {

// name as the system compares names.
std::string folded(std::string name)
{
    if (platform::names_ignore_case)
        for (char& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
    return name;
}

} // namespace

bool is_backup_name(const std::string& name)
{
    constexpr std::size_t length = sizeof BACKUP_SUFFIX - 1;
    return name.size() >= length && folded(name.substr(name.size() - length)) == BACKUP_SUFFIX;
}

FolderCache::FolderCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

FolderCache::Lookup FolderCache::get(const FolderRecord* record)
{
    const std::lock_guard lock(mutex_);
    return get_locked(record);
}

FolderCache::Lookup FolderCache::get_locked(const FolderRecord* record)
{
    // The folders from the nearest one held down to record, opened in turn.
    std::vector<const FolderRecord*> chain;
    Shared held;
    for (const FolderRecord* at = record; !held; at = at->parent) {
        if (const auto root = roots_.find(at); root != roots_.end()) {
            held = root->second;
        } else if (const auto found = held_.find(at); found != held_.end()) {
            recent_.splice(recent_.begin(), recent_, found->second.place);
            held = found->second.folder;
        } else if (at->parent == nullptr) {
            return {nullptr, at, {}}; // a folder named on the command line is never given up
        } else {
            chain.push_back(at);
        }
    }
    while (!chain.empty()) {
        const FolderRecord* at = chain.back();
        chain.pop_back();
        platform::Folder folder;
        platform::FolderIdentity identity;
        if (const platform::Error error = platform::open_subfolder(*held, at->name, folder, identity))
            return {nullptr, at, error};
        if (!(identity == at->identity))
            return {nullptr, at, {}};
        add_locked(at, std::move(folder));
        held = held_.at(at).folder;
    }
    return {held, nullptr, {}};
}

void FolderCache::add(const FolderRecord* record, platform::Folder folder)
{
    // The walk adds while the workers look up.
    const std::lock_guard lock(mutex_);
    add_locked(record, std::move(folder));
}

void FolderCache::add_locked(const FolderRecord* record, platform::Folder folder)
{
    auto shared = std::make_shared<const platform::Folder>(std::move(folder));
    if (record->parent == nullptr) {
        roots_[record] = std::move(shared);
        return;
    }
    recent_.push_front(record);
    held_[record] = {std::move(shared), recent_.begin()};
    while (held_.size() > capacity_) {
        held_.erase(recent_.back()); // closed when its last user lets it go
        recent_.pop_back();
    }
}

namespace {

struct Frame {
    const FolderRecord* folder;
    std::vector<platform::FolderEntry> entries;
    std::size_t next = 0;
    // The folder is the root of its filesystem (a drive, a mount point):
    // its folders that the system keeps for itself, and those whose listing
    // is refused, are not entered.
    bool at_filesystem_root = false;
    // Entries that are backups without their file beside them: what an
    // interrupted run, or the user, left.  Each is listed under the name of
    // its file, which restore_entry_in looks for beside it.
    std::vector<bool> lone_backup;
    // Files with a backup beside them in the listing.
    std::vector<bool> has_backup;
    // Files named as a resume's unfinished file: the file it was made for,
    // whose backup is beside it; empty for the others.
    std::vector<std::string> leftover_of;
};

// The files named as a resume's unfinished file, and the file each was made
// for: in the long form, the name tells; the short form is made only for a
// file whose long form would pass longest, so that is looked for beside a
// backup, and taken when there is just one.
void find_leftovers(Frame& frame, const std::unordered_set<std::string>& names, std::size_t longest)
{
    constexpr std::size_t long_form_extra = 1 + (sizeof TEMPORARY_INFIX - 1) + 10;
    std::string only_long_file;
    std::size_t long_files = 0;
    for (std::size_t i = 0; i < frame.entries.size(); ++i) {
        const platform::FolderEntry& entry = frame.entries[i];
        if (entry.kind != platform::EntryKind::file)
            continue;
        std::string leaf;
        if (is_temporary_name(entry.name, leaf) && !leaf.empty() && names.count(folded(leaf + BACKUP_SUFFIX)) != 0)
            frame.leftover_of[i] = leaf;
        if (frame.has_backup[i] && entry.name.size() + long_form_extra > longest) {
            only_long_file = entry.name;
            ++long_files;
        }
    }
    if (long_files != 1)
        return;
    for (std::size_t i = 0; i < frame.entries.size(); ++i) {
        std::string leaf;
        if (frame.entries[i].kind == platform::EntryKind::file && is_temporary_name(frame.entries[i].name, leaf) &&
            leaf.empty())
            frame.leftover_of[i] = only_long_file;
    }
}

void find_lone_backups(Frame& frame, std::size_t longest)
{
    std::unordered_set<std::string> names;
    for (const platform::FolderEntry& entry : frame.entries)
        names.insert(folded(entry.name));
    frame.lone_backup.assign(frame.entries.size(), false);
    frame.has_backup.assign(frame.entries.size(), false);
    frame.leftover_of.assign(frame.entries.size(), std::string());
    for (std::size_t i = 0; i < frame.entries.size(); ++i) {
        const platform::FolderEntry& entry = frame.entries[i];
        if (entry.kind != platform::EntryKind::file)
            continue;
        if (is_backup_name(entry.name))
            frame.lone_backup[i] =
                names.count(folded(entry.name.substr(0, entry.name.size() - (sizeof BACKUP_SUFFIX - 1)))) == 0;
        else
            frame.has_backup[i] = names.count(folded(entry.name + BACKUP_SUFFIX)) != 0;
    }
    find_leftovers(frame, names, longest);
}

struct IdentityHash {
    std::size_t operator()(const platform::FolderIdentity& identity) const
    {
        return std::hash<std::uint64_t>{}(identity.inode * 0x9E3779B97F4A7C15u ^ identity.device);
    }
};

class Walker {
public:
    Walker(FolderRecords& folders, FolderCache& cache, bool with_sizes, bool one_file_system, Feed& feed,
           bool everything, std::vector<platform::FolderIdentity> own_files)
        : folders_(folders), cache_(cache), with_sizes_(with_sizes), one_file_system_(one_file_system),
          everything_(everything), own_files_(std::move(own_files)), feed_(feed)
    {
    }

    // false once the feed wants no more.
    bool root(Root root)
    {
        FolderRecord& record = add_record(nullptr, root.path);
        record.identity = root.identity;
        if (root.error) {
            fail(&record, root.error);
            return going_;
        }
        root_device_ = record.identity.device;
        if (!walked_.emplace(root.identity, &record).second)
            return going_;
        const bool at_root = platform::is_filesystem_root(root.folder);
        descend(&record, std::move(root.folder), at_root, false);
        while (!stack_.empty() && going_)
            step();
        return going_;
    }

    // Hands what was listed to the feed.
    void publish()
    {
        if (!pending_.empty() && going_)
            going_ = feed_.take(pending_);
        pending_.clear();
    }

private:
    FolderRecord& add_record(const FolderRecord* parent, const std::string& name)
    {
        // emplace_back returns the element it made, which the listing keeps.
        // cppcheck-suppress returnTempReference
        return folders_.emplace_back(FolderRecord{parent, name, {}});
    }

    void fail(const FolderRecord* folder, platform::Error error)
    {
        add_item({folder, error, {}, 0, false, NotEntered::no, {}, false});
    }

    // A folder whose listing failed: at the root of a filesystem, when it
    // was refused, one not entered; else a failure.
    void listing_failed(const FolderRecord* folder, platform::Error error, bool in_filesystem_root)
    {
        if (in_filesystem_root && platform::is_refusal(error))
            add_item({folder, error, {}, 0, false, NotEntered::refused, {}, false});
        else
            fail(folder, error);
    }

    void add_item(Item item)
    {
        pending_.push_back(std::move(item));
        if (pending_.size() >= HAND_ON)
            publish();
    }

    // Lists an opened folder and makes it the one walked next.  at_root:
    // the folder is the root of its filesystem; in_root: its parent is.
    void descend(const FolderRecord* record, platform::Folder folder, bool at_root, bool in_root)
    {
        // What came before goes to the workers before a listing that may
        // take a while (a folder of a cold disk).
        publish();
        // A listing too large for the memory left fails its folder alone,
        // once what it held is free.
        platform::Error error;
        try {
            Frame frame{record, {}, 0, at_root, {}, {}, {}};
            error = platform::list_folder(folder, frame.entries);
            if (!error) {
                std::sort(
                    frame.entries.begin(), frame.entries.end(),
                    [](const platform::FolderEntry& a, const platform::FolderEntry& b) { return a.name < b.name; });
                find_lone_backups(frame, platform::longest_name(folder));
                stack_.push_back(std::move(frame));
                cache_.add(record, std::move(folder));
                return;
            }
        } catch (const std::bad_alloc&) {
            if (!stack_.empty() && stack_.back().folder == record)
                stack_.pop_back();
            error = std::make_error_code(std::errc::not_enough_memory);
        }
        listing_failed(record, error, in_root);
    }

    void step()
    {
        Frame& frame = stack_.back();
        if (frame.next == frame.entries.size()) {
            stack_.pop_back();
            return;
        }
        const FolderRecord* record = frame.folder;
        const bool lone_backup = frame.lone_backup[frame.next];
        const bool has_backup = frame.has_backup[frame.next];
        const platform::FolderEntry entry = std::move(frame.entries[frame.next++]);
        if (entry.kind == platform::EntryKind::other && !everything_)
            return;
        if (entry.kind == platform::EntryKind::file && is_backup_name(entry.name) && !lone_backup)
            return;
        if (entry.kind == platform::EntryKind::file && is_own_file(record->identity.device, entry.inode)) {
            if (everything_) {
                Item own{record, {}, entry.name, 0, false, NotEntered::no, {}, false};
                own.own_file = true;
                add_item(std::move(own));
            }
            return;
        }

        // The folder of the entry, opened again if it was given up since.
        const FolderCache::Lookup lookup = cache_.get(record);
        if (entry.kind == platform::EntryKind::folder) {
            FolderRecord& sub = add_record(record, entry.name);
            const bool in_root = frame.at_filesystem_root;
            if (in_root && platform::is_system_folder(entry.name)) {
                add_item({&sub, {}, {}, 0, false, NotEntered::system_folder, {}, false});
                return;
            }
            if (!lookup.folder) {
                fail(&sub, lookup.error);
                return;
            }
            platform::Folder folder;
            if (const platform::Error error =
                    platform::open_subfolder(*lookup.folder, entry.name, folder, sub.identity)) {
                listing_failed(&sub, error, in_root);
                return;
            }
            if (one_file_system_ && sub.identity.device != root_device_) {
                add_item({&sub, {}, {}, 0, false, NotEntered::other_filesystem, {}, false});
                return;
            }
            if (const auto [first, is_new] = walked_.emplace(sub.identity, &sub); !is_new) {
                if (everything_) {
                    Item again{&sub, {}, {}, 0, false, NotEntered::walked_already, {}, false};
                    again.walked_as = first->second;
                    add_item(std::move(again));
                }
                return;
            }
            // A folder of another filesystem than its parent's is that
            // filesystem's root.
            descend(&sub, std::move(folder), sub.identity.device != record->identity.device, in_root);
            return;
        }

        Item item{record,
                  {},
                  entry.name,
                  0,
                  lone_backup || has_backup,
                  NotEntered::no,
                  std::move(frame.leftover_of[frame.next - 1]),
                  entry.kind == platform::EntryKind::other};
        if (lone_backup)
            item.leaf.resize(item.leaf.size() - (sizeof BACKUP_SUFFIX - 1));
        if (with_sizes_ && lookup.folder && !item.special) {
            platform::FileStatus status;
            if (!platform::status_at(*lookup.folder, entry.name, false, status))
                item.size = status.size;
            if (everything_ && has_backup &&
                !platform::status_at(*lookup.folder, entry.name + BACKUP_SUFFIX, false, status))
                item.size = std::max(item.size, status.size);
        }
        add_item(std::move(item));
    }

    // Entries are handed on at most so many at a time.
    static constexpr std::size_t HAND_ON = 256;

    bool is_own_file(std::uint64_t device, std::uint64_t inode) const
    {
        return inode != 0 && std::find(own_files_.begin(), own_files_.end(), platform::FolderIdentity{device, inode}) !=
                                 own_files_.end();
    }

    FolderRecords& folders_;
    FolderCache& cache_;
    const bool with_sizes_;
    const bool one_file_system_;
    const bool everything_;
    const std::vector<platform::FolderIdentity> own_files_;
    std::uint64_t root_device_ = 0; // of the root being walked
    Feed& feed_;
    std::vector<Frame> stack_;
    std::vector<Item> pending_;
    bool going_ = true;
    std::unordered_map<platform::FolderIdentity, const FolderRecord*, IdentityHash> walked_; // and where first met
};

} // namespace

void walk(std::vector<Root> roots, FolderRecords& folders, FolderCache& cache, bool with_sizes, bool one_file_system,
          Feed& feed, bool everything, std::vector<platform::FolderIdentity> own_files)
{
    Walker walker(folders, cache, with_sizes, one_file_system, feed, everything, std::move(own_files));
    try {
        for (Root& root : roots)
            if (!walker.root(std::move(root)))
                return;
    } catch (const std::bad_alloc&) {
        walker.publish(); // what was listed is handed on all the same
        throw;
    }
    walker.publish();
}

} // namespace tree
