#include "tool/job/resume.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <random>

#include "format/encrypted_file.hpp"
#include "tool/job/decrypt_file.hpp"
#include "tool/job/job.hpp"

namespace {

using platform::Error;

// create_new under a name of its own beside the file leaf: "." + leaf +
// ".kestrelfix-" and characters no one can guess, or where that is too long
// for the filesystem, the short ".kestrelfix-" and those characters (any
// name whose backup name fits has room for it); tried until one is free.
// name is set to the one made.
Error create_beside(const platform::Folder& folder, const std::string& leaf, const platform::Handle& like_file,
                    const platform::FileStatus& like, platform::Handle& file, std::string& name)
{
    constexpr std::size_t RANDOM_LENGTH = 10;
    const std::string short_prefix = TEMPORARY_INFIX;
    std::string prefix = "." + leaf + short_prefix;
    if (prefix.size() + RANDOM_LENGTH > platform::longest_name(folder))
        prefix = short_prefix;
    std::random_device source;
    Error error;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t n = (std::uint64_t{source()} << 32) ^ source();
        std::string suffix;
        for (std::size_t digit = 0; digit < RANDOM_LENGTH; ++digit, n >>= 5)
            suffix += "0123456789abcdefghijklmnopqrstuv"[n & 31];
        name = prefix + suffix;
        error = platform::create_new(folder, name, like_file, like, file);
        if (platform::is_name_too_long(error) && prefix != short_prefix) {
            prefix = short_prefix; // a limit that the filesystem did not tell
            continue;
        }
        if (!platform::is_name_taken(error))
            return error;
    }
    return error; // the name's own error
}

// Whether backup, open for reading, is the placeholder that an interrupted
// rename left: a file of one name holding PLACEHOLDER_TEXT and nothing else.
Error is_placeholder(RestoreContext& context, const platform::Handle& backup, const platform::FileStatus& status,
                     bool& placeholder)
{
    placeholder = false;
    constexpr std::size_t length = sizeof platform::PLACEHOLDER_TEXT - 1;
    if (!status.regular || status.size != length || status.links != 1)
        return {};
    const std::span<std::uint8_t> block = context.block().first(length + 1);
    std::size_t count = 0;
    if (const Error error = fill(backup, 0, block, count))
        return error;
    placeholder = count == length && std::memcmp(block.data(), platform::PLACEHOLDER_TEXT, length) == 0;
    return {};
}

// The names of one entry: the file and its backup, in the folder and as shown.
struct Names {
    const platform::Folder& folder;
    const std::string& leaf;
    const std::string& path;
    std::string backup_leaf;
    std::string backup_path;
};

// Whether the first length bytes of file are the first length bytes of the
// payload of backup, deciphered (see is_beginning_of).
Error is_beginning_of_payload(RestoreContext& context, const platform::Handle& file, const platform::Handle& backup,
                              std::uint64_t length, bool& matches, bool& in_file)
{
    return is_beginning_of(context, file, backup, true, length, matches, in_file);
}

Outcome conflict(Job& job, const Names& names)
{
    return job.fail(Step::conflicting, names.path, {});
}

// The file restored from the backup that an earlier run left, under the free
// name of the file; the backup stays as it is.
Outcome restore_from_backup(Job& job, const Names& names, const platform::Handle& backup,
                            const platform::FileStatus& backup_status)
{
    job.reach(Stage::from_backup);
    platform::Handle restored;
    if (const Error error = platform::create_new(names.folder, names.leaf, backup, backup_status, restored))
        return job.fail(Step::creating, names.path, error);
    job.reach(Stage::decrypting);
    if (std::optional<Outcome> failure =
            stream_payload(job, backup, backup_status, names.backup_path, restored, names.path))
        return *failure;
    job.reach(Stage::finished);
    return job.end(Result::resumed);
}

