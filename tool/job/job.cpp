/*
 * Carries a restore from recognising the marker to closing the deciphered file, with a Job
 * gathering the outcome on the way. recognise takes the source's status and may leave the first
 * payload bytes in the context's block; stream_payload uses both, so nothing may touch that block
 * in between. check_room belongs before the new file is filled: it asks the SpaceWatch shared
 * between threads, then the system. Helpers report an error or a ready failure, and end and
 * allocation_failed move the outcome out, so either must be the last use of a Job.
 */
#include "tool/job/job.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "format/encrypted_file.hpp"

using platform::Error;

Job::Job(RestoreContext& context, const std::string& path) : context_(context)
{
    // Both names are set at once, so that allocation_failed has a path to show even when copying
    // one later runs out of memory.
    outcome_.path = path;
    outcome_.failed_path = path;
}

void Job::reach(Stage stage)
{
    // The index is not checked against the four entries of stages, so a course may reach four
    // stages at most.
    outcome_.stages[static_cast<std::size_t>(outcome_.stages_reached++)] = stage;
    if (context_.on_stage)
        context_.on_stage(stage);
}

Outcome Job::fail(Step step, const std::string& path, Error error)
{
    outcome_.result = Result::failed;
    outcome_.failed_step = step;
    outcome_.failed_path = path;
    outcome_.error = error;
    // A copy, unlike in end: should it throw for want of memory, outcome_ is still whole for
    // allocation_failed to hand over.
    return outcome_;
}

Outcome Job::allocation_failed() noexcept
{
    outcome_.result = Result::failed;
    outcome_.failed_step = Step::allocating;
    outcome_.error = std::make_error_code(std::errc::not_enough_memory);
    try {
        outcome_.failed_path = outcome_.path;
    } catch (const std::bad_alloc&) {
        // failed_path still names a file of the job.
    }
    return std::move(outcome_);
}

Outcome Job::end(Result result) noexcept
{
    outcome_.result = result;
    return std::move(outcome_);
}

std::uint64_t free_reserve(std::uint64_t total)
{
    // A total of 1000 MiB reserves 10 MiB; from 6400 MiB on, the cap of 64 MiB holds.
    return std::min<std::uint64_t>(total / 100, std::uint64_t{64} * 1024 * 1024);
}

namespace {

// bytes rounded up to whole blocks, as a filesystem gives them; UINT64_MAX
// when that does not fit.
std::uint64_t in_blocks(std::uint64_t bytes, std::uint64_t block)
{
    // With blocks of 4096, 5000 bytes make 1 + 1 blocks, so 8192. Testing the remainder, rather
    // than adding block - 1 first, cannot overflow. block must not be 0, which record sees to.
    const std::uint64_t blocks = bytes / block + (bytes % block != 0 ? 1 : 0);
    return blocks > UINT64_MAX / block ? UINT64_MAX : blocks * block;
}

} // namespace

bool SpaceWatch::fits_as_told(const platform::Folder& folder, std::uint64_t payload)
{
    // Device 0 stands for no known filesystem: record stores nothing under it either, so such
    // folders never share a count.
    if (folder.device == 0)
        return false;
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    const auto known = std::find_if(filesystems_.begin(), filesystems_.end(),
                                    [&](const Filesystem& filesystem) { return filesystem.device == folder.device; });
    if (known == filesystems_.end() || now - known->when > ASK_AGAIN)
        return false;
    const std::uint64_t taken = in_blocks(payload, known->block);
    // Doubling and adding are both guarded against wrapping. With a reserve of 64 MiB and 200 MiB
    // available, a restore taking 72 MiB passes, leaving exactly 128; one taking 73 sends the
    // caller to the system.
    const std::uint64_t kept = known->reserve > UINT64_MAX / 2 ? UINT64_MAX : 2 * known->reserve;
    if (taken > UINT64_MAX - kept || known->available < taken + kept)
        return false;
    // Subtracted under the same lock as the test, so two threads cannot both be granted the same
    // room.
    known->available -= taken;
    return true;
}

