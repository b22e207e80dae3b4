/*
 * Restores one marked file by moving it to its backup name and streaming its deciphered payload
 * into a new file under the old name. decrypt_file opens the folder and hands over to
 * decrypt_file_in, which recognises the marker, renames, creates and streams, reading from one
 * source handle throughout. The Job carries the outcome through these steps, gathering stages and
 * byte counts until fail or end gives the result to return. Nothing is renamed before the marker
 * is found, and no step here moves the backup back after a later failure.
 */
#include "tool/decrypt_file.hpp"

#include <algorithm>
#include <new>

#include "format/encrypted_file.hpp"
#include "tool/job.hpp"

using platform::Error;

Job::Job(RestoreContext& context, const std::string& path) : context_(context)
{
    outcome_.path = path;
    outcome_.failed_path = path;
}

void Job::reach(Stage stage)
{
    // The count rises before the callback runs, so the outcome already includes the stage being
    // told.
    outcome_.stages[static_cast<std::size_t>(outcome_.stages_reached++)] = stage;
    if (context_.on_stage)
        context_.on_stage(stage);
}

// Stages and payload bytes gathered so far stay in the outcome, so a failed job still tells how
// far it got.
Outcome Job::fail(Step step, const std::string& path, Error error)
{
    outcome_.result = Result::failed;
    outcome_.failed_step = step;
    outcome_.failed_path = path;
    outcome_.error = error;
    return outcome_;
}

Outcome Job::end(Result result)
{
    outcome_.result = result;
    return outcome_;
}

// One read may bring less than was asked, so reads repeat until the block is full or one brings
// nothing. Success with a short count therefore means the end of the file: 100 bytes left for a
// 256-byte block give count 100 and error 0.
Error fill(const platform::Handle& file, std::uint64_t offset, std::span<std::uint8_t> block, std::size_t& count)
{
    count = 0;
    while (count < block.size()) {
        std::size_t got = 0;
        if (const Error error = platform::read_at(file, offset + count, block.subspan(count), got))
            return error;
        if (got == 0)
            break;
        count += got;
    }
    return 0;
}

Error recognise(const platform::Handle& file, platform::FileStatus& status, bool& encrypted)
{
    encrypted = false;
    if (const Error error = platform::status(file, status))
        return error;
    if (!status.regular)
        return 0; // a FIFO or a device is never read
    std::uint8_t head[MARKER_LENGTH];
    std::size_t count = 0;
    if (const Error error = fill(file, 0, head, count))
        return error;
    // Only the bytes read are judged, so a file shorter than the marker never has uninitialised
    // bytes compared.
    encrypted = is_encrypted(std::span(head, count));
    return 0;
}

std::optional<Outcome> stream_payload(Job& job, const platform::Handle& source, const platform::FileStatus& before,
                                      const std::string& source_name, platform::Handle& restored,
                                      const std::string& restored_name)
{
    // The payload is read up to the length the file had when it was
    // recognised; one that grew, shrank or was written while it was read is
    // restored from a mixture of its states, which is no restore at all.
    RestoreContext& context = job.context();
    const std::span<std::uint8_t> block = context.block();
    // The sizes are unsigned: without the test, a file shorter than the marker would wrap to a
    // huge length.
    const std::uint64_t length = before.size > MARKER_LENGTH ? before.size - MARKER_LENGTH : 0;
    std::uint64_t done = 0;
    while (done < length) {
        // A payload of 600 KiB goes through as 256, 256 and 88 KiB. The minimum is taken in 64
        // bits, before narrowing.
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
        std::size_t count = 0;
        if (const Error error = fill(source, MARKER_LENGTH + done, block.first(wanted), count))
            return job.fail(Step::reading, source_name, error);
        // Deciphering works in place and is told no file offset, so it relies on fill making each
        // block but the last full.
        decipher_block(block, count);
        std::size_t written = 0;
        const Error error = platform::write_all(restored, block.first(count), written);
        // Counted before the error is looked at, so a write that failed partway still adds what it
        // wrote.
        job.outcome().payload_bytes += written;
        if (context.bytes_written != nullptr)
            context.bytes_written->fetch_add(written, std::memory_order_relaxed);
        if (error != 0)
            return job.fail(Step::writing, restored_name, error);
        done += count;
        // The file ended early; the length check after the loop turns this into a failure.
        if (count < wanted)
            break;
    }
    platform::FileStatus after;
    if (const Error error = platform::status(source, after))
        return job.fail(Step::reading, source_name, error);
    if (done != length || after.size != before.size || after.modified != before.modified)
        return job.fail(Step::reading, source_name, 0);
    // Closed here rather than left to the destructor, because a close can still report a failed
    // write.
    if (const Error error = restored.close())
        return job.fail(Step::writing, restored_name, error);
    return std::nullopt;
}

