#include "tool/tree/tree_run.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tool/job/job.hpp"
#include "tool/job/resume.hpp"
#include "tool/tree/ticker.hpp"

namespace tree {

messages::Lines listing_failure_lines(const char* program, const Item& item, bool escaped, bool terminal)
{
    const std::string folder = folder_path(*item.folder);
    return {"", messages::tree_listing_failed(program, escaped ? messages::shown_name(folder, terminal) : folder,
                                              platform::error_text(item.listing_error))};
}

namespace {

using Clock = std::chrono::steady_clock;

struct Block {
    // cppcheck-suppress unusedStructMember ; printed from the map of ready blocks
    messages::Lines lines;
    Counts counts; // what the entry adds to the summary
    // cppcheck-suppress unusedStructMember ; written to the report as its file finishes
    std::vector<report::Row> rows; // one for each name the entry stands for
    // The file's folder, when the restore may have written there: its
    // filesystem is synced at the end.
    const FolderRecord* written_in = nullptr;
    std::shared_ptr<const platform::Folder> written_folder{};
    // No memory was left to make the entry's lines: the run's line for that,
    // made at its start, is shown in their place.
    bool lines_lost = false;

    // What it holds, roughly: its text and the bookkeeping around it.
    std::size_t bytes() const
    {
        std::size_t held = 256 + lines.out.size() + lines.err.size();
        for (const report::Row& row : rows)
            held += row.path.size() + row.outcome.size() + row.message.size() + row.reason.size();
        return held;
    }
};

// The finished blocks waiting for the ones before them hold at most this
// much (and the blocks of the entries the workers had taken by then):
// workers go on past a file that takes long until then.
constexpr std::size_t HELD_BYTES = std::size_t{16} << 20;

// A worker restores a folder alone while there are others to restore:
// workers that create and rename in one folder at once wait for each other
// on its lock.  Alone in it, it takes a run of up to CLAIM entries at a
// time, no more than CLAIM_BYTES of them where their sizes are known (a
// larger file alone), so that the run's lock is taken once for the run and
// not for each file (and for a block that the output waits for): eight
// workers taking it for each small file sleep on it and wake each other
// tens of thousands of times a disk.  A worker with nothing else to do
// takes the entries of another's run that it has not started, one at a
// time, so that none waits behind a file that takes long.  In a folder it
// shares, and while the blocks held are many, a worker takes one entry at
// a time.
constexpr std::size_t CLAIM = 32;
constexpr std::uint64_t CLAIM_BYTES = std::uint64_t{1} << 20;

// The row of an entry that failed before its restore began.
report::Row failure_row(const std::string& path, const messages::Lines& lines, platform::Error error)
{
    return {path, "failed", 0, lines.err, error ? platform::error_text(error) : std::string()};
}

// The entry's place among the finished blocks, made when the entry is
// taken, so that handing its block on needs no memory.
using Slot = std::map<std::size_t, Block>::node_type;

class Run final : public Feed {
public:
    Run(FolderCache& cache, const RunSettings& settings, Sink& sink)
        : cache_(cache), settings_(settings), sink_(sink), in_flight_(settings.jobs),
          taken_(settings.jobs), lines_lost_{"", messages::tree_lines_lost(settings.program)}
    {
        for (auto& bytes : in_flight_)
            bytes = std::make_unique<std::atomic<std::uint64_t>>(0);
        written_.reserve(WRITTEN_KEPT);
        result_.written.reserve(WRITTEN_KEPT);
        for (auto& taken : taken_)
            taken = std::make_unique<Taken>();
        unstarted_.reserve(std::size_t{settings.jobs} * CLAIM);
    }

