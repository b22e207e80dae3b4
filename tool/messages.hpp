// Every text that the tools print, in one place.  A path is always data for a
// "%s" of these formats, never part of a format.
#ifndef KESTRELFIX_TOOL_MESSAGES_HPP
#define KESTRELFIX_TOOL_MESSAGES_HPP

#include <cstdint>
#include <cstdio>
#include <string>

#include "tool/job/outcome.hpp"
#include "tool/platform/platform.hpp"

namespace messages {

// The usage banner of kestrelfix, with the program's path in its usage line.
std::string usage_banner(const char* program);

// The line kestrelfix prints when it reaches a stage: the given path, and for
// the copying stage the backup name behind it.
std::string stage_line(Stage stage, const std::string& path, const std::string& backup_name);

// The one line on standard output for a file without the marker.
std::string not_encrypted_line(const std::string& path);

// The one line on standard error for a failed step, with the path it names.
std::string error_line(Step step, const std::string& path);

// A file beside its backup that an earlier run finished restoring.
std::string already_restored_line(const std::string& path);

// The unfinished file (path) of a resume of file that a stopped run left,
// removed; planned: in a dry run, that it would be.
std::string leftover_line(const std::string& path, const std::string& file, bool planned);

// What a dry run would do with a file.
std::string planned_line(Course course, const std::string& path);

// Every line of a job's run, as kestrelfix prints them after its leading
// empty line: the stage lines on standard output, the error line apart.
struct Lines {
    std::string out;
    std::string err;
};
Lines job_lines(const Outcome& outcome);

// A standard output that could not be written: the reason is the system's.
std::string output_error_line(const char* program, const std::string& reason);

// ---- kestrelfix-tree ----

// The length of the UTF-8 character at text[at], or 0 when no well-formed
// character begins there.
std::size_t utf8_character_length(const std::string& text, std::size_t at);

// A name as kestrelfix-tree shows it, so that one entry is always one block
// and no name acts on a terminal: bytes below 0x20 and 0x7f escaped (\n,
// \r, \t, else \x1b), and a backslash as \\ (not on Windows, where it
// separates the folders of a path).  On a terminal, bytes that are no part
// of a UTF-8 character are escaped too, as are the C1 controls
// (U+0080 to U+009F).
std::string shown_name(const std::string& name, bool terminal);

// The usage line; --help: the usage line and what the options do;
// --version: the version and the licence.
std::string tree_usage(const char* program);
std::string tree_help(const char* program, unsigned default_jobs, unsigned max_jobs);
std::string tree_version(const char* program);

// A wrong command line, before anything is started.
std::string tree_unknown_option(const char* program, const std::string& option);
std::string tree_option_takes_no_value(const char* program, const std::string& option);
std::string tree_bad_jobs(const char* program, unsigned max_jobs);
std::string tree_bad_report_name(const char* program, const std::string& value);
// A folder named that cannot be found (reason: the system's), that is a
// file, or that is a symbolic link.
std::string tree_folder_missing(const char* program, const std::string& path, const std::string& reason);
std::string tree_file_given(const char* program, const std::string& path);
std::string tree_link_given(const char* program, const std::string& path);

// A folder of the tree that could not be opened or read to the end: its
// files are not known, and it counts as one failed entry.
std::string tree_listing_failed(const char* program, const std::string& folder, const std::string& reason);

// A file not restored because its folder could not be opened again, or
// because its name now leads to another folder than the one listed.
std::string tree_folder_lost(const char* program, const std::string& folder, const std::string& reason,
                             const std::string& file);
std::string tree_folder_replaced(const char* program, const std::string& folder, const std::string& file);

// Another run holds the folder named, a folder in it or one that holds it.
std::string tree_held_by_another_run(const char* program, const std::string& folder);

// What the run wrote on the filesystem of folder could not be written
// through to its disk before the summary.
std::string tree_durability_failed(const char* program, const std::string& folder, const std::string& reason);

// After the last line, in a console window of the program's own.
std::string tree_press_enter();

// The first interrupt: what the run does now.
std::string tree_interrupted(const char* program);

// The run could not get memory for its listing or its own bookkeeping: it
// stops as after an interrupt.
std::string tree_out_of_memory(const char* program);

// The system let the run start only some of the workers asked for (-j):
// the run goes on with those.
std::string tree_fewer_workers(const char* program, unsigned started, unsigned asked, const std::string& reason);

// The system let the run start no worker at all: nothing is restored.
std::string tree_no_workers(const char* program, const std::string& reason);

// In place of a file's lines that no memory was left to make; made before
// the run starts.
std::string tree_lines_lost(const char* program);

// The last words of a run that could not get memory where nothing else can
// be told; needs no memory.
const char* tree_out_of_memory_at_end();

// A report that could not be created or written.
std::string tree_report_failed(const char* program, const std::string& path, const std::string& reason);

// A file left untouched because its restore would leave its filesystem with
// less than the reserve free: needed is its length and the reserve.
std::string tree_no_room(const char* program, const std::string& path, std::uint64_t needed, std::uint64_t available);

// An entry under the report's name that is not written: a link, no regular
// file, a file with other names or another user's.
std::string tree_report_refused(const char* program, const std::string& path, platform::OutputRefusal refusal);

// What a whole-folder run did with its entries.
struct TreeCounts {
    std::uint64_t restored = 0;
    std::uint64_t not_encrypted = 0;
    std::uint64_t already_restored = 0; // beside their backups, not compared
    std::uint64_t verified = 0;         // beside their backups, compared and the same
    std::uint64_t failed = 0;
    std::uint64_t not_started = 0; // the run was stopped first
    std::uint64_t not_entered = 0; // folders passed over: of another filesystem, or the system's own
    // Of a run into another folder.
    std::uint64_t copied = 0;
    std::uint64_t already_there = 0;
    std::uint64_t not_copied = 0;

