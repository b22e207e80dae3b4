#include "tool/job/decrypt_file.hpp"

#include <new>

#include "format/encrypted_file.hpp"

#include "tool/job/job.hpp"

using platform::Error;

namespace {

Outcome restore_in(Job& job, const platform::Folder& folder, const std::string& leaf, const std::string& path,
                   bool follow_link, const platform::FileStatus* placeholder)
{
    RestoreContext& context = job.context();

    // Recognition.  The file opened here is the one read to the end: what is
    // restored is always what was recognised, whatever happens to its name.
    platform::Handle source;
    if (const Error error = platform::open_for_reading(folder, leaf, source, follow_link))
        return job.fail(Step::opening, path, error);
    platform::FileStatus before;
    bool encrypted = false;
    std::size_t first_read = NOT_READ;
    if (const Error error = recognise(context, source, before, encrypted, &first_read))
        return job.fail(Step::reading, path, error);
    if (!encrypted)
        return job.end(Result::not_encrypted);
    if (std::optional<Outcome> failure = check_room(job, folder, before.size - MARKER_LENGTH, path))
        return *failure;
    job.reach(Stage::encrypted);

    std::string backup_name;
    backup_name.reserve(path.size() + sizeof BACKUP_SUFFIX - 1);
    backup_name.append(path).append(BACKUP_SUFFIX);
    const std::string backup_leaf = leaf + BACKUP_SUFFIX;
    job.reach(Stage::copying);

    // The rename moves a symbolic link given as the path, not the file it
    // leads to; the backup name then leads to the file through the link.
    // Where links are not followed the file opened is no link: a link put
    // under the name since then is what the check after the rename finds.
    bool renamed_link = false;
    if (follow_link) {
        platform::FileStatus entry;
        if (const Error error = platform::status_at(folder, leaf, false, entry))
            return job.fail(Step::renaming, path, error);
        renamed_link = entry.link;
    }
    if (placeholder != nullptr) {
        bool changed = false;
        if (const Error error = platform::replace_placeholder(folder, source, leaf, backup_leaf, *placeholder, changed))
            return job.fail(Step::renaming, path, error);
        if (changed) // no longer the placeholder: a file of someone else's
            return job.fail(Step::renaming, path, std::make_error_code(std::errc::file_exists));
    } else if (const Error error = platform::rename_no_replace(folder, source, leaf, backup_leaf)) {
        return job.fail(Step::renaming, path, error);
    }
    platform::FileStatus backup;
    if (const Error error = platform::status_at(folder, backup_leaf, renamed_link, backup))
        return job.fail(Step::opening, backup_name, error);
    if (!platform::same_file(backup, before))
        return job.fail(Step::opening, backup_name, {}); // another file took the name before we had it

    platform::Handle restored;
    if (const Error error = platform::create_new(folder, leaf, source, before, restored))
        return job.fail(Step::creating, path, error);
    job.reach(Stage::decrypting);
    // A payload read whole with the marker was read before the rename: the
    // status taken after it is the file's after the read.
    const std::uint64_t length = before.size - MARKER_LENGTH;
    const platform::FileStatus* after_read = first_read != NOT_READ && first_read >= length ? &backup : nullptr;
    if (std::optional<Outcome> failure =
            stream_payload(job, source, before, backup_name, restored, path, first_read, after_read))
        return *failure;
    job.reach(Stage::finished);
    return job.end(Result::restored);
}

} // namespace

Outcome decrypt_file_in(RestoreContext& context, const platform::Folder& folder, const std::string& leaf,
                        const std::string& path, bool follow_link, const platform::FileStatus* placeholder)
{
    Job job(context, path);
    // An allocation that fails fails this file alone.
    try {
        return restore_in(job, folder, leaf, path, follow_link, placeholder);
    } catch (const std::bad_alloc&) {
        return job.allocation_failed();
    }
}

Outcome decrypt_file(RestoreContext& context, const std::string& path)
{
    const platform::SplitPath split = platform::split_path(path);
    platform::Folder folder;
    if (const Error error = platform::open_folder(split.folder, folder))
        return Job(context, path).fail(Step::opening, path, error);
    return decrypt_file_in(context, folder, split.leaf, path);
}
