// The restoration job: one encrypted file from recognition to the finished
// restore.  The job prints nothing and never ends the process: it returns
// what happened, and its caller prints the lines and picks the exit status.
#ifndef KESTRELFIX_TOOL_JOB_DECRYPT_FILE_HPP
#define KESTRELFIX_TOOL_JOB_DECRYPT_FILE_HPP

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "tool/platform/platform.hpp"

// The backup name is the path with this behind it.
inline constexpr char BACKUP_SUFFIX[] = ".bak";

// The stages of a restore that has found the marker, each with its line.  A
// restore of a file goes encrypted, copying, decrypting, finished; one from
// a backup that an earlier run left begins with from_backup or
// replacing_partial instead of the first two.
enum class Stage { encrypted, copying, from_backup, replacing_partial, decrypting, finished };

// The step at which a job failed; each has its own error line.  A conflict is
// a backup and a file beside it that no run of the tool leaves so; verifying
// found a restored file that differs from what its backup restores to.
enum class Step { opening, reading, allocating, renaming, creating, writing, conflicting, verifying };

// resumed: restored from the backup that an earlier run left; already
// restored: the file beside its backup is what an earlier run finished.
enum class Result { restored, resumed, not_encrypted, already_restored, failed };

// What a restore does: the file renamed to its backup and restored from it;
// the file restored from a backup that is there already; or that, over a
// file that an interrupted restore left.
enum class Course { restore, from_backup, replacing_partial };

struct Outcome {
    std::string path; // the file the lines are about
    Result result = Result::failed;
    Course course = Course::restore;
    std::array<Stage, 4> stages{}; // the stages reached, in order
    int stages_reached = 0;        // how many of them
    Step failed_step = Step::opening;
    std::string failed_path;         // the path the error line names
    platform::Error error;           // the reason, where one was given
    std::uint64_t payload_bytes = 0; // the restored file's length when restored
    bool planned = false;            // a dry run: what would be done, nothing was
};

// What one job needs besides the file, reused from one job to the next: the
// block through which the payload streams, and where its progress is told.
class RestoreContext {
public:
    RestoreContext();

    std::span<std::uint8_t> block() { return {block_.get() + HEAD_ROOM, BLOCK_SIZE}; }
    // The bytes just before the block, where a file's marker is read along
    // with the beginning of its payload, so that one read brings both.
    std::span<std::uint8_t> head_room() { return {block_.get(), HEAD_ROOM}; }
    // A second block, made when first asked for: for comparing two files.
    std::span<std::uint8_t> second_block();

    // Told each stage as the job reaches it, before the job goes on.
    std::function<void(Stage)> on_stage;
    // Counts payload bytes as they are written, for a progress display.
    std::atomic<std::uint64_t>* bytes_written = nullptr;

    // The payload is read and written in blocks of this size: a multiple of
    // the chunk size, so that a block always starts on a chunk boundary.
    static constexpr std::size_t BLOCK_SIZE = std::size_t{256} * 1024;
    // Room for a marker before the block.
    static constexpr std::size_t HEAD_ROOM = 64;

private:
    std::unique_ptr<std::uint8_t[]> block_;
    std::unique_ptr<std::uint8_t[]> second_block_;
};

// Restores the file named by leaf in folder; path is the name the messages
// show (leaf in the folder as the user named it).  Moves the file to
// leaf + ".bak" and writes its deciphered payload to a new file named leaf.
// A symbolic link named leaf is followed only when follow_link; else it
// fails to open.
Outcome decrypt_file_in(RestoreContext& context, const platform::Folder& folder, const std::string& leaf,
                        const std::string& path, bool follow_link = true);

// The same for a path given on the command line: the folder is the path's
// own, opened once.
Outcome decrypt_file(RestoreContext& context, const std::string& path);

struct EntryOptions {
    bool dry_run = false; // look and tell, change nothing, not even times
    bool verify = false;  // compare a file restored earlier with its backup
};

// What the whole-folder tool does with the name leaf in folder, looking at
// leaf + ".bak" first so that a second run finishes what an earlier one left:
// - no encrypted backup beside it: the restore of decrypt_file_in;
// - an encrypted backup and no file: the file restored from the backup,
//   which stays as it is;
// - an encrypted backup and a file shorter than its payload that is a
//   beginning of it (an interrupted restore): the file restored afresh from
//   the backup beside it and moved over it once complete, when it is still
//   the file that was checked;
// - an encrypted backup and a file as long as its payload: already restored;
// - anything else beside an encrypted backup: a conflict, nothing touched.
// Links are never followed: a name listed as a file and swapped for a link
// since fails to open.
// look_for_backup false: the caller's listing of the folder had no backup
// beside the file, so none is looked for (one that came since makes the
// restore fail at its rename, which never replaces).
Outcome restore_entry_in(RestoreContext& context, const platform::Folder& folder, const std::string& leaf,
                         const std::string& path, const EntryOptions& options, bool look_for_backup = true);

#endif
