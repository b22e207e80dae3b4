// A timer: a call made a few times a second on a thread of its own.
#ifndef KESTRELFIX_TOOL_TREE_TICKER_HPP
#define KESTRELFIX_TOOL_TREE_TICKER_HPP

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tree {

// How often a Ticker calls: the progress line is drawn at most ten times a
// second.
inline constexpr std::chrono::milliseconds TICK{100};

// Calls tell a few times a second on a thread of its own, from when it is
// made (if on) until it goes.  A call that fails to allocate is dropped.
class Ticker {
public:
    Ticker(bool on, std::function<void()> tell);
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

private:
    std::function<void()> tell_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tree

#endif
