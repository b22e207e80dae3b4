#include "tool/tree/tree_command_line.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tool/messages.hpp"
#include "tool/platform/platform.hpp"
#include "tool/streams.hpp"
#include "tool/tree/report.hpp"
#include "tool/tree/ticker.hpp"
#include "tool/tree/tree_claim.hpp"
#include "tool/tree/tree_console.hpp"
#include "tool/tree/tree_into.hpp"
#include "tool/tree/tree_options.hpp"
#include "tool/tree/tree_progress.hpp"
#include "tool/tree/tree_run.hpp"
#include "tool/tree/tree_walk.hpp"

namespace {

constexpr int STATUS_FAILED = 1;
constexpr int STATUS_COMMAND_LINE = 2;

// The name the program was started under, without its folder.
std::string program_name(int argc, const char* const argv[])
{
    return platform::program_name(argc > 0 ? argv[0] : nullptr, "kestrelfix-tree");
}

// text on standard output, which is then closed: status 0 when all of it
// was written.
int print_and_close(const std::string& program, const std::string& text)
{
    print(stdout, text);
    if (const platform::Error error = close_stream(stdout)) {
        print(stderr, messages::output_error_line(program.c_str(), platform::error_text(error)));
        return STATUS_FAILED;
    }
    return EXIT_SUCCESS;
}

// Each folder named must be a folder itself, not a link to one; else
// nothing is started.  A folder that is there but cannot be opened is
// listed as one that cannot be listed.
int check_folders(const std::vector<std::string>& folders, const std::string& program, bool terminal)
{
    platform::Folder here;
    const platform::Error here_error = platform::open_folder("", here);
    for (const std::string& folder : folders) {
        platform::FileStatus status;
        const platform::Error error = here_error ? here_error : platform::status_at(here, folder, false, status);
        if (error) {
            print(stderr, messages::tree_folder_missing(program.c_str(), messages::shown_name(folder, terminal),
                                                        platform::error_text(error)));
            return STATUS_COMMAND_LINE;
        }
        if (status.link) {
            print(stderr, messages::tree_link_given(program.c_str(), messages::shown_name(folder, terminal)));
            return STATUS_COMMAND_LINE;
        }
        if (status.regular) {
            print(stderr, messages::tree_file_given(program.c_str(), messages::shown_name(folder, terminal)));
            return STATUS_COMMAND_LINE;
        }
    }
    return -1;
}

int run_tree(int argc, char* argv[])
{
    platform::Error output_error = platform::prepare_standard_streams();
    const std::string program = program_name(argc, argv);
    if (output_error) {
        // Nothing the run did could be told: nothing is started.
        print(stderr, messages::output_error_line(program.c_str(), platform::error_text(output_error)));
        return STATUS_FAILED;
    }
    const tree::CommandLine command_line =
        tree::parse_command_line(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), program.c_str());
    switch (command_line.action) {
    case tree::Action::run:
        break;
    case tree::Action::help:
        return print_and_close(program, messages::tree_help(program.c_str(), tree::DEFAULT_JOBS, tree::MAX_JOBS));
    case tree::Action::version:
        return print_and_close(program, messages::tree_version(program.c_str()));
    case tree::Action::refuse:
        print(stderr, command_line.refusal);
        return STATUS_COMMAND_LINE;
    }
    const tree::Options& line = command_line.options;
    // Names are shown escaped (messages::shown_name), for a terminal when
    // either stream is one.
    const bool terminal =
        platform::is_terminal(platform::Stream::output) || platform::is_terminal(platform::Stream::error);
    const std::string report_name = messages::shown_name(line.report_path, terminal);
    if (const int status = check_folders(line.folders, program, terminal); status >= 0)
        return status;

    // One run at a time over a folder: a run that finds another in its way
    // touches nothing, its report included.
    tree::Claim claim;
    if (std::string held; !tree::claim_folders(line.folders, claim, held)) {
        print(stderr, messages::tree_held_by_another_run(program.c_str(), messages::shown_name(held, terminal)));
        return STATUS_COMMAND_LINE;
    }

    // The run's own files, never listed as entries: the report, and a log
    // that a redirection of standard output or error made in the tree (or
    // in DEST).
    std::vector<platform::FolderIdentity> own_files;
    for (const platform::Stream stream : {platform::Stream::output, platform::Stream::error})
        if (platform::FileStatus status; !platform::status_of_stream(stream, status) && status.regular)
            own_files.push_back({status.device, status.inode});