void SpaceWatch::record(const platform::Folder& folder, const platform::Space& space, std::uint64_t payload)
{
    if (folder.device == 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    auto known = std::find_if(filesystems_.begin(), filesystems_.end(),
                              [&](const Filesystem& filesystem) { return filesystem.device == folder.device; });
    // One entry per device: a fresh answer overwrites the old figures and the count kept on them.
    Filesystem& filesystem = known != filesystems_.end() ? *known : filesystems_.emplace_back();
    filesystem.device = folder.device;
    filesystem.block = std::max<std::uint64_t>(space.block, 1);
    filesystem.reserve = free_reserve(space.size);
    const std::uint64_t taken = in_blocks(payload, filesystem.block);
    // Stops at 0, since an unsigned difference below it would wrap to a huge amount of room.
    filesystem.available = space.available > taken ? space.available - taken : 0;
    filesystem.when = now;
}

std::optional<Outcome> check_room(Job& job, const platform::Folder& folder, std::uint64_t payload,
                                  const std::string& path)
{
    if (!job.context().keep_free_reserve)
        return std::nullopt;
    SpaceWatch* const watch = job.context().space_watch;
    if (watch != nullptr && watch->fits_as_told(folder, payload))
        return std::nullopt;
    platform::Space space;
    // Some filesystems (FAT through fusefat) tell no size at all.
    if (platform::free_space(folder, space) || space.size == 0)
        return std::nullopt;
    const std::uint64_t available = space.available;
    const std::uint64_t reserve = free_reserve(space.size);
    // Held at UINT64_MAX instead of wrapping, as a wrapped sum would look small and let the
    // restore begin. A payload of 100 MiB with a reserve of 64 needs 164 MiB, and exactly that
    // much free is enough.
    const std::uint64_t needed = payload > UINT64_MAX - reserve ? UINT64_MAX : payload + reserve;
    const bool fits = available >= needed;
    // A refused restore is recorded as 0: it takes no room, yet the answer still serves smaller
    // files that follow.
    if (watch != nullptr)
        watch->record(folder, space, fits ? payload : 0);
    if (fits)
        return std::nullopt;
    Outcome failure = job.fail(Step::no_room, path, {});
    failure.room_needed = needed;
    failure.room_free = available;
    return failure;
}

Error fill(const platform::Handle& file, std::uint64_t offset, std::span<std::uint8_t> block, std::size_t& count)
{
    count = 0;
    while (count < block.size()) {
        std::size_t got = 0;
        if (const Error error = platform::read_at(file, offset + count, block.subspan(count), got))
            return error;
        // A read of nothing without an error is the end of the file; count then stays below the
        // block's size, which is how callers notice.
        if (got == 0)
            break;
        count += got;
    }
    return {};
}

Error recognise(RestoreContext& context, const platform::Handle& file, platform::FileStatus& status, bool& encrypted,
                std::size_t* first_read)
{
    encrypted = false;
    if (first_read != nullptr)
        *first_read = NOT_READ;
    if (const Error error = platform::status(file, status))
        return error;
    if (!status.regular)
        return {}; // a FIFO or a device is never read
    // The marker lies just before the block, so that the payload behind it
    // lands at the block's start; a file too short for the marker is still
    // asked for a marker's length, in case it grew.
    const std::span<std::uint8_t> head(context.head_room().end() - MARKER_LENGTH,
                                       MARKER_LENGTH + (first_read != nullptr ? FIRST_READ : 0));
    // An empty file still asks for MARKER_LENGTH bytes, a large one for the whole of head; in
    // between, the file's own size decides.
    const std::size_t wanted =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(status.size, MARKER_LENGTH, head.size()));
    std::size_t count = 0;
    if (const Error error = fill(file, 0, head.first(wanted), count)) {
        if (wanted == MARKER_LENGTH)
            return error;
        // The marker alone, as if nothing more had been asked: an error
        // in the payload is the payload's.
        if (const Error marker_error = fill(file, 0, head.first(MARKER_LENGTH), count))
            return marker_error;
        encrypted = is_encrypted(head.first(count));
        return {};
    }
    encrypted = is_encrypted(head.first(std::min(count, MARKER_LENGTH)));
    // A file that is the marker alone gives 0 here, which is not NOT_READ: its empty payload has
    // been read.
    if (first_read != nullptr && count >= MARKER_LENGTH)
        *first_read = count - MARKER_LENGTH;
    return {};
}

