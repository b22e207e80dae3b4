#include "tool/tree/tree_command_line.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool/messages.hpp"
#include "tool/platform/platform.hpp"
#include "tool/streams.hpp"
#include "tool/tree/report.hpp"
#include "tool/tree/tree_progress.hpp"
#include "tool/tree/tree_run.hpp"
#include "tool/tree/tree_walk.hpp"

namespace {

constexpr int STATUS_FAILED = 1;
constexpr int STATUS_COMMAND_LINE = 2;

// The name the program was started under, without its folder (nor, on
// Windows, its ".exe").
std::string program_name(int argc, const char* const argv[])
{
    std::string name = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "kestrelfix-tree";
#ifdef _WIN32
    const std::size_t slash = name.find_last_of("/\\:");
#else
    const std::size_t slash = name.rfind('/');
#endif
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
#ifdef _WIN32
    if (name.size() > 4) {
        std::string tail = name.substr(name.size() - 4);
        for (char& c : tail)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        if (tail == ".exe")
            name.resize(name.size() - 4);
    }
#endif
    return name.empty() ? "kestrelfix-tree" : name;
}

struct CommandLine {
    unsigned jobs = DEFAULT_TREE_JOBS;
    EntryOptions entry;
    std::string report_path; // empty: no report
    std::vector<std::string> folders;
};

// A whole number from 1 on, in decimal digits without a leading zero.
bool parse_jobs(const std::string& text, unsigned& jobs)
{
    if (text.empty() || text[0] == '0' || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Past the greatest, the number no longer matters.
    jobs = text.size() > 5 ? MAX_TREE_JOBS : std::min(static_cast<unsigned>(std::stoul(text)), MAX_TREE_JOBS);
    return true;
}

// Returns -1 when the run goes on, else the exit status.
int parse(int argc, const char* const argv[], const std::string& program, CommandLine& line)
{
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "-h" || arg == "--help") {
            print(stdout, messages::tree_help(program.c_str(), DEFAULT_TREE_JOBS));
            return EXIT_SUCCESS;
        }
        if (arg == "-n" || arg == "--dry-run") {
            line.entry.dry_run = true;
            continue;
        }
        if (arg == "--verify") {
            line.entry.verify = true;
            continue;
        }
        if (arg == "--report" || arg.rfind("--report=", 0) == 0) {
            if (arg.size() > 8)
                line.report_path = arg.substr(9);
            else if (i + 1 < argc)
                line.report_path = argv[++i];
            if (line.report_path.empty()) {
                print(stderr, messages::tree_usage(program.c_str()));
                return STATUS_COMMAND_LINE;
            }
            continue;
        }
        if (arg.rfind("-j", 0) == 0) {
            std::string value;
            if (arg.size() > 2)
                value = arg.substr(2);
            else if (i + 1 < argc)
                value = argv[++i];
            if (!parse_jobs(value, line.jobs)) {
                print(stderr, messages::tree_bad_jobs(program.c_str()));
                return STATUS_COMMAND_LINE;
            }
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            print(stderr, messages::tree_unknown_option(program.c_str(), arg));
            print(stderr, messages::tree_usage(program.c_str()));
            return STATUS_COMMAND_LINE;
        }
        break;
    }
    for (; i < argc; ++i) {
        std::string folder = argv[i];
        // Shown as a path that no program would take for an option.
        if (!folder.empty() && folder[0] == '-')
            folder.insert(0, "./");
        line.folders.push_back(std::move(folder));
    }
    if (line.folders.empty()) {
        print(stderr, messages::tree_usage(program.c_str()));
        return STATUS_COMMAND_LINE;
    }
    return -1;
}

// Each folder named must be a folder itself, not a link to one; else
// nothing is started.  A folder that is there but cannot be opened is
// listed as one that cannot be listed.
int check_folders(const std::vector<std::string>& folders, const std::string& program)
{
    platform::Folder here;
    const platform::Error here_error = platform::open_folder("", here);
    for (const std::string& folder : folders) {
        platform::FileStatus status;
        if (here_error || platform::status_at(here, folder, false, status) || status.regular) {
            print(stderr, messages::tree_not_a_folder(program.c_str(), folder));
            return STATUS_COMMAND_LINE;
        }
        if (status.link) {
            print(stderr, messages::tree_link_given(program.c_str(), folder));
            return STATUS_COMMAND_LINE;
        }
    }
    return -1;
}

