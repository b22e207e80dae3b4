#include "tool/tree/tree_walk.hpp"

#include <algorithm>
#include <unordered_set>

#include "tool/job/outcome.hpp"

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
        add(at, std::move(folder));
        held = held_.at(at).folder;
    }
    return {held, nullptr, {}};
}

void FolderCache::add(const FolderRecord* record, platform::Folder folder)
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
    // Entries that are backups without their file beside them: what an
    // interrupted run, or the user, left.  Each is listed under the name of
    // its file, which restore_entry_in looks for beside it.
    std::vector<bool> lone_backup;
    // Files with a backup beside them in the listing.
    std::vector<bool> has_backup;
};

void find_lone_backups(Frame& frame)
{
    std::unordered_set<std::string> names;
    for (const platform::FolderEntry& entry : frame.entries)
        names.insert(folded(entry.name));
    frame.lone_backup.assign(frame.entries.size(), false);
    frame.has_backup.assign(frame.entries.size(), false);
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
}

struct IdentityHash {
    std::size_t operator()(const platform::FolderIdentity& identity) const
    {
        return std::hash<std::uint64_t>{}(identity.inode * 0x9E3779B97F4A7C15u ^ identity.device);
    }
};

class Walker {
public:
    Walker(Listing& listing, FolderCache& cache, bool with_sizes, bool one_file_system,
           std::atomic<std::uint64_t>& found)
        : listing_(listing), cache_(cache), with_sizes_(with_sizes), one_file_system_(one_file_system), found_(found)
    {
    }

    void root(Root root)
    {
        FolderRecord& record = add_record(nullptr, root.path);
        record.identity = root.identity;
        if (root.error) {
            fail(&record, root.error);
            return;
        }
        root_device_ = record.identity.device;
        if (!walked_.insert(root.identity).second)
            return;
        descend(&record, std::move(root.folder));
        while (!stack_.empty())
            step();
    }

private:
    FolderRecord& add_record(const FolderRecord* parent, const std::string& name)
    {
        // emplace_back returns the element it made, which the listing keeps.
        // cppcheck-suppress returnTempReference
        return listing_.folders.emplace_back(FolderRecord{parent, name, {}});
    }

    void fail(const FolderRecord* folder, platform::Error error)
    {
        listing_.items.push_back({folder, error, {}, 0, false, false});
    }

    // Lists an opened folder and makes it the one walked next.
    void descend(const FolderRecord* record, platform::Folder folder)
    {
        Frame frame{record, {}, 0, {}, {}};
        if (const platform::Error error = platform::list_folder(folder, frame.entries)) {
            fail(record, error);
            return;
        }
        std::sort(frame.entries.begin(), frame.entries.end(),
                  [](const platform::FolderEntry& a, const platform::FolderEntry& b) { return a.name < b.name; });
        find_lone_backups(frame);
        cache_.add(record, std::move(folder));
        stack_.push_back(std::move(frame));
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
        if (entry.kind == platform::EntryKind::other)
            return;
        if (entry.kind == platform::EntryKind::file && is_backup_name(entry.name) && !lone_backup)
            return;

        // The folder of the entry, opened again if it was given up since.
        const FolderCache::Lookup lookup = cache_.get(record);
        if (entry.kind == platform::EntryKind::folder) {
            FolderRecord& sub = add_record(record, entry.name);
            if (!lookup.folder) {
                fail(&sub, lookup.error);
                return;
            }
            platform::Folder folder;
            if (const platform::Error error =
                    platform::open_subfolder(*lookup.folder, entry.name, folder, sub.identity)) {
                fail(&sub, error);
                return;
            }
            if (one_file_system_ && sub.identity.device != root_device_) {
                listing_.items.push_back({&sub, {}, {}, 0, false, true});
                return;
            }
            if (!walked_.insert(sub.identity).second)
                return;
            descend(&sub, std::move(folder));
            return;
        }

        Item item{record, {}, entry.name, 0, lone_backup || has_backup, false};
        if (lone_backup)
            item.leaf.resize(item.leaf.size() - (sizeof BACKUP_SUFFIX - 1));
        if (with_sizes_ && lookup.folder) {
            platform::FileStatus status;
            if (!platform::status_at(*lookup.folder, entry.name, false, status))
                item.size = status.size;
        }
        listing_.bytes += item.size;
        ++listing_.files;
        listing_.items.push_back(std::move(item));
        found_.fetch_add(1, std::memory_order_relaxed);
    }

    Listing& listing_;
    FolderCache& cache_;
    const bool with_sizes_;
    const bool one_file_system_;
    std::uint64_t root_device_ = 0; // of the root being walked
    std::atomic<std::uint64_t>& found_;
    std::vector<Frame> stack_;
    std::unordered_set<platform::FolderIdentity, IdentityHash> walked_;
};

} // namespace

void walk(std::vector<Root> roots, Listing& listing, FolderCache& cache, bool with_sizes, bool one_file_system,
          std::atomic<std::uint64_t>& found)
{
    Walker walker(listing, cache, with_sizes, one_file_system, found);
    for (Root& root : roots)
        walker.root(std::move(root));
}

} // namespace tree
