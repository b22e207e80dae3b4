// The restoration job: one encrypted file from recognition to the finished
// restore.  The job prints nothing and never ends the process: it returns
// what happened, and its caller prints the lines and picks the exit status.
#ifndef KESTRELFIX_TOOL_DECRYPT_FILE_HPP
#define KESTRELFIX_TOOL_DECRYPT_FILE_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "tool/platform.hpp"

// The backup name is the path with this behind it.
inline constexpr char BACKUP_SUFFIX[] = ".bak";

// The stages of a restore that has found the marker, each with its line, in
// the order the job reaches them.
enum class Stage { encrypted, copying, decrypting, finished };

// The step at which a job failed; each has its own error line.
enum class Step { opening, reading, allocating, renaming, creating, writing };

enum class Result { restored, not_encrypted, failed };

struct Outcome {
    Result result = Result::failed;
    int stages_reached = 0;         // how many stage lines the run printed
    Step failed_step = Step::opening;
    std::string failed_path;        // the path the error line names
    platform::Error error = 0;      // the system's reason, where it gave one
    std::uint64_t payload_bytes = 0; // the restored file's length when restored
};

// What one job needs besides the file, reused from one job to the next: the
// block through which the payload streams, and where its progress is told.
class RestoreContext {
public:
    RestoreContext();

    std::span<std::uint8_t> block() { return {block_.get(), BLOCK_SIZE}; }

    // Told each stage as the job reaches it, before the job goes on.
    std::function<void(Stage)> on_stage;
    // Counts payload bytes as they are written, for a progress display.
    std::atomic<std::uint64_t>* bytes_written = nullptr;

    // The payload is read and written in blocks of this size: a multiple of
    // the chunk size, so that a block always starts on a chunk boundary.
    static constexpr std::size_t BLOCK_SIZE = std::size_t{256} * 1024;

private:
    std::unique_ptr<std::uint8_t[]> block_;
};

// Restores the file named by leaf in folder; path is the name the messages
// show (leaf in the folder as the user named it).  Moves the file to
// leaf + ".bak" and writes its deciphered payload to a new file named leaf.
Outcome decrypt_file_in(RestoreContext& context, const platform::Folder& folder, const std::string& leaf,
                        const std::string& path);

// The same for a path given on the command line: the folder is the path's
// own, opened once.
Outcome decrypt_file(RestoreContext& context, const std::string& path);

#endif
