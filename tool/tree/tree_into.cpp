#include "tool/tree/tree_into.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <unordered_set>

#include "format/encrypted_file.hpp"
#include "tool/job/job.hpp"
#include "tool/messages.hpp"

namespace into {

using platform::Error;

namespace {

// The name without slashes at its end ("d/" names the folder d), but for
// the root itself.
std::string without_trailing_slashes(std::string path)
{
    while (path.size() > 1 && (path.back() == '/' || (platform::names_ignore_case && path.back() == '\\')))
        path.pop_back();
    return path;
}

// Whether name in folder is the mark of an earlier run: a file of its own
// (no link) that holds exactly the mark's text.
bool is_mark(const platform::Folder& folder, const std::string& name)
{
    platform::Handle file;
    if (platform::open_for_reading(folder, name, file, false))
        return false;
    platform::FileStatus status;
    if (platform::status(file, status) || !status.regular || status.size != sizeof MARK_TEXT - 1)
        return false;
    std::uint8_t text[sizeof MARK_TEXT];
    std::size_t count = 0;
    if (fill(file, 0, text, count) || count != sizeof MARK_TEXT - 1)
        return false;
    return std::memcmp(text, MARK_TEXT, count) == 0;
}

Error write_mark(const platform::Folder& folder)
{
    platform::FileStatus like;
    like.mode = 0644;
    platform::Handle file;
    if (const Error error = platform::create_new(folder, MARK_NAME, platform::Handle{}, like, file))
        return error;
    std::size_t written = 0;
    const auto* text = reinterpret_cast<const std::uint8_t*>(MARK_TEXT);
    if (const Error error = platform::write_all(file, std::span(text, sizeof MARK_TEXT - 1), written))
        return error;
    return file.close();
}

// Whether outer is the folder inner or one of the folders above it.
Error is_within(const platform::Folder& inner, const platform::FolderIdentity& outer, bool& within)
{
    within = false;
    platform::FileStatus status;
    if (const Error error = platform::status(inner.handle, status))
        return error;
    if (platform::FolderIdentity{status.device, status.inode} == outer) {
        within = true;
        return {};
    }
    std::vector<platform::HeldFolder> above;
    if (const Error error = platform::folders_above(inner, above))
        return error;
    within = std::any_of(above.begin(), above.end(),
                         [&](const platform::HeldFolder& folder) { return folder.identity == outer; });
    return {};
}

} // namespace

std::string open_destination(const char* program, const std::string& dest_path, const std::string& source_path,
                             bool terminal, const std::vector<platform::FolderIdentity>& own_files, Destination& dest)
{
    dest.path = dest_path;
    dest.shown_path = messages::shown_name(dest_path, terminal);
    const std::string shown_source = messages::shown_name(source_path, terminal);
    platform::Folder source;
    if (const Error error = platform::open_folder_no_link(source_path, source, dest.source))
        return messages::tree_listing_failed(program, shown_source, platform::error_text(error));

    const std::string cleaned = without_trailing_slashes(dest_path);
    const platform::SplitPath split = platform::split_path(cleaned);
    if (const Error error = platform::open_folder(split.folder, dest.parent))
        return messages::into_cannot_make(program, dest.shown_path, platform::error_text(error));
    platform::FileStatus entry;
    const Error missing = platform::status_at(dest.parent, split.leaf, false, entry);
    if (missing && !platform::is_absent(missing))
        return messages::into_cannot_make(program, dest.shown_path, platform::error_text(missing));
    if (!missing && entry.link)
        return messages::tree_link_given(program, dest.shown_path);
    if (!missing && entry.type != platform::FileType::folder)
        return messages::into_not_a_folder(program, dest.shown_path);

    bool within = false;
    if (missing) {
        // A DEST to be made inside DIR would be inside it.
        if (const Error error = is_within(dest.parent, dest.source, within))
            return messages::into_cannot_tell(program, dest.shown_path, platform::error_text(error));
        if (within)
            return messages::into_inside(program, dest.shown_path, shown_source);
        dest.leaf = split.leaf;
        return {};
    }
    platform::FolderIdentity dest_identity;
    if (const Error error = platform::open_subfolder(dest.parent, split.leaf, dest.root, dest_identity))
        return messages::into_cannot_make(program, dest.shown_path, platform::error_text(error));
    if (const Error error = is_within(dest.root, dest.source, within))
        return messages::into_cannot_tell(program, dest.shown_path, platform::error_text(error));
    if (within)
        return messages::into_inside(program, dest.shown_path, shown_source);
    if (const Error error = is_within(source, dest_identity, within))
        return messages::into_cannot_tell(program, dest.shown_path, platform::error_text(error));
    if (within)
        return messages::into_inside(program, shown_source, dest.shown_path);

    std::vector<platform::FolderEntry> entries;
    if (const Error error = platform::list_folder(dest.root, entries))
        return messages::into_cannot_make(program, dest.shown_path, platform::error_text(error));
    // The run's own log, which a redirection made in DEST, is no content.
    std::erase_if(entries, [&](const platform::FolderEntry& e) {
        return e.inode != 0 && std::find(own_files.begin(), own_files.end(),
                                         platform::FolderIdentity{dest_identity.device, e.inode}) != own_files.end();
    });
    if (!entries.empty()) {
        const bool marked = std::any_of(entries.begin(), entries.end(), [&](const platform::FolderEntry& e) {
            return e.name == MARK_NAME && is_mark(dest.root, e.name);
        });
        if (!marked)
            return messages::into_not_empty(program, dest.shown_path);
        dest.fresh = false;
        // The user this run goes as, whose files an earlier run made: not
        // the mark's owner, for anyone who may write in DEST's top can put
        // a mark of their own there.
        dest.runs_owner = platform::running_user();
    }
    return {};
}

std::string check_report(const char* program, const std::string& report_path, const std::string& shown_report,
                         const std::string& shown_source, const Destination& dest)
{
    platform::Folder folder;
    if (platform::open_folder(platform::split_path(report_path).folder, folder))
        return {}; // the report's own opening tells
    bool within = false;
    if (const Error error = is_within(folder, dest.source, within))
        return messages::into_cannot_tell(program, shown_report, platform::error_text(error));
    return within ? messages::into_report_inside(program, shown_report, shown_source) : std::string();
}

std::string check_listing(const char* program, const Listing& listing, const std::string& shown_source,
                          const Destination& dest)
{
    // DEST, or the folder it is to be made in, and every folder above it.
    const platform::Folder& where = dest.root.handle.is_open() ? dest.root : dest.parent;
    std::vector<platform::FolderIdentity> chain;
    platform::FileStatus status;
    if (const Error error = platform::status(where.handle, status))
        return messages::into_cannot_tell(program, dest.shown_path, platform::error_text(error));
    chain.push_back({status.device, status.inode});
    std::vector<platform::HeldFolder> above;
    if (const Error error = platform::folders_above(where, above))
        return messages::into_cannot_tell(program, dest.shown_path, platform::error_text(error));
    for (const platform::HeldFolder& folder : above)
        chain.push_back(folder.identity);
    const bool inside = std::any_of(listing.folders.begin(), listing.folders.end(), [&](const tree::FolderRecord& r) {
        return std::find(chain.begin(), chain.end(), r.identity) != chain.end();
    });
    return inside ? messages::into_inside(program, dest.shown_path, shown_source) : std::string();
}

std::string make_destination(const char* program, Destination& dest)
{
    if (!dest.root.handle.is_open()) {
        bool created = false;
        if (const Error error = platform::make_folder(dest.parent, dest.leaf, dest.root, created))
            return messages::into_cannot_make(program, dest.shown_path, platform::error_text(error));
        if (!created) // made by someone else since it was looked at
            return messages::into_not_empty(program, dest.shown_path);
    }
    if (dest.fresh) {
        if (const Error error = write_mark(dest.root))
            return messages::into_cannot_make(program, dest.shown_path, platform::error_text(error));
    }
    return {};
}

std::string keep_destination(const char* program, const Destination& dest)
{
    // DEST found there is the run's alone until its end, as one made is
    // (none after an interrupt while DIR was listed).
    if (!dest.root.handle.is_open())
        return {};
    if (const Error error = platform::keep_to_self(dest.root))
        return messages::into_cannot_make(program, dest.shown_path, platform::error_text(error));
    return {};
}

// ---- The folders of DEST ----

DestFolders::DestFolders(const Destination& dest, std::size_t capacity)
    : dest_(dest), capacity_(std::max<std::size_t>(capacity, 1))
{
}

std::string DestFolders::path_of(const tree::FolderRecord* record) const
{
    std::vector<const tree::FolderRecord*> chain;
    for (const tree::FolderRecord* at = record; at->parent != nullptr; at = at->parent)
        chain.push_back(at);
    std::string path = dest_.path;
    for (auto at = chain.rbegin(); at != chain.rend(); ++at)
        platform::append_path(path, (*at)->name);
    return path;
}

void DestFolders::hold(const tree::FolderRecord* record, Shared folder, bool kept)
{
    recent_.push_front(record);
    held_[record] = {std::move(folder), recent_.begin(), kept};
    while (held_.size() > capacity_) {
        held_.erase(recent_.back());
        recent_.pop_back();
    }
}

DestFolders::Lookup DestFolders::get(const tree::FolderRecord* record, bool make)
{
    const std::lock_guard lock(mutex_);
    std::vector<const tree::FolderRecord*> chain;
    Shared held;
    for (const tree::FolderRecord* at = record; !held; at = at->parent) {
        if (at->parent == nullptr) {
            if (!dest_.root.handle.is_open())
                return {};
            held = Shared(Shared(), &dest_.root); // DEST itself, held by the Destination for the whole run
        } else if (const auto found = held_.find(at); found != held_.end()) {
            recent_.splice(recent_.begin(), recent_, found->second.place);
            // Held to be looked in only, so far: now to be written in.
            if (make && !found->second.kept) {
                if (const Error error = platform::keep_to_self(*found->second.folder))
                    return {nullptr, error, path_of(at)};
                found->second.kept = true;
            }
            held = found->second.folder;
        } else {
            chain.push_back(at);
        }
    }
    while (!chain.empty()) {
        const tree::FolderRecord* at = chain.back();
        chain.pop_back();
        platform::Folder folder;
        if (make) {
            bool created = false;
            if (const Error error = platform::make_folder(*held, at->name, folder, created))
                return {nullptr, error, path_of(at)};
            // A folder of an earlier run may be another user's now (the
            // owner its source has, or one who put a folder of their own
            // under its name): it is the run's alone until the run's end.
            if (!created)
                if (const Error error = platform::keep_to_self(folder))
                    return {nullptr, error, path_of(at)};
        } else {
            platform::FolderIdentity identity;
            if (const Error error = platform::open_subfolder(*held, at->name, folder, identity))
                return {nullptr, platform::is_absent(error) ? Error{} : error, path_of(at)};
        }
        auto shared = std::make_shared<const platform::Folder>(std::move(folder));
        hold(at, shared, make);
        held = std::move(shared);
    }
    return {held, {}, {}};
}

// ---- One entry ----

namespace {

// An error line, for the report with the names as they are, for the lines
// with the names shown.
struct Line {
    std::string exact;
    std::string shown;
    bool empty() const { return exact.empty(); }
};

// The line that make gives for the names, once of each kind.
template <typename Make, typename... Names>
Line line_of(Make make, const Names&... names)
{
    return {make(names.exact...), make(names.shown...)};
}

// What one name of an entry came to, counted once its work is done and
// before its line and row are made: memory that runs out while they are
// made leaves it counted as what it came to (line_pending).
void count(tree::EntryBlock& block, std::uint64_t tree::Counts::*outcome)
{
    ++(block.counts.*outcome);
    block.line_pending = true;
}

// The row and the line of one name of an entry, counted (see count) but
// for a failure: source as it is, out_line with its names shown.
void add(tree::EntryBlock& block, const std::string& source, const char* outcome, std::uint64_t bytes,
         const std::string& out_line, const Line& err_line = {}, Error error = {})
{
    if (!err_line.empty())
        count(block, &tree::Counts::failed);
    block.lines.out += out_line;
    block.lines.err += err_line.shown;
    block.rows.push_back({source, outcome, bytes, err_line.exact, error ? platform::error_text(error) : std::string()});
    block.line_pending = false;
}

void failed(tree::EntryBlock& block, const std::string& source, const Line& err_line, Error error = {})
{
    add(block, source, "failed", 0, {}, err_line, error);
}

// A failure at a step of the file's course, with the system's reason behind
// the error line where it gave one (the report keeps the two apart).
void failed_at(tree::EntryBlock& block, const std::string& source, Step step, const Name& path, Error error = {})
{
    const Line line = line_of([step](const std::string& name) { return messages::error_line(step, name); }, path);
    if (!error) {
        failed(block, source, line);
        return;
    }
    const std::string reason = platform::error_text(error);
    failed(block, source, {line.exact, messages::with_reason(line.shown, reason)}, error);
}

// Whether the entry, named as the unfinished file of a resume, is one that
// a stopped run in place left: a regular file of one name, of its backup's
// owner, beside an encrypted backup with one name whose payload it is, byte
// for byte, a beginning of.  Anything else under such a name is a file like
// any other.
bool is_leftover(RestoreContext& context, const platform::Folder& folder, const tree::Item& item)
{
    platform::Handle backup;
    platform::FileStatus backup_status;
    bool encrypted = false;
    if (platform::open_for_reading(folder, item.leftover_for + BACKUP_SUFFIX, backup, false) ||
        recognise(context, backup, backup_status, encrypted, nullptr) || !encrypted || backup_status.links != 1)
        return false;
    platform::Handle file;
    platform::FileStatus status;
    if (platform::open_for_reading(folder, item.leaf, file, false) || platform::status(file, status) ||
        !status.regular || status.links != 1 || status.owner != backup_status.owner ||
        status.size > backup_status.size - MARKER_LENGTH)
        return false;
    bool matches = false;
    bool in_file = false;
    return !is_beginning_of(context, file, backup, true, status.size, matches, in_file) && matches;
}

} // namespace

// One file to make in DEST: where its content comes from, and its names.
struct Runner::Copy {
    const platform::Handle* source = nullptr; // held open, recognised
    platform::FileStatus status;              // at recognition
    bool encrypted = false;
    bool from_backup = false;
    Name source_path; // the file read
    Name entry_path;  // the entry (the file's name in DIR)
    std::string leaf; // its name in DEST
    Name dest_path;
};

namespace {

// The walk's entries, kept.
class Collect final : public tree::Feed {
public:
    Collect(std::vector<tree::Item>& items, std::atomic<std::uint64_t>& found) : items_(items), found_(found) {}

