#include "tool/tree/tree_run.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tool/job/resume.hpp"
#include "tool/tree/ticker.hpp"

namespace tree {

messages::Lines listing_failure_lines(const char* program, const Item& item)
{
    return {"", messages::tree_listing_failed(program, folder_path(*item.folder),
                                              platform::error_text(item.listing_error))};
}

namespace {

using Clock = std::chrono::steady_clock;

struct Block {
    // cppcheck-suppress unusedStructMember ; printed from the map of ready blocks
    messages::Lines lines;
    Result result = Result::failed;
    // cppcheck-suppress unusedStructMember ; written to the report with its block
    report::Row row;
    bool not_entered = false; // a folder of another filesystem
    // The file's folder, when the restore may have written there: its
    // filesystem is synced at the end.
    const FolderRecord* written_in = nullptr;
    std::shared_ptr<const platform::Folder> written_folder{};
};

// The row of an entry that failed before its restore began.
report::Row failure_row(const std::string& path, const messages::Lines& lines, platform::Error error)
{
    return {path, "failed", 0, lines.err, error ? platform::error_text(error) : std::string()};
}

class Run {
public:
    Run(const Listing& listing, FolderCache& cache, const RunSettings& settings, Sink& sink)
        : listing_(listing), cache_(cache), settings_(settings), sink_(sink),
          // Blocks wait for the ones before them; so many at most, whatever
          // the sizes of the files before.
          window_(1024 + std::size_t{16} * settings.jobs), in_flight_(settings.jobs)
    {
        for (auto& bytes : in_flight_)
            bytes = std::make_unique<std::atomic<std::uint64_t>>(0);
    }

    RunResult go()
    {
        start_ = Clock::now();
        std::vector<std::thread> workers;
        for (unsigned w = 0; w < settings_.jobs; ++w)
            workers.emplace_back([this, w] { work(w); });
        {
            // Draws the progress, and tells an interrupt while every worker
            // is busy.
            const Ticker ticker(true, [this] {
                const std::lock_guard lock(mutex_);
                if (settings_.progress)
                    sink_.progress(progress());
                stopping();
            });
            for (std::thread& worker : workers)
                worker.join();
        }
        result_.counts.not_started = listing_.items.size() - next_;
        if (settings_.report != nullptr)
            for (std::size_t index = next_; index < listing_.items.size() && !result_.report_error; ++index)
                result_.report_error = settings_.report->add_skipped(item_path(listing_.items[index]));
        return result_;
    }

private:
    bool stopping()
    {
        if (result_.output_error || result_.report_error)
            return true;
        if (platform::interrupt_status() != 0) {
            if (!told_interrupt_) {
                told_interrupt_ = true;
                sink_.interrupted();
            }
            return true;
        }
        return false;
    }

    void work(unsigned worker)
    {
        RestoreContext context;
        context.durable = true;
        std::atomic<std::uint64_t>& bytes = *in_flight_[worker];
        if (settings_.progress)
            context.bytes_written = &bytes;
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                room_.wait(lock,
                           [&] { return next_ == listing_.items.size() || next_ < printed_ + window_ || stopping(); });
                if (next_ == listing_.items.size() || stopping())
                    return;
                index = next_++;
            }
            Block block = run_item_or_fail(context, listing_.items[index]);
            bytes.store(0, std::memory_order_relaxed);
            finish(index, std::move(block));
        }
    }

    // An allocation that fails fails the entry, not the run.  The job
    // itself tells the stages it reached; what failed outside it (the
    // entry's path, its lines, its row) is made again once the memory the
    // attempt held is free.
    Block run_item_or_fail(RestoreContext& context, const Item& item)
    {
        try {
            return run_item(context, item);
        } catch (const std::bad_alloc&) {
        }
        const std::string path = item_path(item);
        messages::Lines lines{"\n", messages::error_line(Step::allocating, path)};
        report::Row row = failure_row(path, lines, std::make_error_code(std::errc::not_enough_memory));
        return {std::move(lines), Result::failed, std::move(row)};
    }

