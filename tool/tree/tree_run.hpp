// The restore of a listed tree on worker threads, each file's lines handed
// on as one block in the order of the listing.
#ifndef KESTRELFIX_TOOL_TREE_TREE_RUN_HPP
#define KESTRELFIX_TOOL_TREE_TREE_RUN_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool/job/resume.hpp"
#include "tool/messages.hpp"
#include "tool/tree/report.hpp"
#include "tool/tree/tree_progress.hpp"
#include "tool/tree/tree_walk.hpp"

namespace tree {

// Where the run's blocks go; called by one thread at a time, never while
// the run's lock is held, so that a slow output holds up no worker.
class Sink {
public:
    virtual ~Sink() = default;
    // One entry's lines.  Returns no error, or the error that writing met: then
    // no new file is started.
    virtual platform::Error block(const messages::Lines& lines) = 0;
    // A few times a second, so that a log is never far behind.
    virtual platform::Error flush() = 0;
    // A few times a second, when progress was asked for.
    virtual void progress(const Progress& progress) = 0;
    // Once, when the run sees the first interrupt.
    virtual void interrupted() = 0;
};

using Counts = messages::TreeCounts;

// A filesystem that the run wrote on: a folder of it, held open, and that
// folder's path for the messages.
struct WrittenFilesystem {
    std::shared_ptr<const platform::Folder> folder;
    std::string path;
};

struct RunResult {
    Counts counts;
    platform::Error output_error;           // the first error the sink met
    platform::Error report_error;           // the first error the report met
    bool out_of_memory = false;             // the run could not get memory for what it keeps, and stopped
    unsigned workers = 0;                   // the workers started: fewer than asked when the system had no more
    std::vector<WrittenFilesystem> written; // one for each filesystem written on, for the sync at the end
};

// What one entry of the run came to: its lines, what it adds to the counts,
// and its rows of the report (one for each name it stands for).
// An entry that ran out of memory (out_of_memory) keeps what it counted: a
// name counted once its work was done stays as it came to, even when its
// line and row could not be made (line_pending); a name whose work was cut
// short fails for memory.
struct EntryBlock {
    messages::Lines lines;
    Counts counts;
    std::vector<report::Row> rows;
    bool line_pending = false;  // a name is counted, and its line and row are still to come
    bool out_of_memory = false; // an allocation failed: the entry ended there
};

// Does with each listed entry what the run is for, when that is not the
// restore in place: called on many threads at once.
class EntryRunner {
public:
    virtual ~EntryRunner() = default;
    // item is in folder, and shown as path.  An allocation that fails ends
    // the entry with what it counted so far (EntryBlock::out_of_memory).
    virtual EntryBlock run(RestoreContext& context, const platform::Folder& folder, const Item& item,
                           const std::string& path) = 0;
};

struct RunSettings {
    unsigned jobs = 1;
    const char* program = "kestrelfix-tree";
    bool progress = false;
    bool one_file_system = false;                    // folders of other filesystems are not entered
    std::vector<platform::FolderIdentity> own_files; // the run's report and log: never entries
    bool terminal = false;            // a stream is a terminal: names are shown for one (messages::shown_name)
    EntryOptions entry;               // a dry run, a verification
    report::Writer* report = nullptr; // one row per entry, written as each finishes
    EntryRunner* runner = nullptr;    // none: each file restored in place
    // The entries of a walk made before the run (whose folders and held
    // folders the caller keeps), run in place of a walk of the roots.
    const std::vector<Item>* listed = nullptr;
    // That walk stopped for want of memory: the run starts nothing, and
    // stops as for memory of its own (RunResult::out_of_memory).
    bool listed_out_of_memory = false;
};

// Lists the trees under roots and restores their files on settings.jobs
// threads while the listing goes on.  A file is started only while no
// interrupt came and neither the sink nor the report had an error; the
// files under way then finish and the listing stops.  The entries listed
// and not started get a row of their own in the report.  cache holds the
// folders opened.  A file that cannot get memory fails alone; a listing or
// bookkeeping of the run's own that cannot stops the run as an interrupt
// does (out_of_memory).
RunResult restore_all(std::vector<Root> roots, FolderCache& cache, const RunSettings& settings, Sink& sink);

// The lines of an entry that the restore itself did not reach: a folder
// that could not be listed, or a file whose folder was lost.
// escaped: the folder's name as the console shows it (messages::shown_name,
// for a terminal or not), else as it is, for the report.
messages::Lines listing_failure_lines(const char* program, const Item& item, bool escaped = false,
                                      bool terminal = false);

} // namespace tree

#endif