// Blocks and the progress line on the console.  Standard error is not
// buffered; standard output is flushed before an error line, so that a log
// that holds both keeps their order.
class Console : public tree::Sink {
public:
    Console(std::string program, bool progress, bool output_is_terminal)
        : program_(std::move(program)), progress_(progress), output_is_terminal_(output_is_terminal),
          columns_(tree::terminal_width())
    {
    }

    platform::Error block(const messages::Lines& lines) override
    {
        clear_progress();
        errno = 0;
        if (std::fwrite(lines.out.data(), 1, lines.out.size(), stdout) != lines.out.size())
            return output_error();
        if (!lines.err.empty()) {
            if (std::fflush(stdout) != 0)
                return output_error();
            print(stderr, lines.err);
        }
        return {};
    }

    platform::Error flush() override
    {
        errno = 0;
        return std::fflush(stdout) == 0 ? platform::Error() : output_error();
    }

    void progress(const tree::Progress& progress) override
    {
        if (!progress_)
            return;
        if (output_is_terminal_)
            std::fflush(stdout);
        print(stderr, line_.draw(tree::progress_line(program_.c_str(), progress, columns_)));
    }

    void listing(std::uint64_t found)
    {
        if (progress_)
            print(stderr, line_.draw(tree::fit_line(messages::tree_listing(program_.c_str(), found), columns_)));
    }

    void interrupted() override
    {
        clear_progress();
        print(stderr, messages::tree_interrupted(program_.c_str()));
    }

    void clear_progress() { print(stderr, line_.clear()); }

private:
    static platform::Error output_error() { return platform::c_error(errno != 0 ? errno : EIO); }

    const std::string program_;
    const bool progress_;
    const bool output_is_terminal_;
    const int columns_;
    tree::ProgressLine line_;
};

} // namespace

int run_tree_command_line(int argc, char* argv[])
{
    platform::Error output_error = platform::prepare_standard_streams();
    const std::string program = program_name(argc, argv);
    if (output_error) {
        // Nothing the run did could be told: nothing is started.
        print(stderr, messages::output_error_line(program.c_str(), platform::error_text(output_error)));
        return STATUS_FAILED;
    }
    CommandLine line;
    if (const int status = parse(argc, argv, program, line); status >= 0)
        return status;
    if (const int status = check_folders(line.folders, program); status >= 0)
        return status;

    // The report is made before anything is started: a run that cannot keep
    // its record does not begin.
    report::Writer report;
    if (!line.report_path.empty()) {
        if (const platform::Error error = report.open(line.report_path)) {
            print(stderr, messages::tree_report_failed(program.c_str(), line.report_path, platform::error_text(error)));
            return STATUS_COMMAND_LINE;
        }
    }

    platform::watch_interrupts();
    const bool output_is_terminal = platform::is_terminal(platform::Stream::output);
    const bool show_progress = platform::is_terminal(platform::Stream::error);
    // A log takes the blocks in large writes, still one flush at least per
    // block, so that it is up to date when the run is stopped.
    if (!output_is_terminal) {
        static char buffer[std::size_t{64} * 1024];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    }
    Console console(program, show_progress, output_is_terminal);

    tree::Listing listing;
    tree::FolderCache cache(std::size_t{16} + std::size_t{2} * line.jobs);
    std::atomic<std::uint64_t> found{0};
    {
        tree::Ticker ticker(show_progress, [&] { console.listing(found.load(std::memory_order_relaxed)); });
        tree::walk(line.folders, listing, cache, show_progress, found);
    }

    tree::RunSettings settings;
    settings.jobs = static_cast<unsigned>(std::clamp<std::size_t>(listing.items.size(), 1, line.jobs));
    settings.program = program.c_str();
    settings.progress = show_progress;
    settings.entry = line.entry;
    settings.report = report.is_open() ? &report : nullptr;
    const tree::RunResult result = tree::restore_all(listing, cache, settings, console);
    console.clear_progress();

    platform::Error report_error = result.report_error;
    if (report.is_open() && !report_error)
        report_error = report.close();
    if (report_error)
        print(stderr,
              messages::tree_report_failed(program.c_str(), line.report_path, platform::error_text(report_error)));

    output_error = result.output_error;
    const tree::Counts& counts = result.counts;
    const std::string summary = messages::tree_summary(counts.restored, counts.not_encrypted, counts.failed,
                                                       counts.not_started, line.entry.dry_run);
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
    return output_error || report_error || counts.failed > 0 ? STATUS_FAILED : EXIT_SUCCESS;
}