    // DEST is checked before anything else, and made once the copy is known
    // to fit.
    const bool into_dest = !line.into.empty();
    into::Destination dest;
    if (into_dest) {
        std::string refusal =
            into::open_destination(program.c_str(), line.into, line.folders[0], terminal, own_files, dest);
        if (refusal.empty() && !line.report_path.empty())
            refusal = into::check_report(program.c_str(), line.report_path, report_name,
                                         messages::shown_name(line.folders[0], terminal), dest);
        if (!refusal.empty()) {
            print(stderr, refusal);
            return STATUS_COMMAND_LINE;
        }
    }

    // The report is made before anything is started: a run that cannot keep
    // its record does not begin.
    report::Writer report;
    if (!line.report_path.empty()) {
        platform::OutputRefusal refusal = platform::OutputRefusal::none;
        if (const platform::Error error = report.open(line.report_path, refusal)) {
            print(stderr, messages::tree_report_failed(program.c_str(), report_name, platform::error_text(error)));
            return STATUS_COMMAND_LINE;
        }
        if (refusal != platform::OutputRefusal::none) {
            print(stderr, messages::tree_report_refused(program.c_str(), report_name, refusal));
            return STATUS_COMMAND_LINE;
        }
        if (platform::FileStatus status; !report.status(status))
            own_files.push_back({status.device, status.inode});
    }

    platform::watch_interrupts();
    const bool output_is_terminal = platform::is_terminal(platform::Stream::output);
    const bool show_progress = platform::is_terminal(platform::Stream::error);
    // A log takes the blocks in large writes: when the buffer is full, and a
    // few times a second, so that it is never far behind a run that stops.
    if (!output_is_terminal) {
        static char buffer[std::size_t{64} * 1024];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    }
    tree::ConsoleSettings console_settings;
    console_settings.program = program;
    console_settings.out_is_terminal = output_is_terminal;
    console_settings.progress = show_progress;
    console_settings.one_file = platform::standard_streams_are_one_file();
    console_settings.quiet = line.quiet;
    console_settings.columns = tree::terminal_width();
    tree::Console console(console_settings);

    tree::FolderCache cache(std::size_t{16} + std::size_t{2} * line.jobs);
    tree::RunSettings settings;
    settings.jobs = line.jobs;
    settings.program = program.c_str();
    settings.progress = show_progress;
    settings.one_file_system = line.one_file_system;
    settings.own_files = own_files;
    settings.terminal = terminal;
    settings.entry = line.entry;
    settings.report = report.is_open() ? &report : nullptr;

    // Into another folder, the whole tree is listed first: the copy must be
    // known to fit before the first file.
    into::Listing listing;
    std::vector<tree::Root> roots = std::move(claim.roots); // the run's to walk, unless walked here
    std::unique_ptr<into::Runner> runner;
    platform::Handle dest_claim;
    if (into_dest) {
        std::atomic<std::uint64_t> found{0};
        {
            const tree::Ticker ticker(show_progress, [&] { console.listing(found.load(std::memory_order_relaxed)); });
            into::walk_all(std::exchange(roots, {}), listing, cache, line.one_file_system, own_files, found);
        }
        runner = std::make_unique<into::Runner>(
            listing, dest, into::Options{line.entry.dry_run, line.entry.verify, program.c_str(), terminal, own_files});
        into::Room room;
        // A DEST inside DIR through a bind mount shows only now, among the
        // folders listed.
        std::string refusal =
            into::check_listing(program.c_str(), listing, messages::shown_name(line.folders[0], terminal), dest);
        if (refusal.empty()) {
            if (const platform::Error error = runner->room(room))
                refusal = messages::into_cannot_tell(program.c_str(), dest.shown_path, platform::error_text(error));
            else if (!room.fits() && !line.force)
                refusal = messages::into_no_room(program.c_str(), dest.shown_path, room.needed, room.free);
            else if (!line.entry.dry_run && platform::interrupt_status() == 0 &&
                     !listing.out_of_memory) // no DEST made after an interrupt, nor for a listing cut short
                refusal = into::make_destination(program.c_str(), dest);
        }
        if (refusal.empty() && !line.entry.dry_run) {
            // One run at a time into DEST, too.
            platform::FileStatus made;
            if (!platform::status(dest.root.handle, made)) {
                const platform::Error error = platform::lock_folder(dest.root.handle, {made.device, made.inode},
                                                                    platform::LockMode::exclusive, dest_claim);
                if (error && platform::is_claimed_elsewhere(error))
                    refusal = messages::tree_held_by_another_run(program.c_str(), dest.shown_path);
            }
            // Only once DEST is this run's: another run's is left as it is.
            if (refusal.empty())
                refusal = into::keep_destination(program.c_str(), dest);
        }
        if (!refusal.empty()) {
            static_cast<void>(console.finish());
            print(stderr, refusal);
            return STATUS_COMMAND_LINE;
        }
        settings.listed = &listing.items;
        settings.listed_out_of_memory = listing.out_of_memory;
        settings.runner = runner.get();
    }
    // Made before the run, which may leave no memory to make it.
    const std::string out_of_memory_line = messages::tree_out_of_memory(program.c_str());
    tree::RunResult result = tree::restore_all(std::move(roots), cache, settings, console);

