// The working state of the restores on one thread, kept from one job to the
// next.
#ifndef KESTRELFIX_TOOL_JOB_CONTEXT_HPP
#define KESTRELFIX_TOOL_JOB_CONTEXT_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "tool/job/outcome.hpp"

class SpaceWatch;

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
    // Each restored file is flushed before its close, as the platform's
    // durability asks (platform::flush_before_close).
    bool durable = false;
    // Whether a restore first makes sure that its filesystem keeps a reserve
    // free (kestrelfix-tree's restores; kestrelfix's do not look).
    bool keep_free_reserve = false;
    // The free space known to the run, shared by its threads; null: the
    // system is asked before each restore.
    SpaceWatch* space_watch = nullptr;
    // The restored file takes the encrypted file's attributes that a new
    // file lacks (on Windows read-only and hidden) once it is written.
    // kestrelfix's restored file keeps those of a new file.
    bool keep_attributes = false;

    // The payload is read and written in blocks of this size: a multiple of
    // the chunk size, so that a block always starts on a chunk boundary.
    static constexpr std::size_t BLOCK_SIZE = std::size_t{256} * 1024;
    // Room for a marker before the block.
    static constexpr std::size_t HEAD_ROOM = 64;

private:
    std::unique_ptr<std::uint8_t[]> block_;
    std::unique_ptr<std::uint8_t[]> second_block_;
};

#endif