    Block run_item(RestoreContext& context, const Item& item)
    {
        if (item.not_entered) {
            const std::string folder = folder_path(*item.folder);
            messages::Lines lines{"", messages::tree_not_entered(settings_.program, folder)};
            return {std::move(lines), Result::not_encrypted, {folder, "not entered", 0, "", ""}, true};
        }
        if (!item.is_file()) {
            messages::Lines lines = listing_failure_lines(settings_.program, item);
            report::Row row = failure_row(item_path(item), lines, item.listing_error);
            return {std::move(lines), Result::failed, std::move(row)};
        }
        const std::string path = item_path(item);
        const FolderCache::Lookup lookup = cache_.get(item.folder);
        if (!lookup.folder) {
            const std::string folder = folder_path(*lookup.failed_folder);
            messages::Lines lines;
            if (!lookup.error)
                lines.err = messages::tree_folder_replaced(settings_.program, folder, path);
            else
                lines.err =
                    messages::tree_folder_lost(settings_.program, folder, platform::error_text(lookup.error), path);
            report::Row row = failure_row(path, lines, lookup.error);
            return {std::move(lines), Result::failed, std::move(row)};
        }
        const Outcome outcome =
            restore_entry_in(context, *lookup.folder, item.leaf, path, settings_.entry, item.backup_listed);
        // kestrelfix's own lines, behind the empty line it begins with.
        messages::Lines job = messages::job_lines(outcome);
        messages::Lines lines;
        lines.out.reserve(job.out.size() + 1);
        lines.out.push_back('\n');
        lines.out += job.out;
        // The system's reason behind the error line, where it gave one.
        lines.err = outcome.error && !job.err.empty()
                        ? messages::with_reason(job.err, platform::error_text(outcome.error))
                        : std::move(job.err);
        Block block{std::move(lines), outcome.result, report::row_of(outcome)};
        // Whatever went beyond looking may have written (a rename, a file
        // made or cut short): its filesystem is synced at the end.
        if (!outcome.planned && outcome.result != Result::not_encrypted && outcome.result != Result::already_restored) {
            block.written_in = item.folder;
            block.written_folder = lookup.folder;
        }
        return block;
    }

    void count(const Block& block)
    {
        Counts& counts = result_.counts;
        if (block.not_entered) {
            ++counts.not_entered;
            return;
        }
        switch (block.result) {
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
        }
    }

    // A filesystem written on for the first time, through folder: named by
    // the folder given on the command line where that is on the same one.
    void note_written(const FolderRecord& folder, std::shared_ptr<const platform::Folder> held)
    {
        const FolderRecord* named = &folder;
        while (named->parent != nullptr)
            named = named->parent;
        if (named->identity.device == folder.identity.device)
            if (const FolderCache::Lookup root = cache_.get(named); root.folder) {
                result_.written.push_back({root.folder, folder_path(*named)});
                return;
            }
        result_.written.push_back({std::move(held), folder_path(folder)});
    }

    void finish(std::size_t index, Block block)
    {
        const std::lock_guard lock(mutex_);
        count(block);
        if (listing_.items[index].is_file())
            ++done_;
        done_bytes_ += listing_.items[index].size;
        // The report takes the row now, in the order files finish, so that
        // the report of a run that is killed holds every file done before.
        if (settings_.report != nullptr && !result_.report_error)
            result_.report_error = settings_.report->add(block.row);
        if (block.written_in != nullptr && written_devices_.insert(block.written_in->identity.device).second)
            note_written(*block.written_in, std::move(block.written_folder));
        ready_.emplace(index, std::move(block));
        bool printed = false;
        for (auto first = ready_.begin(); first != ready_.end() && first->first == printed_; first = ready_.begin()) {
            if (!result_.output_error)
                result_.output_error = sink_.block(first->second.lines);
            ready_.erase(first);
            ++printed_;
            printed = true;
        }
        if (printed && !result_.output_error)
            result_.output_error = sink_.flush();
        room_.notify_all();
    }

    Progress progress() const
    {
        Progress progress;
        progress.files_done = done_;
        progress.files_all = listing_.files;
        progress.bytes_all = listing_.bytes;
        progress.bytes_done = done_bytes_;
        for (const auto& bytes : in_flight_)
            progress.bytes_done += bytes->load(std::memory_order_relaxed);
        progress.bytes_done = std::min(progress.bytes_done, progress.bytes_all);
        progress.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        return progress;
    }

    const Listing& listing_;
    FolderCache& cache_;
    const RunSettings& settings_;
    Sink& sink_;
    const std::size_t window_;
    std::vector<std::unique_ptr<std::atomic<std::uint64_t>>> in_flight_;
    Clock::time_point start_;

    std::mutex mutex_;
    std::condition_variable room_;
    std::size_t next_ = 0;    // the next entry to start
    std::size_t printed_ = 0; // the entries whose blocks went to the sink
    std::size_t done_ = 0;
    std::uint64_t done_bytes_ = 0;
    std::map<std::size_t, Block> ready_; // finished, waiting for an entry before them
    bool told_interrupt_ = false;
    std::unordered_set<std::uint64_t> written_devices_;
    RunResult result_;
};

} // namespace

RunResult restore_all(const Listing& listing, FolderCache& cache, const RunSettings& settings, Sink& sink)
{
    Run run(listing, cache, settings, sink);
    return run.go();
}

} // namespace tree