RestoreContext::RestoreContext() : block_(std::make_unique_for_overwrite<std::uint8_t[]>(BLOCK_SIZE)) {}

std::span<std::uint8_t> RestoreContext::second_block()
{
    if (!second_block_)
        second_block_ = std::make_unique_for_overwrite<std::uint8_t[]>(BLOCK_SIZE);
    return {second_block_.get(), BLOCK_SIZE};
}

Outcome decrypt_file_in(RestoreContext& context, const platform::Folder& folder, const std::string& leaf,
                        const std::string& path, bool follow_link)
{
    Job job(context, path);

    // Recognition.  The file opened here is the one read to the end: what is
    // restored is always what was recognised, whatever happens to its name.
    platform::Handle source;
    if (const Error error = platform::open_for_reading(folder, leaf, source, follow_link))
        return job.fail(Step::opening, path, error);
    platform::FileStatus before;
    bool encrypted = false;
    if (const Error error = recognise(source, before, encrypted))
        return job.fail(Step::reading, path, error);
    if (!encrypted)
        return job.end(Result::not_encrypted);
    job.reach(Stage::encrypted);

    std::string backup_name;
    std::string backup_leaf;
    // Both names are built before the rename, so running out of memory here leaves the file under
    // its own name.
    try {
        backup_name.reserve(path.size() + sizeof BACKUP_SUFFIX - 1);
        backup_name.append(path).append(BACKUP_SUFFIX);
        backup_leaf = leaf + BACKUP_SUFFIX;
    } catch (const std::bad_alloc&) {
        return job.fail(Step::allocating, path, ENOMEM);
    }
    job.reach(Stage::copying);

    // The rename moves a symbolic link given as the path, not the file it
    // leads to; the backup name then leads to the file through the link.
    platform::FileStatus entry;
    // Taken before the rename, while the leaf still names the entry; entry.link later decides
    // whether the backup name is followed.
    if (const Error error = platform::status_at(folder, leaf, false, entry))
        return job.fail(Step::renaming, path, error);
    if (const Error error = platform::rename_no_replace(folder, source, leaf, backup_leaf))
        return job.fail(Step::renaming, path, error);
    platform::FileStatus backup;
    if (const Error error = platform::status_at(folder, backup_leaf, entry.link, backup))
        return job.fail(Step::opening, backup_name, error);
    if (!platform::same_file(backup, before))
        return job.fail(Step::opening, backup_name, 0); // another file took the name before we had it

    platform::Handle restored;
    // The leaf is free only once the rename is done, so creation has to come after it.
    if (const Error error = platform::create_new(folder, leaf, before, restored))
        return job.fail(Step::creating, path, error);
    job.reach(Stage::decrypting);
    // The source now bears the backup name, so reading errors name that and writing errors name
    // the path.
    if (std::optional<Outcome> failure = stream_payload(job, source, before, backup_name, restored, path))
        return *failure;
    job.reach(Stage::finished);
    return job.end(Result::restored);
}

Outcome decrypt_file(RestoreContext& context, const std::string& path)
{
    const platform::SplitPath split = platform::split_path(path);
    platform::Folder folder;
    if (const Error error = platform::open_folder(split.folder, folder)) {
        // No Job exists yet, so the outcome is filled by hand; its result is already failed by
        // default.
        Outcome outcome;
        outcome.path = path;
        outcome.failed_step = Step::opening;
        outcome.failed_path = path;
        outcome.error = error;
        return outcome;
    }
    return decrypt_file_in(context, folder, split.leaf, path);
}