    RunResult go(std::vector<Root> roots)
    {
        start_ = Clock::now();
        result_.out_of_memory = settings_.listed_out_of_memory;
        tick_now(); // the listing's line, before anything is listed
        std::vector<std::thread> workers;
        // A system that has fewer threads to give than asked for: the run
        // goes on with those it has, and without any, starts nothing.
        platform::Error thread_error;
        try {
            workers.reserve(settings_.jobs);
            for (unsigned w = 0; w < settings_.jobs; ++w)
                workers.emplace_back([this, w] { work(w); });
        } catch (const std::bad_alloc&) {
            out_of_memory(); // the workers started, if any, end at once
        } catch (const std::system_error& error) {
            thread_error = error.code();
        }
        result_.workers = static_cast<unsigned>(workers.size());
        if (thread_error)
            workers_short(thread_error);
        {
            // Draws the progress, flushes the output now and then, and tells
            // an interrupt, however busy the workers are.
            const Ticker ticker(true, [this] { tick(); });
            // A listing that cannot get memory stops the run: what was
            // listed and not started is counted as such.
            try {
                if (settings_.listed != nullptr) {
                    // Walked already: the entries handed on as the walk would.
                    std::vector<Item> items = *settings_.listed;
                    take(items);
                } else {
                    walk(std::move(roots), folders_, cache_, settings_.progress, settings_.one_file_system, *this,
                         false, settings_.own_files);
                }
            } catch (const std::bad_alloc&) {
                out_of_memory();
            }
            {
                const std::lock_guard lock(mutex_);
                walk_done_ = true;
                wake();
            }
            // The whole is known: shown at once.
            tick_now();
            for (std::thread& worker : workers)
                worker.join();
            write_held();
        }
        try {
            tell_interrupt();
        } catch (const std::bad_alloc&) { // the status still tells the interrupt
        }
        // The entries listed and not started, in the order of the listing:
        // those no worker took, and those a worker took and did not start
        // once the run was to stop (given back to the listing).
        std::sort(unstarted_.begin(), unstarted_.end());
        result_.counts.not_started += unstarted_.size();
        auto given_back = unstarted_.begin();
        const auto skip = [&](std::size_t index) {
            if (settings_.report != nullptr && !result_.report_error)
                result_.report_error = add_skipped(items_[index - base_]);
        };
        for (const Segment& segment : segments_) {
            result_.counts.not_started += segment.end - segment.next;
            for (; given_back != unstarted_.end() && *given_back < segment.next; ++given_back)
                skip(*given_back);
            for (std::size_t index = segment.next; index < segment.end; ++index)
                skip(index);
        }
        for (; given_back != unstarted_.end(); ++given_back)
            skip(*given_back);
        // Each filesystem written on, by the topmost folder above the first
        // file written there on the same filesystem.
        for (const Written& written : written_)
            note_written(*written.folder, written.held);
        return result_;
    }

    bool take(std::vector<Item>& items) override
    {
        const std::lock_guard lock(mutex_);
        for (Item& item : items) {
            const std::size_t index = base_ + items_.size();
            // An entry is listed whole or not at all.
            items_.push_back(std::move(item));
            const Item& listed = items_.back();
            if (!segments_.empty() && segments_.back().folder == listed.folder && segments_.back().end == index) {
                ++segments_.back().end;
            } else {
                try {
                    segments_.push_back({listed.folder, index, index + 1, 0});
                } catch (const std::bad_alloc&) {
                    items_.pop_back();
                    throw;
                }
            }
            if (listed.is_file())
                ++files_all_;
            bytes_all_ += listed.size;
        }
        wake();
        return !stopping();
    }

private:
    // A run of consecutive entries of one folder, with entries not yet
    // taken or a worker in it.
    struct Segment {
        // cppcheck-suppress unusedStructMember ; read through the list's iterators
        const FolderRecord* folder;
        // cppcheck-suppress unusedStructMember ; read through the list's iterators
        std::size_t next; // the first not taken
        std::size_t end;
        // cppcheck-suppress unusedStructMember ; read through the list's iterators
        unsigned workers;
    };
    using Place = std::list<Segment>::iterator;

    // An entry taken by a worker, and the place its block will take.
    struct Claimed {
        Item item;
        Slot slot;
    };

    // The entries a worker took, from first to end, in its claimed: each
    // goes to whoever takes its index from next, the worker itself or one
    // that has nothing else to do (under the run's lock), so that entries
    // taken behind a file that takes long do not wait for it.  first, end
    // and claimed change under the run's lock only.
    struct Taken {
        std::atomic<std::size_t> next{0};
        std::size_t first = 0;
        std::size_t end = 0;
        std::vector<Claimed>* claimed = nullptr;
    };

    struct Finished {
        Slot slot; // its index and its block
        std::uint64_t size;
        bool file;
    };

    // A filesystem written on: the folder of its first file written.
    struct Written {
        // cppcheck-suppress unusedStructMember ; read when the run ends
        const FolderRecord* folder;
        // cppcheck-suppress unusedStructMember ; read when the run ends
        std::shared_ptr<const platform::Folder> held;
    };
    // Filesystems noted without allocating; more is unheard of.
    static constexpr std::size_t WRITTEN_KEPT = 256;