    bool take(std::vector<tree::Item>& items) override
    {
        found_.fetch_add(items.size(), std::memory_order_relaxed);
        for (tree::Item& item : items)
            items_.push_back(std::move(item));
        items.clear();
        return platform::interrupt_status() == 0;
    }

private:
    std::vector<tree::Item>& items_;
    std::atomic<std::uint64_t>& found_;
};

} // namespace

void walk_all(std::vector<tree::Root> roots, Listing& listing, tree::FolderCache& cache, bool one_file_system,
              std::vector<platform::FolderIdentity> own_files, std::atomic<std::uint64_t>& found)
{
    Collect collect(listing.items, found);
    try {
        tree::walk(std::move(roots), listing.folders, cache, true, one_file_system, collect, true,
                   std::move(own_files));
    } catch (const std::bad_alloc&) {
        listing.out_of_memory = true;
    }
}

Name Runner::name(const std::string& path) const
{
    return {path, messages::shown_name(path, options_.terminal)};
}

Runner::Runner(const Listing& listing, Destination& dest, const Options& options)
    : listing_(listing), dest_(dest), options_(options), folders_(dest, 64)
{
}

Error Runner::room(Room& room)
{
    const platform::Folder& where = dest_.root.handle.is_open() ? dest_.root : dest_.parent;
    if (const Error error = platform::free_space(where, space_))
        return error;
    reserve_ = free_reserve(space_.size);
    const std::uint64_t block = std::max<std::uint64_t>(space_.block, 1);
    const auto blocks = [&](std::uint64_t bytes) { return (bytes + block - 1) / block * block; };
    std::uint64_t needed = blocks(1) * listing_.folders.size();
    for (const tree::Item& item : listing_.items) {
        if (!item.is_file() || item.special)
            continue;
        std::uint64_t size = item.size;
        if (!dest_.fresh) {
            // What an earlier run wrote under the name is there already.
            const DestFolders::Lookup lookup = folders_.get(item.folder, false);
            platform::FileStatus there;
            if (lookup.folder && platform::status_at(*lookup.folder, item.leaf, false, there) == Error{} &&
                there.regular)
                size -= std::min(size, there.size);
        }
        needed += blocks(size);
    }
    room.needed = needed + reserve_;
    room.free = space_.available;
    return {};
}

// Room on DEST's filesystem taken for one file while it is written.
struct Runner::Claim {
    Claim(Runner& runner, const platform::Folder& folder, std::uint64_t bytes) : runner_(runner), bytes_(bytes)
    {
        const std::lock_guard lock(runner.claims_mutex_);
        // The free space is asked for again when what was written since
        // the last answer is a good part of it, or when the file seems not
        // to fit: few calls for many small files, and no guess near the end.
        const auto room = [&] {
            const std::uint64_t taken = runner.reserve_ + runner.claimed_ + runner.spent_;
            return runner.available_ > taken ? runner.available_ - taken : 0;
        };
        if (!runner.known_ || runner.spent_ > runner.available_ / 16 || room() < bytes) {
            platform::Space now;
            if (platform::free_space(folder, now)) {
                granted = true; // no answer: the writes tell
                return;
            }
            runner.available_ = now.available;
            runner.spent_ = 0;
            runner.known_ = true;
        }
        if (room() < bytes)
            return;
        runner.claimed_ += bytes;
        granted = true;
        counted_ = true;
    }
    ~Claim()
    {
        if (!counted_)
            return;
        const std::lock_guard lock(runner_.claims_mutex_);
        runner_.claimed_ -= bytes_;
        runner_.spent_ += bytes_; // written, or given up: counted as written until asked again
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    bool granted = false;

private:
    Runner& runner_;
    const std::uint64_t bytes_;
    bool counted_ = false;
};

void Runner::copy_file(RestoreContext& context, const platform::Folder* dest_folder, Copy& copy,
                       tree::EntryBlock& block)
{
    const std::uint64_t expected =
        copy.encrypted ? (copy.status.size > MARKER_LENGTH ? copy.status.size - MARKER_LENGTH : 0) : copy.status.size;
    const char* done_outcome = copy.encrypted ? "restored" : "copied";
    const auto done_line = [&] {
        return copy.encrypted ? messages::into_restored(copy.entry_path.shown, copy.dest_path.shown, copy.from_backup)
                              : messages::into_copied(copy.entry_path.shown, copy.dest_path.shown, false);
    };
    const auto count_done = [&] { count(block, copy.encrypted ? &tree::Counts::restored : &tree::Counts::copied); };

    // What is under the name in DEST already, if anything: a file of an
    // earlier run that is complete, or a beginning of what it should be.  A
    // DEST that was empty holds only what this run makes: nothing is looked
    // for, and a name found taken when the file is made is a failed entry.
    const bool look = dest_folder != nullptr && (!dest_.fresh || options_.dry_run);
    platform::Handle there;
    platform::FileStatus there_status;
    const Error there_error = look ? platform::open_for_reading(*dest_folder, copy.leaf, there, false) : Error{};
    const bool present = look && !there_error;
    if (there_error && !platform::is_absent(there_error)) {
        failed_at(block, copy.entry_path.exact, Step::opening, copy.dest_path, there_error);
        return;
    }
    if (present) {
        if (const Error error = platform::status(there, there_status)) {
            failed_at(block, copy.entry_path.exact, Step::opening, copy.dest_path, error);
            return;
        }
        const bool own =
            std::find(options_.own_files.begin(), options_.own_files.end(),
                      platform::FolderIdentity{there_status.device, there_status.inode}) != options_.own_files.end();
        // A file of an earlier run belongs to the user the runs go as, or
        // (as root) to the source's owner: one of anyone else's was put
        // there by them, and is never written into.
        const bool owned = there_status.owner == dest_.runs_owner || there_status.owner == copy.status.owner;
        if (!there_status.regular || there_status.links != 1 || there_status.size > expected || own || !owned) {
            failed(block, copy.entry_path.exact, line_of(messages::into_taken, copy.dest_path, copy.source_path));
            return;
        }
    }

    if (options_.dry_run) {
        if (present && there_status.size == expected) {
            count(block, &tree::Counts::already_there);
            add(block, copy.entry_path.exact, "already there", expected,
                messages::into_already_there(copy.dest_path.shown));
            return;
        }
        count_done();
        add(block, copy.entry_path.exact, copy.encrypted ? "would restore" : "would copy", expected,
            copy.encrypted
                ? messages::into_planned_restore(copy.entry_path.shown, copy.dest_path.shown, copy.from_backup)
                : messages::into_planned_copy(copy.entry_path.shown, copy.dest_path.shown, false));
        return;
    }

    platform::Handle out;
    std::uint64_t from = 0;
    if (present) {
        if (there_status.size < expected || options_.verify) {
            bool matches = false;
            bool in_dest = false;
            if (const Error error = is_beginning_of(context, there, *copy.source, copy.encrypted, there_status.size,
                                                    matches, in_dest)) {
                failed_at(block, copy.entry_path.exact, Step::reading, in_dest ? copy.dest_path : copy.source_path,
                          error);
                return;
            }
            if (!matches) {
                failed(block, copy.entry_path.exact,
                       line_of(there_status.size == expected ? messages::into_differs : messages::into_taken,
                               copy.dest_path, copy.source_path));
                return;
            }
        }
        const bool times_differ = !copy.encrypted && there_status.modified != copy.status.modified;
        if (there_status.size == expected && !times_differ) {
            count(block, &tree::Counts::already_there);
            add(block, copy.entry_path.exact, "already there", expected,
                messages::into_already_there(copy.dest_path.shown));
            return;
        }
        // The rest is written behind what is there, into the file checked.
        // The handle it was read through goes first: on Windows a file open
        // for reading cannot be opened for writing beside it.
        there.close();
        if (const Error error = platform::open_to_append(*dest_folder, copy.leaf, out)) {
            failed_at(block, copy.entry_path.exact, Step::opening, copy.dest_path, error);
            return;
        }
        platform::FileStatus opened;
        if (const Error error = platform::status(out, opened)) {
            failed_at(block, copy.entry_path.exact, Step::opening, copy.dest_path, error);
            return;
        }
        if (!platform::same_file(opened, there_status) || opened.size != there_status.size || opened.links != 1) {
            failed(block, copy.entry_path.exact, line_of(messages::into_taken, copy.dest_path, copy.source_path));
            return;
        }
        from = there_status.size;
        if (from == expected) {
            // Complete, but for its times: a run stopped just before them.
            if (const Error error = platform::set_times(out, copy.status)) {
                failed_at(block, copy.entry_path.exact, Step::writing, copy.dest_path, error);
                return;
            }
            if (const Error error = out.close()) {
                failed_at(block, copy.entry_path.exact, Step::writing, copy.dest_path, error);
                return;
            }
            count(block, &tree::Counts::already_there);
            add(block, copy.entry_path.exact, "already there", expected,
                messages::into_already_there(copy.dest_path.shown));
            return;
        }
    }

    if (dest_folder == nullptr) // made by the run before any of its files
        return;
    // No run fills the filesystem: a file that would go into the reserve,
    // with what the files under way are still to write, is not begun.
    const Claim claim(*this, *dest_folder, expected - from);
    if (!claim.granted) {
        failed_at(block, copy.entry_path.exact, present ? Step::writing : Step::creating, copy.dest_path,
                  platform::no_space());
        return;
    }
    if (!present) {
        if (const Error error = platform::create_new(*dest_folder, copy.leaf, *copy.source, copy.status, out)) {
            if (platform::is_name_taken(error))
                failed(block, copy.entry_path.exact, line_of(messages::into_taken, copy.dest_path, copy.source_path),
                       error);
            else
                failed_at(block, copy.entry_path.exact, Step::creating, copy.dest_path, error);
            return;
        }
        // Before a byte is written, the rights of the source exactly, with
        // nothing of what DEST's folder passes on (Windows).
        if (const Error error = platform::copy_security(out, *copy.source)) {
            failed_at(block, copy.entry_path.exact, Step::creating, copy.dest_path, error);
            return;
        }
    }

    if (copy.encrypted) {
        Job job(context, copy.dest_path.exact);
        if (const std::optional<Outcome> failure =
                stream_payload(job, *copy.source, copy.status, copy.source_path.exact, out, copy.dest_path.exact,
                               NOT_READ, nullptr, from)) {
            failed_at(block, copy.entry_path.exact, failure->failed_step, name(failure->failed_path), failure->error);
            return;
        }
    } else {
        // In the system where it can (a clone of the blocks, or a copy in
        // the kernel), else by the block loop.
        std::uint64_t done = from;
        bool unsupported = false;
        while (done < expected && !unsupported) {
            const std::uint64_t step = std::min<std::uint64_t>(expected - done, std::uint64_t{64} << 20);
            std::uint64_t copied = 0;
            const Error error = platform::copy_range(*copy.source, done, out, step, copied, unsupported);
            done += copied;
            if (context.bytes_written != nullptr)
                context.bytes_written->fetch_add(copied, std::memory_order_relaxed);
            if (error) {
                failed_at(block, copy.entry_path.exact, Step::writing, copy.dest_path, error);
                return;
            }
            if (copied == 0 && !unsupported)
                break; // the file ended early: found below
        }
        const std::span<std::uint8_t> buffer = context.block();
        while (done < expected && unsupported) {
            const std::size_t wanted =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), expected - done));
            std::size_t count = 0;
            if (const Error error = fill(*copy.source, done, buffer.first(wanted), count)) {
                failed_at(block, copy.entry_path.exact, Step::reading, copy.source_path, error);
                return;
            }
            std::size_t written = 0;
            const Error error = platform::write_all(out, buffer.first(count), written);
            done += written;
            if (context.bytes_written != nullptr)
                context.bytes_written->fetch_add(written, std::memory_order_relaxed);
            if (error) {
                failed_at(block, copy.entry_path.exact, Step::writing, copy.dest_path, error);
                return;
            }
            if (count < wanted)
                break;
        }
        // A file that changed while it was read is no copy of any state it had.
        platform::FileStatus after;
        if (const Error error = platform::status(*copy.source, after)) {
            failed_at(block, copy.entry_path.exact, Step::reading, copy.source_path, error);
            return;
        }
        if (done != expected || after.size != copy.status.size || after.modified != copy.status.modified) {
            failed_at(block, copy.entry_path.exact, Step::reading, copy.source_path);
            return;
        }
        if (const Error error = platform::set_times(out, copy.status)) {
            failed_at(block, copy.entry_path.exact, Step::writing, copy.dest_path, error);
            return;
        }
        // The read-only and hidden attributes on Windows: after the times,
        // so that a run stopped in between leaves a file that the next one
        // can still give its times.
        if (const Error error = platform::finish_new(out, *copy.source)) {
            failed_at(block, copy.entry_path.exact, Step::writing, copy.dest_path, error);
            return;
        }
        if (const Error error = platform::flush_before_close(out)) {
            failed_at(block, copy.entry_path.exact, Step::writing, copy.dest_path, error);
            return;
        }
        if (const Error error = out.close()) {
            failed_at(block, copy.entry_path.exact, Step::writing, copy.dest_path, error);
            return;
        }
    }
    count_done();
    add(block, copy.entry_path.exact, done_outcome, expected, done_line());
}

