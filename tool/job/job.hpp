// What the restores of decrypt_file.cpp and resume.cpp share: the course of
// one job, and the payload streamed from an encrypted file into a new one.
#ifndef KESTRELFIX_TOOL_JOB_JOB_HPP
#define KESTRELFIX_TOOL_JOB_JOB_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tool/job/context.hpp"
#include "tool/job/outcome.hpp"
#include "tool/platform/platform.hpp"

// One job's course: the outcome so far, and the stages told as they come.
class Job {
public:
    Job(RestoreContext& context, const std::string& path);

    void reach(Stage stage);
    Outcome fail(Step step, const std::string& path, platform::Error error);
    // The job ends with result: its outcome is handed over, which needs no
    // memory, so that work that was done is never told as failed for want
    // of it.
    Outcome end(Result result) noexcept;
    // The outcome of a job that could not allocate what it needed: failed
    // at allocating, with the stages it reached.  Needs no memory itself.
    Outcome allocation_failed() noexcept;
    Outcome& outcome() { return outcome_; }
    RestoreContext& context() { return context_; }

private:
    RestoreContext& context_;
    Outcome outcome_;
};

// Fills block from offset on, up to its end or the end of the file.  However
// short the system's reads come back, a block of the payload then holds whole
// chunks but at the end, so that the keystream restarts where chunks begin.
platform::Error fill(const platform::Handle& file, std::uint64_t offset, std::span<std::uint8_t> block,
                     std::size_t& count);

// No payload was read with the marker.
inline constexpr std::size_t NOT_READ = SIZE_MAX;

// The most of the payload that recognise reads along with the marker: the
// whole of a small file, and no more than a glance at a large one that may
// not be encrypted at all.
inline constexpr std::size_t FIRST_READ = std::size_t{64} * 1024;

// Whether file, opened for reading, begins with the marker; reading fails
// with an error.  A file that is no regular file is not read.  With
// first_read, the beginning of the payload (up to FIRST_READ bytes) comes in
// the same read, into the context's block, and *first_read says how many
// bytes of it are there; NOT_READ when only the marker could be read (the
// read of more failed: the payload's own read meets that again).
platform::Error recognise(RestoreContext& context, const platform::Handle& file, platform::FileStatus& status,
                          bool& encrypted, std::size_t* first_read = nullptr);

// The reserve that a restore of kestrelfix-tree leaves free on a
// filesystem of total bytes: 1% of it, at most 64 MiB.
std::uint64_t free_reserve(std::uint64_t total);

// The free space of the filesystems that one run restores into, shared by
// its threads, so that the system need not be asked before every file.  What
// the system last told of a filesystem stands for ASK_AGAIN after it was
// told, less the restores begun since, as long as a restore leaves more than
// twice the reserve free by that count; any other restore asks again.  The
// run's own writes are all counted, and another program's writes go unseen
// for ASK_AGAIN at most: they would have to fill a whole reserve in that
// time to reach the reserve kept.
class SpaceWatch {
public:
    static constexpr std::chrono::milliseconds ASK_AGAIN{20};

    // Whether a restore of payload bytes into folder leaves the reserve free
    // by what was told last: it is then counted, and true.  False when the
    // system must be asked.
    bool fits_as_told(const platform::Folder& folder, std::uint64_t payload);
    // What the system just told of the filesystem of folder, and the
    // payload of the restore that it let begin (0 for none).
    void record(const platform::Folder& folder, const platform::Space& space, std::uint64_t payload);

private:
    struct Filesystem {
        std::uint64_t device = 0;
        std::uint64_t available = 0; // less the restores begun since
        std::uint64_t reserve = 0;
        std::uint64_t block = 1;
        std::chrono::steady_clock::time_point when;
    };
    std::mutex mutex_;
    std::vector<Filesystem> filesystems_;
};

// When the context keeps a reserve free: the failure (no_room, named by
// path) of a restore of payload bytes into folder that would leave less than
// the reserve free.  A filesystem that does not tell its space (or tells a
// size of 0) is not checked.  With the context's space_watch, the system is
// asked only when the watch cannot tell.
std::optional<Outcome> check_room(Job& job, const platform::Folder& folder, std::uint64_t payload,
                                  const std::string& path);

// Deciphers the payload of source, whose status at recognition was before,
// into restored, which is then closed.  first_read: the bytes of the payload
// that recognise left in the context's block, or NOT_READ.  after_read: the
// status of source taken after every byte of the payload was read (so the
// payload was read whole with the marker), which then tells whether it
// changed; null to take it after the payload.  Stops with the failure:
// reading (named by source_name) when the file could not be read or changed
// while it was, writing (named by restored_name) when the restored file could
// not be written or closed.  from: the bytes of the payload that restored
// holds already, at its end (first_read NOT_READ then); the rest follows.
std::optional<Outcome> stream_payload(Job& job, const platform::Handle& source, const platform::FileStatus& before,
                                      const std::string& source_name, platform::Handle& restored,
                                      const std::string& restored_name, std::size_t first_read = NOT_READ,
                                      const platform::FileStatus* after_read = nullptr, std::uint64_t from = 0);

// Whether the first length bytes of file are the first length bytes that
// source gives: its payload deciphered when encrypted, else its own bytes.
// A read that fails is an error, of file when in_file is set, else of
// source; a file that turns out shorter than length is no match.
platform::Error is_beginning_of(RestoreContext& context, const platform::Handle& file, const platform::Handle& source,
                                bool encrypted, std::uint64_t length, bool& matches, bool& in_file);

#endif