    bool stopping()
    {
        if (result_.output_error || result_.report_error || result_.out_of_memory || no_workers_) {
            stop_.store(true, std::memory_order_relaxed);
            return true;
        }
        if (platform::interrupt_status() != 0) {
            interrupt_seen_ = true;
            stop_.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    // Whether a worker is to start no further entry of those it took,
    // asked without the run's lock between the entries of a run.
    bool stop_seen() const { return stop_.load(std::memory_order_relaxed) || platform::interrupt_status() != 0; }

    // Wakes the workers that wait, if any do.
    void wake()
    {
        if (waiting_ > 0)
            room_.notify_all();
    }

    // The run could not get memory for what it keeps: no new file is started.
    void out_of_memory()
    {
        const std::lock_guard lock(mutex_);
        result_.out_of_memory = true;
        wake();
    }

    // Fewer workers than asked for could be started: told at once; with
    // none, the run starts nothing.
    void workers_short(const platform::Error& error) noexcept
    {
        if (result_.workers == 0) {
            const std::lock_guard lock(mutex_);
            no_workers_ = true;
            wake();
        }
        try {
            const std::string reason = platform::error_text(error);
            const messages::Lines lines{
                "", result_.workers == 0
                        ? messages::tree_no_workers(settings_.program, reason)
                        : messages::tree_fewer_workers(settings_.program, result_.workers, settings_.jobs, reason)};
            platform::Error output_error;
            {
                const std::lock_guard output(output_mutex_);
                output_error = sink_.block(lines);
            }
            if (output_error) {
                const std::lock_guard lock(mutex_);
                if (!result_.output_error)
                    result_.output_error = output_error;
                output_failed_ = true;
                wake();
            }
        } catch (const std::bad_alloc&) { // the summary and the status still tell
        }
    }

    // A tick on the run's own thread: one that cannot get memory is skipped.
    void tick_now() noexcept
    {
        try {
            tick();
        } catch (const std::bad_alloc&) {
        }
    }

    void tick()
    {
        Progress progress;
        {
            const std::lock_guard lock(mutex_);
            if (stopping())
                wake();
            progress = progress_now();
        }
        tell_interrupt();
        const std::lock_guard out(output_mutex_);
        if (settings_.progress)
            sink_.progress(progress);
        if (const platform::Error error = sink_.flush()) {
            const std::lock_guard lock(mutex_);
            if (!result_.output_error)
                result_.output_error = error;
        }
    }

    void tell_interrupt()
    {
        {
            const std::lock_guard lock(mutex_);
            if (!interrupt_seen_ || told_interrupt_)
                return;
            told_interrupt_ = true;
        }
        try {
            const std::lock_guard out(output_mutex_);
            sink_.interrupted();
        } catch (const std::bad_alloc&) {
            const std::lock_guard lock(mutex_);
            told_interrupt_ = false; // told at the next tick
            throw;
        }
    }

    // A worker: what cannot get memory for one file fails that file (see
    // run_item_or_fail); what cannot get memory for the run's own
    // bookkeeping stops the run as an interrupt does.
    void work(unsigned worker) noexcept
    {
        std::optional<Place> place;
        std::vector<Finished> finished;
        // cppcheck-suppress variableScope ; read through the worker's Taken after a failure too
        std::vector<Claimed> claimed;
        try {
            work_on(worker, place, finished, claimed);
            return;
        } catch (const std::bad_alloc&) {
        }
        out_of_memory();
        std::unique_lock lock(mutex_);
        for (Finished& done : finished)
            deposit(std::move(done));
        finished.clear();
        Taken& mine = *taken_[worker];
        for (std::size_t rest = mine.next.exchange(mine.end); rest < mine.end; ++rest)
            give_back(mine, rest);
        write_ready(lock);
        leave(place);
    }

    // An entry taken and not started goes back to the listing, to be
    // counted and reported as not started.  Under the run's lock.
    void give_back(Taken& taken, std::size_t index)
    {
        items_[index - base_] = std::move((*taken.claimed)[index - taken.first].item);
        unstarted_.push_back(index); // reserved for every entry the workers can hold
    }

    void work_on(unsigned worker, std::optional<Place>& place, std::vector<Finished>& finished,
                 std::vector<Claimed>& claimed)
    {
        RestoreContext context;
        context.durable = true;
        context.keep_free_reserve = true; // no run fills a filesystem to its last byte
        context.space_watch = &space_watch_;
        context.keep_attributes = true;
        std::atomic<std::uint64_t>& bytes = *in_flight_[worker];
        if (settings_.progress)
            context.bytes_written = &bytes;
        Shown shown;
        claimed.reserve(CLAIM);
        finished.reserve(CLAIM);
        Taken& mine = *taken_[worker];
        {
            const std::lock_guard lock(mutex_);
            mine.claimed = &claimed;
        }
        platform::Error report_error;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                settle(lock, finished, report_error, bytes);
                claimed.clear();
                if (!claim(lock, worker, place, claimed)) {
                    leave(place);
                    return;
                }
            }
            // The folder is looked up once for the entries taken, all of
            // one folder, when the first file among them needs it; its
            // handle is held until the last of them is done.
            std::optional<FolderCache::Lookup> lookup;
            for (bool fresh = true;; fresh = false) {
                const std::size_t index = mine.next.fetch_add(1);
                if (index >= mine.end)
                    break;
                // Once the run is to stop, the entries taken and not
                // started are not started: this one and those no other
                // worker took.
                if (!fresh && stop_seen()) {
                    const std::size_t rest = mine.next.exchange(mine.end);
                    const std::lock_guard lock(mutex_);
                    give_back(mine, index);
                    for (std::size_t i = rest; i < mine.end; ++i)
                        give_back(mine, i);
                    break;
                }
                Claimed& entry = claimed[index - mine.first];
                entry.slot.mapped() = run_item_or_fail(context, shown, entry.item, lookup);
                finished.push_back({std::move(entry.slot), entry.item.size, entry.item.is_file()});
                // The report takes the rows now, in the order files finish,
                // so that the report of a run that is killed holds every
                // file done.
                if (!report_error)
                    report_error = report_rows(finished.back());
                if (report_error)
                    stop_.store(true, std::memory_order_relaxed);
                // Blocks that the output waits for go out now, not when
                // the last entry taken is done.
                if (mine.next.load() < mine.end && finished.front().slot.key() == printed_.load()) {
                    std::unique_lock lock(mutex_);
                    settle(lock, finished, report_error, bytes);
                }
            }
        }
    }