tree::EntryBlock Runner::run(RestoreContext& context, const platform::Folder& folder, const tree::Item& item,
                             const std::string& entry)
{
    tree::EntryBlock block;
    try {
        run_entry(context, folder, item, entry, block);
    } catch (const std::bad_alloc&) {
        block.out_of_memory = true; // what was counted stands
    }
    return block;
}

void Runner::run_entry(RestoreContext& context, const platform::Folder& folder, const tree::Item& item,
                       const std::string& entry, tree::EntryBlock& block)
{
    const Name path = name(entry);
    const Name dest_path = name(platform::join_path(folders_.path_of(item.folder), item.leaf));
    // The name of the mark at the top of DEST is the mark's alone.
    if (item.folder->parent == nullptr && item.leaf == MARK_NAME) {
        failed(
            block, entry,
            line_of([this](const std::string& shown) { return messages::into_mark_in_source(options_.program, shown); },
                    path));
        return;
    }
    // The run's own report or log is no file of DIR's.
    if (item.own_file) {
        count(block, &tree::Counts::not_copied);
        add(block, entry, "not copied", 0, messages::into_own_file_not_copied(path.shown));
        return;
    }
    // What a stopped run in place left beside a pair is no file of the
    // user's: the pair gives DEST its file.
    if (!item.leftover_for.empty() && is_leftover(context, folder, item)) {
        count(block, &tree::Counts::not_copied);
        add(block, entry, "not copied", 0,
            messages::into_leftover_not_copied(
                path.shown, name(platform::join_path(tree::folder_path(*item.folder), item.leftover_for)).shown));
        return;
    }
    const DestFolders::Lookup lookup = folders_.get(item.folder, !options_.dry_run);
    if (!lookup.folder && (!options_.dry_run || lookup.error)) {
        const std::string reason = platform::error_text(lookup.error);
        failed(block, entry,
               line_of(
                   [&](const std::string& folder_shown, const std::string& shown) {
                       return messages::into_folder_failed(options_.program, folder_shown, reason, shown);
                   },
                   name(lookup.failed_path), path),
               lookup.error);
        return;
    }
    const platform::Folder* dest_folder = lookup.folder.get();

    if (item.special) {
        platform::FileStatus status;
        if (const Error error = platform::status_at(folder, item.leaf, false, status)) {
            failed_at(block, path.exact, Step::opening, path, error);
            return;
        }
        if (status.type != platform::FileType::link) {
            count(block, &tree::Counts::not_copied);
            add(block, path.exact, "not copied", 0, messages::into_not_copied(path.shown, status.type));
            return;
        }
        // A link is not read in a dry run: reading it sets its access time,
        // which no call can leave as it was.
        if (options_.dry_run) {
            count(block, &tree::Counts::copied);
            add(block, path.exact, "would copy", 0, messages::into_planned_copy(path.shown, dest_path.shown, true));
            return;
        }
        std::string target;
        if (const Error error = platform::read_link(folder, item.leaf, target)) {
            failed_at(block, path.exact, Step::reading, path, error);
            return;
        }
        const Error error = platform::create_link(*dest_folder, item.leaf, target, status);
        if (!error) {
            count(block, &tree::Counts::copied);
            add(block, path.exact, "copied", 0, messages::into_copied(path.shown, dest_path.shown, true));
            return;
        }
        if (platform::is_link_refused(error)) {
            count(block, &tree::Counts::not_copied);
            add(block, path.exact, "not copied", 0, messages::into_not_copied(path.shown, platform::FileType::link));
            return;
        }
        std::string there;
        if (platform::is_name_taken(error) && !platform::read_link(*dest_folder, item.leaf, there) && there == target) {
            count(block, &tree::Counts::already_there);
            add(block, path.exact, "already there", 0, messages::into_already_there(dest_path.shown));
            return;
        }
        if (platform::is_name_taken(error))
            failed(block, path.exact, line_of(messages::into_taken, dest_path, path), error);
        else
            failed_at(block, path.exact, Step::creating, dest_path, error);
        return;
    }

    const std::string backup_leaf = item.leaf + BACKUP_SUFFIX;
    const Name backup_path = name(entry + BACKUP_SUFFIX);

    // The backup first, as the restore in place looks at it: one that an
    // earlier run in place left gives the file its content.
    platform::Handle backup;
    platform::FileStatus backup_status;
    bool backup_present = false;
    bool backup_encrypted = false;
    if (item.backup_listed) {
        if (const Error error = platform::open_for_reading(folder, backup_leaf, backup, false)) {
            if (!platform::is_absent(error)) {
                failed_at(block, backup_path.exact, Step::opening, backup_path, error);
                return;
            }
        } else {
            backup_present = true;
            if (const Error read_error = recognise(context, backup, backup_status, backup_encrypted, nullptr)) {
                failed_at(block, backup_path.exact, Step::reading, backup_path, read_error);
                return;
            }
        }
    }

    platform::Handle file;
    platform::FileStatus file_status;
    bool file_encrypted = false;
    bool file_present = true;
    if (const Error error = platform::open_for_reading(folder, item.leaf, file, false)) {
        if (!platform::is_absent(error) || !backup_present) {
            failed_at(block, path.exact, Step::opening, path, error);
            return;
        }
        file_present = false;
    } else if (const Error read_error = recognise(context, file, file_status, file_encrypted, nullptr)) {
        failed_at(block, path.exact, Step::reading, path, read_error);
        return;
    }

    Copy copy;
    copy.entry_path = path;
    copy.leaf = item.leaf;
    copy.dest_path = dest_path;
    if (backup_encrypted) {
        // The pair that a run in place leaves: the file is restored, cut
        // short or missing, and the backup holds the content.  Anything else
        // beside an encrypted backup is for the user to decide; so is a pair
        // of two owners, or with other names for either, told without reading.
        const std::uint64_t payload = backup_status.size - MARKER_LENGTH;
        bool conflict = false;
        if (file_present) {
            conflict = !file_status.regular || file_status.size > payload || file_status.links != 1 ||
                       backup_status.links != 1 || file_status.owner != backup_status.owner;
            if (!conflict && file_status.size < payload) {
                bool matches = false;
                bool in_file = false;
                if (const Error error =
                        is_beginning_of(context, file, backup, true, file_status.size, matches, in_file)) {
                    failed_at(block, path.exact, Step::reading, in_file ? path : backup_path, error);
                    return;
                }
                conflict = !matches;
            }
        }
        if (conflict) {
            failed_at(block, path.exact, Step::conflicting, path);
            return;
        }
        copy.source = &backup;
        copy.status = backup_status;
        copy.encrypted = true;
        copy.from_backup = true;
        copy.source_path = backup_path;
        copy_file(context, dest_folder, copy, block);
        return;
    }

    if (file_present) {
        if (!file_status.regular) {
            count(block, &tree::Counts::not_copied);
            add(block, path.exact, "not copied", 0, messages::into_not_copied(path.shown, file_status.type));
        } else {
            copy.source = &file;
            copy.status = file_status;
            copy.encrypted = file_encrypted;
            copy.source_path = path;
            copy_file(context, dest_folder, copy, block);
        }
    }
    if (backup_present) {
        // A backup of the user's own, not encrypted: a file like any other.
        Copy plain;
        plain.source = &backup;
        plain.status = backup_status;
        plain.source_path = backup_path;
        plain.entry_path = backup_path;
        plain.leaf = backup_leaf;
        plain.dest_path = name(dest_path.exact + BACKUP_SUFFIX);
        if (!backup_status.regular) {
            count(block, &tree::Counts::not_copied);
            add(block, backup_path.exact, "not copied", 0,
                messages::into_not_copied(backup_path.shown, backup_status.type));
        } else {
            copy_file(context, dest_folder, plain, block);
        }
    }
}

