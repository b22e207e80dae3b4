#include "tool/tree/ticker.hpp"

#include <utility>

namespace tree {

Ticker::Ticker(bool on, std::function<void()> tell) : tell_(std::move(tell))
{
    if (!on)
        return;
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        for (;;) {
            tell_();
            if (stop_.wait_for(lock, TICK, [this] { return stopping_; }))
                return;
        }
    });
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