    // What a worker finished goes into the run: the report's failure, the
    // blocks, and those of them that are next in order to the output.
    void settle(std::unique_lock<std::mutex>& lock, std::vector<Finished>& finished, platform::Error& report_error,
                std::atomic<std::uint64_t>& bytes)
    {
        if (report_error && !result_.report_error)
            result_.report_error = report_error;
        report_error = {};
        for (Finished& done : finished)
            deposit(std::move(done));
        finished.clear();
        // The bytes of the files just counted done are no longer in flight.
        bytes.store(0, std::memory_order_relaxed);
        write_ready(lock);
    }

    // The next entries for a worker that was in place: more of its folder
    // while no other worker is in it or no other folder is free, else the
    // first folder that no worker is in, else the first with entries left.
    // While the blocks held are many, only the entry that the output waits
    // for.  false when there is nothing more to do.
    bool claim(std::unique_lock<std::mutex>& lock, unsigned worker, std::optional<Place>& place,
               std::vector<Claimed>& claimed)
    {
        Taken& mine = *taken_[worker];
        for (;;) {
            if (stopping())
                return false;
            const bool full = held_bytes_ >= HELD_BYTES;
            Place chosen = segments_.end();
            if (full) {
                if (const Place lowest = first_with_entries(); lowest != segments_.end() && lowest->next == printed_)
                    chosen = lowest;
            } else {
                const bool alone = place && busy_[(*place)->folder] == 1;
                if (place && (*place)->next < (*place)->end && alone)
                    chosen = *place;
                else
                    chosen = first_free();
                if (chosen == segments_.end() && place && (*place)->next < (*place)->end)
                    chosen = *place;
                if (chosen == segments_.end())
                    chosen = first_with_entries();
            }
            if (chosen != segments_.end()) {
                // A run of entries when no other worker is in the folder.
                const std::size_t first = chosen->next;
                const bool in_it = place && *place == chosen;
                const auto busy = busy_.find(chosen->folder);
                const unsigned others = (busy == busy_.end() ? 0u : busy->second) - (in_it ? 1u : 0u);
                const std::size_t most = !full && others == 0 ? std::min(CLAIM, chosen->end - first) : 1;
                std::size_t taken = 1;
                for (std::uint64_t bytes = items_[first - base_].size; taken < most; ++taken) {
                    bytes += items_[first + taken - base_].size;
                    if (bytes > CLAIM_BYTES)
                        break;
                }
                // What needs memory first, while nothing is changed.
                for (std::size_t index = first; index < first + taken; ++index) {
                    std::map<std::size_t, Block> slot;
                    slot.try_emplace(index);
                    claimed.push_back({Item{}, slot.extract(slot.begin())});
                }
                if (!place || *place != chosen) {
                    leave(place);
                    ++busy_[chosen->folder];
                    place = chosen;
                    ++chosen->workers;
                }
                // Taken from the listing, which keeps only the entries not
                // taken (for the report of those not started).
                for (std::size_t i = 0; i < taken; ++i)
                    claimed[i].item = std::move(items_[first + i - base_]);
                chosen->next += taken;
                mine.first = first;
                mine.end = first + taken;
                mine.next.store(first);
                if (taken > 1)
                    wake(); // a worker with nothing to do may take some of them
                return true;
            }
            // An entry another worker took and has not started.
            for (unsigned other = 0; other < taken_.size(); ++other) {
                Taken& theirs = *taken_[other];
                std::size_t index = theirs.next.load();
                if (other == worker || index >= theirs.end || (full && index != printed_))
                    continue;
                if (theirs.next.compare_exchange_strong(index, index + 1)) {
                    claimed.push_back(std::move((*theirs.claimed)[index - theirs.first])); // reserved
                    mine.first = index;
                    mine.end = index + 1;
                    mine.next.store(index);
                    return true;
                }
            }
            if (walk_done_ && first_with_entries() == segments_.end())
                return false;
            ++waiting_;
            room_.wait(lock);
            --waiting_;
        }
    }