    // The folders of DEST get their permissions and times: all of them from
    // a run that went to its end, those made so far from one that stopped
    // (not from one that was killed, or stopped at once by a second
    // interrupt: a later run gives them theirs).
    if (runner) {
        const bool whole = result.counts.not_started == 0 && !result.output_error && !result.report_error &&
                           !result.out_of_memory && result.workers > 0 && platform::interrupt_status() == 0;
        const tree::EntryBlock folders = runner->finish_folders(cache, whole);
        if (!folders.lines.err.empty())
            result.output_error = console.block(folders.lines);
        for (const report::Row& row : folders.rows)
            if (report.is_open() && !result.report_error)
                result.report_error = report.add(row);
        result.counts += folders.counts;
    }
    // What was kept for the terminal is written now, before the summary.
    const platform::Error console_error = console.finish();
    if (result.out_of_memory)
        print(stderr, out_of_memory_line);

    // What the summary counts as restored is on the disk before it is said:
    // each filesystem written on is written through.
    bool durability_failed = false;
    for (const tree::WrittenFilesystem& written : result.written) {
        if (const platform::Error error = platform::sync_filesystem(*written.folder)) {
            print(stderr,
                  messages::tree_durability_failed(program.c_str(), messages::shown_name(written.path, terminal),
                                                   platform::error_text(error)));
            durability_failed = true;
        }
    }
    if (into_dest && dest.root.handle.is_open() && !line.entry.dry_run) {
        if (const platform::Error error = platform::sync_filesystem(dest.root)) {
            print(stderr,
                  messages::tree_durability_failed(program.c_str(), dest.shown_path, platform::error_text(error)));
            durability_failed = true;
        }
    }

    platform::Error report_error = result.report_error;
    if (report.is_open() && !report_error)
        report_error = report.close();
    if (report_error)
        print(stderr, messages::tree_report_failed(program.c_str(), report_name, platform::error_text(report_error)));

    output_error = result.output_error ? result.output_error : console_error;
    const tree::Counts& counts = result.counts;
    const std::string summary = into_dest ? messages::into_summary(counts, line.entry.dry_run)
                                          : messages::tree_summary(counts, line.entry.dry_run, line.entry.verify);
    if (!output_error) {
        print(stdout, summary);
        if (!output_is_terminal && show_progress)
            print(stderr, summary);
    }
    // Every line of standard output is part of what the run tells.
    if (const platform::Error close_error = close_stream(stdout); !output_error)
        output_error = close_error;
    if (output_error)
        print(stderr, messages::output_error_line(program.c_str(), platform::error_text(output_error)));

    if (const int interrupted = platform::interrupt_status())
        return interrupted;
    return output_error || report_error || durability_failed || result.out_of_memory || result.workers == 0 ||
                   counts.failed > 0
               ? STATUS_FAILED
               : EXIT_SUCCESS;
}

} // namespace

int run_tree_command_line(int argc, char* argv[])
{
    int status = STATUS_FAILED;
    try {
        status = run_tree(argc, argv);
    } catch (const std::bad_alloc&) {
        // Out of memory where the run could tell nothing more: its files
        // are as the run left them, its report as far as it got.
        std::fputs(messages::tree_out_of_memory_at_end(), stderr);
    }
    // Started by a double-click, the window would close with the last line.
    if (platform::console_is_own()) {
        print(stderr, messages::tree_press_enter());
        for (int c = 0; (c = std::getchar()) != EOF && c != '\n';) {
        }
    }
    return status;
}