// The file restored afresh into a new file beside it, which replaces it once
// complete, as long as it is still the file that was checked.  Until then the
// interrupted restore stays as it was; a failure removes the new file.
// The new file of a replace, removed again on every way out but the move
// that puts it in place: a failure, also an allocation that fails while the
// failure is told.  Until its status is known, by its name alone.
class NewFile {
public:
    NewFile(const platform::Folder& folder, platform::Handle& file, const std::string& leaf)
        : folder_(folder), file_(file), leaf_(leaf)
    {
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile()
    {
        if (kept_)
            return;
        file_.close();
        try {
            if (written_ != nullptr)
                platform::remove_same(folder_, leaf_, *written_);
            else
                platform::remove(folder_, leaf_);
        } catch (const std::bad_alloc&) { // the system's side may need memory for the name
        }
    }
    void written(const platform::FileStatus& status) { written_ = &status; }
    void keep() { kept_ = true; }

private:
    const platform::Folder& folder_;
    platform::Handle& file_;
    const std::string& leaf_;
    const platform::FileStatus* written_ = nullptr;
    bool kept_ = false;
};

Outcome replace_partial(Job& job, const Names& names, const platform::Handle& backup,
                        const platform::FileStatus& backup_status, const platform::FileStatus& partial)
{
    job.reach(Stage::replacing_partial);
    platform::Handle restored;
    std::string restored_leaf;
    if (const Error error = create_beside(names.folder, names.leaf, backup, backup_status, restored, restored_leaf))
        return job.fail(Step::creating, names.path, error);
    NewFile made(names.folder, restored, restored_leaf);
    // Which file is written, for the check after the move: another program
    // may put something else under the new file's name meanwhile.
    platform::FileStatus written;
    if (const Error error = platform::status(restored, written))
        return job.fail(Step::creating, names.path, error);
    made.written(written);
    job.reach(Stage::decrypting);
    if (std::optional<Outcome> failure =
            stream_payload(job, backup, backup_status, names.backup_path, restored, names.path))
        return *failure;
    platform::Replacement result = platform::Replacement::done;
    if (const Error error =
            platform::replace_if_unchanged(names.folder, restored_leaf, written, names.leaf, partial, result))
        return job.fail(Step::renaming, names.path, error);
    if (result == platform::Replacement::target_changed)
        return conflict(job, names); // someone else's file took its place meanwhile
    if (result == platform::Replacement::source_changed)
        return job.fail(Step::renaming, names.path, {}); // not the file written would have been moved in
    made.keep();
    job.reach(Stage::finished);
    return job.end(Result::resumed);
}

// Without an encrypted backup beside it, in a dry run: what the restore of
// the file would do, found by reading its beginning only.
Outcome plan_restore(Job& job, const Names& names, bool backup_name_taken)
{
    platform::Handle file;
    if (const Error error = platform::open_for_reading(names.folder, names.leaf, file, false))
        return job.fail(Step::opening, names.path, error);
    platform::FileStatus status;
    bool encrypted = false;
    if (const Error error = recognise(job.context(), file, status, encrypted))
        return job.fail(Step::reading, names.path, error);
    if (!encrypted)
        return job.end(Result::not_encrypted);
    if (backup_name_taken)
        return job.fail(Step::renaming, names.path, std::make_error_code(std::errc::file_exists));
    return job.end(Result::restored);
}

Outcome restore_entry(Job& job, const platform::Folder& folder, const std::string& leaf, const std::string& path,
                      const EntryOptions& options, bool look_for_backup)
{
    RestoreContext& context = job.context();
    const Names names{folder, leaf, path, leaf + BACKUP_SUFFIX, path + BACKUP_SUFFIX};
    // Without an encrypted backup, the file's own restore, or in a dry run
    // what it would do.
    const auto restore_file = [&](bool backup_name_taken, const platform::FileStatus* placeholder = nullptr) {
        if (options.dry_run)
            return plan_restore(job, names, backup_name_taken && placeholder == nullptr);
        return decrypt_file_in(context, folder, leaf, path, false, placeholder);
    };
    if (!look_for_backup)
        return restore_file(false);

    // The backup first: a link under its name is no backup of ours.
    platform::Handle backup;
    platform::FileStatus backup_status;
    bool backup_present = false;
    bool encrypted_backup = false;
    if (const Error error = platform::open_for_reading(folder, names.backup_leaf, backup, false)) {
        if (!platform::is_absent(error))
            return job.fail(Step::opening, names.backup_path, error);
    } else {
        backup_present = true;
        if (const Error read_error = recognise(context, backup, backup_status, encrypted_backup))
            return job.fail(Step::reading, names.backup_path, read_error);
    }

    platform::FileStatus file_status;
    bool file_present = true;
    if (const Error error = platform::status_at(folder, leaf, false, file_status)) {
        if (!platform::is_absent(error))
            return job.fail(Step::opening, path, error);
        file_present = false;
    }

    if (!encrypted_backup) {
        if (!file_present && backup_present) {
            job.outcome().path = names.backup_path; // a backup of the user's own, not encrypted
            return job.end(Result::not_encrypted);
        }
        bool placeholder = false;
        if (backup_present)
            if (const Error error = is_placeholder(context, backup, backup_status, placeholder))
                return job.fail(Step::reading, names.backup_path, error);
        if (placeholder) {
            // The rename waits for the file's own recognition: the
            // placeholder is looked at again there, by its identity.
            backup.close();
            return restore_file(true, &backup_status);
        }
        return restore_file(backup_present);
    }

    const std::uint64_t payload = backup_status.size - MARKER_LENGTH;
    if (!file_present) {
        job.outcome().course = Course::from_backup;
        if (options.dry_run)
            return job.end(Result::resumed);
        if (std::optional<Outcome> failure = check_room(job, folder, payload, path))
            return *failure;
        return restore_from_backup(job, names, backup, backup_status);
    }
    // A pair that no restore of ours leaves is decided without reading the
    // file: one that is no regular file or longer than the payload, one of
    // another owner than its backup, or either with a second name (a hard
    // link to a file elsewhere).  Its owner could have chosen what it holds,
    // and no comparison with data it chose may show its result.
    if (!file_status.regular || file_status.size > payload || file_status.owner != backup_status.owner ||
        file_status.links != 1 || backup_status.links != 1)
        return conflict(job, names);
    if (file_status.size == payload && !options.verify)
        return job.end(Result::already_restored);

    // The file is read to compare it: it must be the file looked at.
    platform::Handle file;
    if (const Error error = platform::open_for_reading(folder, leaf, file, false))
        return job.fail(Step::opening, path, error);
    platform::FileStatus opened;
    if (const Error error = platform::status(file, opened))
        return job.fail(Step::opening, path, error);
    if (!platform::same_file(opened, file_status) || opened.size != file_status.size ||
        opened.owner != backup_status.owner || opened.links != 1)
        return conflict(job, names);
    bool matches = false;
    bool in_file = false;
    if (const Error error = is_beginning_of_payload(context, file, backup, file_status.size, matches, in_file))
        return job.fail(Step::reading, in_file ? path : names.backup_path, error);
    if (file_status.size == payload)
        return matches ? job.end(Result::already_restored) : job.fail(Step::verifying, path, {});
    if (!matches)
        return conflict(job, names);
    job.outcome().course = Course::replacing_partial;
    if (options.dry_run)
        return job.end(Result::resumed);
    if (std::optional<Outcome> failure = check_room(job, folder, payload, path))
        return *failure;
    // Windows replaces no file that is open; the check before the move
    // looks at the file under the name again, by its identity.
    file.close();
    return replace_partial(job, names, backup, backup_status, opened);
}

} // namespace