    Place first_free()
    {
        for (Place at = segments_.begin(); at != segments_.end(); ++at)
            if (at->next < at->end && busy_.count(at->folder) == 0)
                return at;
        return segments_.end();
    }

    Place first_with_entries()
    {
        for (Place at = segments_.begin(); at != segments_.end(); ++at)
            if (at->next < at->end)
                return at;
        return segments_.end();
    }

    platform::Error report_rows(const Finished& done)
    {
        if (settings_.report == nullptr)
            return {};
        const std::lock_guard report(report_mutex_);
        if (report_failed_)
            return {};
        platform::Error error;
        try {
            for (const report::Row& row : done.slot.mapped().rows)
                if (!error)
                    error = settings_.report->add(row);
        } catch (const std::bad_alloc&) {
            error = std::make_error_code(std::errc::not_enough_memory); // the report lacks a row
        }
        report_failed_ = static_cast<bool>(error);
        return error;
    }

    platform::Error add_skipped(const Item& item)
    {
        try {
            return settings_.report->add_skipped(item_path(item));
        } catch (const std::bad_alloc&) {
            return std::make_error_code(std::errc::not_enough_memory);
        }
    }

    // The worker leaves the place it was in; a place with nothing left to
    // take and no worker goes.
    void leave(std::optional<Place>& place)
    {
        if (!place)
            return;
        Place at = *place;
        place.reset();
        --at->workers;
        if (const auto busy = busy_.find(at->folder); busy != busy_.end() && --busy->second == 0)
            busy_.erase(busy);
        if (at->workers == 0 && at->next == at->end)
            segments_.erase(at);
    }

    Counts counted(Result result) const
    {
        Counts counts;
        switch (result) {
        case Result::restored:
        case Result::resumed:
            ++counts.restored;
            break;
        case Result::not_encrypted:
            ++counts.not_encrypted;
            break;
        case Result::already_restored:
            // With --verify, a file is called already restored only once
            // it was compared with what its backup restores to.
            ++(settings_.entry.verify ? counts.verified : counts.already_restored);
            break;
        case Result::failed:
            ++counts.failed;
            break;
        case Result::leftover_removed:
            break; // no file of the user's
        }
        return counts;
    }

    // A filesystem written on for the first time, through folder: named by
    // the topmost folder above it on the same filesystem (the folder given
    // on the command line, or a mount point in the tree), so that its line
    // does not depend on which file finished first.
    // Without memory for its name, the filesystem is synced all the same,
    // and its line, if it has one, names no folder.
    void note_written(const FolderRecord& folder, std::shared_ptr<const platform::Folder> held)
    {
        try {
            const FolderRecord* named = &folder;
            while (named->parent != nullptr && named->parent->identity.device == folder.identity.device)
                named = named->parent;
            if (named != &folder)
                if (const FolderCache::Lookup top = cache_.get(named); top.folder) {
                    result_.written.push_back({top.folder, folder_path(*named)});
                    return;
                }
            result_.written.push_back({held, folder_path(folder)});
        } catch (const std::bad_alloc&) {
            result_.written.push_back({std::move(held), std::string()}); // room reserved
        }
    }

    // Needs no memory but for the WRITTEN_KEPT-th filesystem written on.
    void deposit(Finished done)
    {
        if (done.slot.empty())
            return; // deposited already, before an allocation of the worker failed
        Block& block = done.slot.mapped();
        result_.counts += block.counts;
        if (done.file)
            ++files_done_;
        bytes_done_ += done.size;
        held_bytes_ += block.bytes();
        const FolderRecord* written_in = block.written_in;
        std::shared_ptr<const platform::Folder> written_folder = std::move(block.written_folder);
        ready_.insert(std::move(done.slot));
        if (written_in != nullptr && std::none_of(written_.begin(), written_.end(), [&](const Written& written) {
                return written.folder->identity.device == written_in->identity.device;
            }))
            written_.push_back({written_in, std::move(written_folder)});
    }