    TreeCounts& operator+=(const TreeCounts& more)
    {
        restored += more.restored;
        not_encrypted += more.not_encrypted;
        already_restored += more.already_restored;
        verified += more.verified;
        failed += more.failed;
        not_started += more.not_started;
        not_entered += more.not_entered;
        copied += more.copied;
        already_there += more.already_there;
        not_copied += more.not_copied;
        return *this;
    }
};

// The last line: "N restored, N not encrypted, N already restored, N
// failed", the already restored only when there are some; with verify
// "N verified" after them; the files not started and the folders not
// entered at the end, only when there are some.  planned: a dry run's,
// "would restore".
std::string tree_summary(const TreeCounts& counts, bool planned, bool verify);

// A folder on another filesystem, not entered (-x).
std::string tree_not_entered(const char* program, const std::string& folder);

// At the root of a filesystem, a folder that the system keeps for itself
// (System Volume Information, $RECYCLE.BIN; lost+found), not entered.
std::string tree_system_folder_not_entered(const char* program, const std::string& folder);

// At the root of a filesystem, a folder whose listing the system refused,
// not entered.
std::string tree_refused_not_entered(const char* program, const std::string& folder, const std::string& reason);

// A folder reached again (a bind mount of a folder walked already, met first
// as first), not entered: nothing of it is copied twice.
std::string tree_walked_already(const char* program, const std::string& folder, const std::string& first);

// kestrelfix-tree's error line of a failed entry: line (one of
// error_line's) with the system's reason behind it, "** Error renaming file
// <F>: File exists".
std::string with_reason(const std::string& line, const std::string& reason);

// The progress line while the files are listed; program null: without the
// program's name in front.
std::string tree_listing(const char* program, std::uint64_t found);

// What the progress line shows, so that a narrow terminal can be given
// less; the files done of all are always there.  short_files: "F/N files"
// for "F of N files", and without " files" once bytes are left out.
struct ProgressParts {
    bool program = true;
    bool bytes = true;
    bool rate = true;
    bool left = true;
    bool short_files = false;
};

// The progress line's text.  rate is in files a second and seconds_left
// the estimate; a negative value of either is not known yet.
std::string tree_progress(const char* program, std::uint64_t files_done, std::uint64_t files_all,
                          std::uint64_t bytes_done, std::uint64_t bytes_all, double rate, double seconds_left,
                          const ProgressParts& parts = {});

// ---- kestrelfix-tree --into DEST DIR ----

// What became of one entry, on standard output: source is the path in DIR,
// copy the path in DEST.
std::string into_restored(const std::string& source, const std::string& copy, bool from_backup);
std::string into_copied(const std::string& source, const std::string& copy, bool link);
std::string into_already_there(const std::string& copy);
// what: a FIFO, a device, a socket, a junction or other reparse point, or
// another kind of entry; link: a symbolic link that the process may not make.
std::string into_not_copied(const std::string& source, platform::FileType what);
// The unfinished file of a resume of file that a stopped run in place left
// in DIR, and a file of the run's own (its report, its log): not copied.
std::string into_leftover_not_copied(const std::string& source, const std::string& file);
std::string into_own_file_not_copied(const std::string& source);
// A dry run's: what would be done.
std::string into_planned_restore(const std::string& source, const std::string& copy, bool from_backup);
std::string into_planned_copy(const std::string& source, const std::string& copy, bool link);

// An entry that failed, on standard error (besides the lines of
// error_line): a name in DEST taken by something that is not what the
// entry gives, or not a beginning of it; a file kept from an earlier run that
// differs (--verify); a folder of DEST that could not be made; the name that
// marks DEST, found in DIR; a folder whose permissions and times could not be
// set.
std::string into_taken(const std::string& copy, const std::string& source);
std::string into_differs(const std::string& copy, const std::string& source);
std::string into_folder_failed(const char* program, const std::string& folder, const std::string& reason,
                               const std::string& source);
std::string into_mark_in_source(const char* program, const std::string& source);
std::string into_folder_metadata_failed(const char* program, const std::string& folder, const std::string& reason);

// A command line that cannot be run, before anything is started.
std::string into_one_folder(const char* program);
std::string into_force_alone(const char* program);
std::string into_cannot_make(const char* program, const std::string& dest, const std::string& reason);
std::string into_not_empty(const char* program, const std::string& dest);
std::string into_not_a_folder(const char* program, const std::string& dest);
std::string into_inside(const char* program, const std::string& inner, const std::string& outer);
std::string into_cannot_tell(const char* program, const std::string& dest, const std::string& reason);
std::string into_report_inside(const char* program, const std::string& report, const std::string& source);
std::string into_no_room(const char* program, const std::string& dest, std::uint64_t needed, std::uint64_t free);

// The last line of a run with --into: "N restored, N copied, N already
// there, N not copied, N failed", then the files not started and the
// folders not entered when there are some.
std::string into_summary(const TreeCounts& counts, bool planned);

} // namespace messages

#endif