Outcome restore_entry_in(RestoreContext& context, const platform::Folder& folder, const std::string& leaf,
                         const std::string& path, const EntryOptions& options, bool look_for_backup)
{
    Job job(context, path);
    job.outcome().planned = options.dry_run;
    // An allocation that fails fails this entry alone.
    try {
        return restore_entry(job, folder, leaf, path, options, look_for_backup);
    } catch (const std::bad_alloc&) {
        return job.allocation_failed();
    }
}

bool is_temporary_name(const std::string& name, std::string& leaf)
{
    constexpr std::size_t infix = sizeof TEMPORARY_INFIX - 1;
    constexpr std::size_t letters = 10;
    if (name.size() < infix + letters)
        return false;
    const std::size_t at = name.size() - letters - infix;
    if (name.compare(at, infix, TEMPORARY_INFIX) != 0 ||
        name.find_first_not_of("0123456789abcdefghijklmnopqrstuv", at + infix) != std::string::npos)
        return false;
    if (at == 0) { // the short form
        leaf.clear();
        return true;
    }
    if (at < 2 || name[0] != '.')
        return false;
    leaf = name.substr(1, at - 1);
    return true;
}

Outcome remove_leftover_in(RestoreContext& context, const platform::Folder& folder, const std::string& name,
                           const std::string& path, const std::string& leaf, const std::string& leaf_path,
                           const EntryOptions& options)
{
    const auto ordinary = [&] { return restore_entry_in(context, folder, name, path, options, false); };
    platform::Handle backup;
    platform::FileStatus backup_status;
    bool encrypted = false;
    if (platform::open_for_reading(folder, leaf + BACKUP_SUFFIX, backup, false) ||
        recognise(context, backup, backup_status, encrypted) || !encrypted || backup_status.links != 1)
        return ordinary();
    platform::Handle file;
    platform::FileStatus status;
    if (platform::open_for_reading(folder, name, file, false) || platform::status(file, status) || !status.regular ||
        status.links != 1 || status.owner != backup_status.owner || status.size > backup_status.size - MARKER_LENGTH)
        return ordinary();
    bool matches = false;
    bool in_file = false;
    if (is_beginning_of_payload(context, file, backup, status.size, matches, in_file) || !matches)
        return ordinary();

    Job job(context, path);
    job.outcome().planned = options.dry_run;
    job.outcome().for_path = leaf_path;
    if (options.dry_run)
        return job.end(Result::leftover_removed);
    // Removed by its name only while the name still leads to the file read.
    file.close();
    platform::FileStatus now;
    if (const Error error = platform::status_at(folder, name, false, now))
        return job.fail(Step::removing, path, error);
    if (!platform::unchanged(now, status))
        return ordinary();
    if (const Error error = platform::remove(folder, name))
        return job.fail(Step::removing, path, error);
    return job.end(Result::leftover_removed);
}