tree::EntryBlock Runner::finish_folders(tree::FolderCache& source, bool whole)
{
    tree::EntryBlock block;
    if (options_.dry_run)
        return block;
    // A folder that could not be listed is not made, nor anything below it:
    // its copy would look complete.
    std::unordered_set<const tree::FolderRecord*> unlisted;
    for (const tree::Item& item : listing_.items)
        if (!item.is_file())
            unlisted.insert(item.folder);
    const auto fail = [&](const tree::FolderRecord* record, Error error) {
        const std::string reason = platform::error_text(error);
        failed(block, tree::folder_path(*record),
               line_of(
                   [&](const std::string& shown) {
                       return messages::into_folder_metadata_failed(options_.program, shown, reason);
                   },
                   name(folders_.path_of(record))),
               error);
    };
    // The listing holds each folder before the folders in it.  A run that
    // stopped makes none: it gives those it made their own.
    for (const tree::FolderRecord& record : listing_.folders) {
        if (!whole)
            break;
        if (unlisted.count(&record) != 0 || (record.parent != nullptr && unlisted.count(record.parent) != 0)) {
            unlisted.insert(&record);
            continue;
        }
        if (const DestFolders::Lookup lookup = folders_.get(&record, true); !lookup.folder)
            fail(&record, lookup.error);
    }
    for (auto record = listing_.folders.rbegin(); record != listing_.folders.rend(); ++record) {
        if (unlisted.count(&*record) != 0)
            continue;
        const tree::FolderCache::Lookup from = source.get(&*record);
        const DestFolders::Lookup to = folders_.get(&*record, false);
        if (!from.folder || !to.folder)
            continue; // told already: by the run for the source, above for DEST
        platform::FileStatus status;
        Error error = platform::status(from.folder->handle, status);
        if (!error)
            error = platform::set_folder_metadata(*to.folder, from.folder->handle, status);
        if (error)
            fail(&*record, error);
    }
    return block;
}

} // namespace into
