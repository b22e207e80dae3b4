/*
 * Allocates a context's blocks uninitialised: the first at construction, the second on first
 * request, then reused.
 */
#include "tool/job/context.hpp"

RestoreContext::RestoreContext() : block_(std::make_unique_for_overwrite<std::uint8_t[]>(HEAD_ROOM + BLOCK_SIZE)) {}

std::span<std::uint8_t> RestoreContext::second_block()
{
    if (!second_block_)
        second_block_ = std::make_unique_for_overwrite<std::uint8_t[]>(BLOCK_SIZE);
    return {second_block_.get(), BLOCK_SIZE};
}
