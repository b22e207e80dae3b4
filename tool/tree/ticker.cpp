#include "tool/tree/ticker.hpp"

#include <new>
#include <system_error>
#include <utility>

namespace tree {

Ticker::Ticker(bool on, std::function<void()> tell) : tell_(std::move(tell))
{
    if (!on)
        return;
    // Without a thread of its own (no memory, no thread left), it never calls.
    try {
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            for (;;) {
                // A call that could not get memory is skipped: the next one
                // tells again, and nothing ends the process from this thread.
                try {
                    tell_();
                } catch (const std::bad_alloc&) {
                }
                if (stop_.wait_for(lock, TICK, [this] { return stopping_; }))
                    return;
            }
        });
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
}

Ticker::~Ticker()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

} // namespace tree