std::optional<Outcome> stream_payload(Job& job, const platform::Handle& source, const platform::FileStatus& before,
                                      const std::string& source_name, platform::Handle& restored,
                                      const std::string& restored_name, std::size_t first_read,
                                      const platform::FileStatus* after_read, std::uint64_t from)
{
    // The payload is read up to the length the file had when it was
    // recognised; one that grew, shrank or was written while it was read is
    // restored from a mixture of its states, which is no restore at all.
    RestoreContext& context = job.context();
    const std::span<std::uint8_t> block = context.block();
    const std::uint64_t length = before.size > MARKER_LENGTH ? before.size - MARKER_LENGTH : 0;
    // The keystream restarts at each chunk: reading starts at the chunk
    // that from is in, and the bytes before from are not written again.
    std::uint64_t done = from - from % CHUNK_SIZE;
    // If from lies two and a half chunks in, done starts at two chunks and skip is half a chunk.
    std::size_t skip = static_cast<std::size_t>(from - done);
    while (done < length) {
        std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
        std::size_t count = 0;
        if (first_read != NOT_READ) {
            // Read with the marker: as much as was asked then, or what
            // there was.
            wanted = static_cast<std::size_t>(std::min<std::uint64_t>(FIRST_READ, length));
            // The bytes are in the block already. The next pass deciphers from done as the start
            // of a chunk, so FIRST_READ has to be whole chunks when the payload goes on beyond it.
            count = std::min(first_read, wanted);
            first_read = NOT_READ;
        } else if (const Error error = fill(source, MARKER_LENGTH + done, block.first(wanted), count)) {
            return job.fail(Step::reading, source_name, error);
        }
        // The bytes to be skipped are deciphered too, because the keystream runs from the chunk's
        // start.
        decipher_block(block, count);
        std::size_t written = 0;
        const std::size_t skipped = std::min(skip, count);
        skip -= skipped;
        const Error error = platform::write_all(restored, block.subspan(skipped, count - skipped), written);
        // Counted before the error is looked at, so that a write that failed halfway still tells
        // what it wrote.
        job.outcome().payload_bytes += written;
        if (context.bytes_written != nullptr)
            context.bytes_written->fetch_add(written, std::memory_order_relaxed);
        if (error)
            return job.fail(Step::writing, restored_name, error);
        done += count;
        if (count < wanted)
            break;
    }
    platform::FileStatus after;
    if (after_read != nullptr)
        after = *after_read;
    else if (const Error error = platform::status(source, after))
        return job.fail(Step::reading, source_name, error);
    // No system error lies behind a changed file, so the failure carries an empty one. An empty
    // payload passes with 0 == 0.
    if (done != length || after.size != before.size || after.modified != before.modified)
        return job.fail(Step::reading, source_name, {});
    if (context.keep_attributes)
        if (const Error error = platform::finish_new(restored, source))
            return job.fail(Step::writing, restored_name, error);
    if (context.durable)
        if (const Error error = platform::flush_before_close(restored))
            return job.fail(Step::writing, restored_name, error);
    // Closed here and not left to the handle's destructor, because a system may report a failed
    // write only at the close.
    if (const Error error = restored.close())
        return job.fail(Step::writing, restored_name, error);
    return std::nullopt;
}

Error is_beginning_of(RestoreContext& context, const platform::Handle& file, const platform::Handle& source,
                      bool encrypted, std::uint64_t length, bool& matches, bool& in_file)
{
    matches = false;
    in_file = false;
    const std::uint64_t start = encrypted ? MARKER_LENGTH : 0;
    // Overwrites the context's block, so payload bytes that recognise left there are gone after
    // this call.
    const std::span<std::uint8_t> given = context.block();
    const std::span<std::uint8_t> held = context.second_block();
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(given.size(), length - done));
        std::size_t from_source = 0;
        std::size_t from_file = 0;
        // Cleared on each pass, or a failed read of source after the first block would be blamed
        // on file.
        in_file = false;
        if (const Error error = fill(source, start + done, given.first(wanted), from_source))
            return error;
        in_file = true;
        if (const Error error = fill(file, done, held.first(wanted), from_file))
            return error;
        if (from_source != wanted || from_file != wanted)
            return {};
        if (encrypted)
            decipher_block(given, wanted);
        if (std::memcmp(given.data(), held.data(), wanted) != 0)
            return {};
        done += wanted;
    }
    // Also reached at once for a length of 0: an empty file is a beginning of anything, so an
    // interrupted restore that wrote nothing still matches.
    matches = true;
    return {};
}