    // Writes the blocks that are next in the order of the listing, outside
    // the lock: taken out under it, written, and again while more came.
    // One worker writes at a time; the others leave theirs to it.
    void write_ready(std::unique_lock<std::mutex>& lock)
    {
        if (writing_)
            return;
        writing_ = true;
        std::map<std::size_t, Block> out; // its nodes moved from ready_, which needs no memory
        while (!ready_.empty() && ready_.begin()->first == printed_) {
            for (auto at = ready_.begin(); at != ready_.end() && at->first == printed_; at = ready_.begin()) {
                held_bytes_ -= at->second.bytes();
                out.insert(ready_.extract(at));
                ++printed_;
            }
            while (base_ < printed_ && !items_.empty()) {
                items_.pop_front();
                ++base_;
            }
            wake(); // the window moved
            lock.unlock();
            platform::Error output_error;
            try {
                const std::lock_guard output(output_mutex_);
                for (const auto& [index, block] : out)
                    if (!output_error && !output_failed_)
                        output_error = write_block(block);
            } catch (const std::bad_alloc&) {
                // Lines that could not be written: as when the output fails.
                output_error = std::make_error_code(std::errc::not_enough_memory);
            }
            out.clear();
            lock.lock();
            if (output_error && !result_.output_error)
                result_.output_error = output_error;
            output_failed_ = static_cast<bool>(result_.output_error);
        }
        writing_ = false;
    }

    // Once the workers are done: the blocks still held, of entries that
    // finished after one that never started (the run stopped), go out in
    // the order of the listing, so that every file restored has its lines.
    void write_held()
    {
        std::map<std::size_t, Block> out; // ready_'s nodes, which needs no memory
        {
            const std::lock_guard lock(mutex_);
            if (output_failed_)
                return;
            out.swap(ready_);
            held_bytes_ = 0;
        }
        platform::Error output_error;
        try {
            const std::lock_guard output(output_mutex_);
            for (const auto& [index, block] : out)
                if (!output_error)
                    output_error = sink_.block(block.lines_lost ? lines_lost_ : block.lines);
        } catch (const std::bad_alloc&) {
            output_error = std::make_error_code(std::errc::not_enough_memory);
        }
        const std::lock_guard lock(mutex_);
        if (output_error && !result_.output_error)
            result_.output_error = output_error;
        output_failed_ = static_cast<bool>(result_.output_error);
    }

    // A worker's last folder and the path shown for it: the path of a
    // folder is made once for all the entries a worker takes of it.
    struct Shown {
        const FolderRecord* folder = nullptr;
        std::string path;
    };

    // A block's lines; where lines were lost, the run's line for that after
    // those that were made.
    platform::Error write_block(const Block& block)
    {
        if (!block.lines_lost)
            return sink_.block(block.lines);
        if (!block.lines.out.empty() || !block.lines.err.empty())
            if (const platform::Error error = sink_.block(block.lines))
                return error;
        return sink_.block(lines_lost_);
    }

    // A path as the lines show it; the report keeps it as it is.
    std::string escaped(const std::string& path) const { return messages::shown_name(path, settings_.terminal); }

    // An allocation that fails fails the entry, not the run, unless its
    // restore was done: then the entry counts as what it came to, also when
    // its lines cannot be made.  The job itself tells the stages it reached;
    // what failed outside it (the entry's path, its lines, its row) is made
    // again once the memory the attempt held is free, and when even that
    // cannot be, the entry has the run's line for lost lines, which needs no
    // memory.
    Block run_item_or_fail(RestoreContext& context, Shown& shown, const Item& item,
                           std::optional<FolderCache::Lookup>& lookup) noexcept
    {
        std::optional<Done> done;
        try {
            return run_item(context, shown, item, lookup, done);
        } catch (const std::bad_alloc&) {
        }
        shown.folder = nullptr;
        shown.path = std::string();
        try {
            if (done)
                return finished_block(item, done->outcome, done->folder);
            const std::string path = item_path(item);
            messages::Lines lines{"\n", messages::error_line(Step::allocating, escaped(path))};
            report::Row row = failure_row(path, {"", messages::error_line(Step::allocating, path)},
                                          std::make_error_code(std::errc::not_enough_memory));
            return {std::move(lines), counted(Result::failed), {std::move(row)}};
        } catch (const std::bad_alloc&) {
        }
        Block block;
        block.lines_lost = true;
        block.counts = counted(done ? done->outcome.result : Result::failed);
        if (done && may_have_written(done->outcome)) {
            block.written_in = item.folder;
            block.written_folder = done->folder;
        }
        return block;
    }

    // A restore that was done: what it came to, and the folder it was in.
    struct Done {
        Outcome outcome;
        std::shared_ptr<const platform::Folder> folder;
    };

    // Whatever went beyond looking may have written (a rename, a file made
    // or cut short): its filesystem is synced at the end.
    static bool may_have_written(const Outcome& outcome)
    {
        return !outcome.planned && outcome.result != Result::not_encrypted &&
               outcome.result != Result::already_restored;
    }

    Block run_item(RestoreContext& context, Shown& shown, const Item& item, std::optional<FolderCache::Lookup>& found,
                   std::optional<Done>& done)
    {
        if (item.not_entered != NotEntered::no) {
            const std::string folder = folder_path(*item.folder);
            messages::Lines lines;
            std::string reason;
            switch (item.not_entered) {
            case NotEntered::other_filesystem:
            case NotEntered::no:
                lines.err = messages::tree_not_entered(settings_.program, escaped(folder));
                break;
            case NotEntered::system_folder:
                lines.err = messages::tree_system_folder_not_entered(settings_.program, escaped(folder));
                break;
            case NotEntered::refused:
                reason = platform::error_text(item.listing_error);
                lines.err = messages::tree_refused_not_entered(settings_.program, escaped(folder), reason);
                break;
            case NotEntered::walked_already:
                lines.err = messages::tree_walked_already(settings_.program, escaped(folder),
                                                          escaped(folder_path(*item.walked_as)));
                break;
            }
            Counts counts;
            counts.not_entered = 1;
            return {std::move(lines), counts, {{folder, "not entered", 0, "", reason}}};
        }
        if (!item.is_file()) {
            messages::Lines lines = listing_failure_lines(settings_.program, item, true, settings_.terminal);
            report::Row row =
                failure_row(item_path(item), listing_failure_lines(settings_.program, item), item.listing_error);
            return {std::move(lines), counted(Result::failed), {std::move(row)}};
        }
        if (item.folder != shown.folder) {
            shown.path = folder_path(*item.folder);
            shown.folder = item.folder;
        }
        const std::string path = platform::join_path(shown.path, item.leaf);
        if (!found)
            found = cache_.get(item.folder);
        const FolderCache::Lookup& lookup = *found;
        if (!lookup.folder) {
            const std::string folder = folder_path(*lookup.failed_folder);
            const auto line = [&](const std::string& folder_name, const std::string& file_name) {
                if (!lookup.error)
                    return messages::tree_folder_replaced(settings_.program, folder_name, file_name);
                return messages::tree_folder_lost(settings_.program, folder_name, platform::error_text(lookup.error),
                                                  file_name);
            };
            messages::Lines lines{"", line(escaped(folder), escaped(path))};
            report::Row row = failure_row(path, {"", line(folder, path)}, lookup.error);
            return {std::move(lines), counted(Result::failed), {std::move(row)}};
        }
        if (settings_.runner != nullptr) { // what it writes is in DEST, synced by its caller
            EntryBlock entry = settings_.runner->run(context, *lookup.folder, item, path);
            if (entry.out_of_memory)
                return unfinished_entry(std::move(entry), path);
            return {std::move(entry.lines), entry.counts, std::move(entry.rows)};
        }
        done = Done{
            !item.leftover_for.empty()
                ? remove_leftover_in(context, *lookup.folder, item.leaf, path, item.leftover_for,
                                     platform::join_path(folder_path(*item.folder), item.leftover_for), settings_.entry)
                : restore_entry_in(context, *lookup.folder, item.leaf, path, settings_.entry, item.backup_listed),
            lookup.folder};
        return finished_block(item, done->outcome, done->folder);
    }

    // The block of a runner's entry that ran out of memory, once the memory
    // of the attempt is free: what it counted stands; the name it was at
    // fails for memory, unless only its line and row were still to come.
    // When even that cannot be told, the run's line for lost lines follows
    // the lines made so far.
    Block unfinished_entry(EntryBlock entry, const std::string& path) noexcept
    {
        Block block;
        block.counts = entry.counts;
        block.rows = std::move(entry.rows);
        block.lines = std::move(entry.lines);
        if (entry.line_pending) {
            block.lines_lost = true;
            return block;
        }
        ++block.counts.failed;
        try {
            const platform::Error error = std::make_error_code(std::errc::not_enough_memory);
            std::string line = messages::error_line(Step::allocating, escaped(path));
            report::Row row = failure_row(path, {"", messages::error_line(Step::allocating, path)}, error);
            block.lines.err += messages::with_reason(line, platform::error_text(error));
            block.rows.push_back(std::move(row));
        } catch (const std::bad_alloc&) {
            block.lines_lost = true;
        }
        return block;
    }

    // The block of an entry whose restore was done.
    Block finished_block(const Item& item, const Outcome& outcome,
                         const std::shared_ptr<const platform::Folder>& folder)
    {
        // kestrelfix's own lines, behind the empty line it begins with, with
        // the names shown escaped.
        Outcome shown_outcome = outcome;
        shown_outcome.path = escaped(outcome.path);
        shown_outcome.failed_path = escaped(outcome.failed_path);
        messages::Lines job = messages::job_lines(shown_outcome);
        messages::Lines lines;
        lines.out.reserve(job.out.size() + 1);
        lines.out.push_back('\n');
        lines.out += job.out;
        // The system's reason behind the error line, where it gave one.
        lines.err = outcome.error && !job.err.empty()
                        ? messages::with_reason(job.err, platform::error_text(outcome.error))
                        : std::move(job.err);
        report::Row row = report::row_of(outcome);
        if (outcome.result == Result::failed && outcome.failed_step == Step::no_room) {
            lines.err =
                messages::tree_no_room(settings_.program, shown_outcome.path, outcome.room_needed, outcome.room_free);
            row.message =
                messages::tree_no_room(settings_.program, outcome.path, outcome.room_needed, outcome.room_free);
        }
        Block block{std::move(lines), counted(outcome.result), {std::move(row)}};
        if (may_have_written(outcome)) {
            block.written_in = item.folder;
            block.written_folder = folder;
        }
        return block;
    }

    Progress progress_now() const
    {
        Progress progress;
        progress.files_done = files_done_;
        progress.files_all = files_all_;
        progress.bytes_all = bytes_all_;
        progress.bytes_done = bytes_done_;
        for (const auto& bytes : in_flight_)
            progress.bytes_done += bytes->load(std::memory_order_relaxed);
        progress.bytes_done = std::min(progress.bytes_done, progress.bytes_all);
        progress.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        progress.listing = !walk_done_;
        return progress;
    }

    FolderCache& cache_;
    const RunSettings& settings_;
    Sink& sink_;
    std::vector<std::unique_ptr<std::atomic<std::uint64_t>>> in_flight_;
    SpaceWatch space_watch_;                    // the free space that the restores leave
    std::vector<std::unique_ptr<Taken>> taken_; // each worker's
    Clock::time_point start_;
    FolderRecords folders_; // the walk's, read by the workers through their items

    std::mutex mutex_; // the run's lock: what follows
    std::condition_variable room_;
    unsigned waiting_ = 0;   // workers waiting on room_
    std::deque<Item> items_; // the entries listed and not yet printed, from base_ on
    std::size_t base_ = 0;
    std::list<Segment> segments_;                            // in the order of the listing
    std::unordered_map<const FolderRecord*, unsigned> busy_; // workers in each folder
    std::map<std::size_t, Block> ready_;                     // finished, waiting for an entry before them
    std::size_t held_bytes_ = 0;
    std::atomic<std::size_t> printed_ = 0; // the entries before it went to the sink; read without the lock too
    bool writing_ = false;                 // a worker is writing blocks
    bool walk_done_ = false;
    bool output_failed_ = false;
    std::uint64_t files_all_ = 0;
    std::uint64_t bytes_all_ = 0;
    std::uint64_t files_done_ = 0;
    std::uint64_t bytes_done_ = 0;
    std::vector<Written> written_; // reserved: noted without allocating
    const messages::Lines lines_lost_;
    bool no_workers_ = false; // none could be started
    bool interrupt_seen_ = false;
    bool told_interrupt_ = false;
    std::atomic<bool> stop_{false};      // stopping() said so once: read without the lock
    std::vector<std::size_t> unstarted_; // taken by a worker, not started as the run stopped
    RunResult result_;

    std::mutex output_mutex_; // the sink's; never taken while holding the run's lock
    std::mutex report_mutex_; // the report's, for its rows as files finish; the same
    bool report_failed_ = false;
};

} // namespace

RunResult restore_all(std::vector<Root> roots, FolderCache& cache, const RunSettings& settings, Sink& sink)
{
    Run run(cache, settings, sink);
    return run.go(std::move(roots));
}

} // namespace tree
