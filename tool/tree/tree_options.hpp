// kestrelfix-tree's command line, read as GNU getopt_long reads one: short
// options bundled (-nj4), values attached or apart (-j4, -j 4, --jobs=4,
// --jobs 4), options anywhere before "--", the folders in between.  Pure:
// it prints nothing, it says what to do.
#ifndef KESTRELFIX_TOOL_TREE_OPTIONS_HPP
#define KESTRELFIX_TOOL_TREE_OPTIONS_HPP

#include <string>
#include <vector>

#include "tool/job/resume.hpp"

namespace tree {

// Files restored at once without -j.  Measured on 15 cores: in tmpfs the
// rate stops growing at 4 to 6, on a local disk it still grows a little up
// to 15; 8 is within a few percent of the best on both.
inline constexpr unsigned DEFAULT_JOBS = 8;

// The greatest -j taken; a larger one is refused.
inline constexpr unsigned MAX_JOBS = 1024;

struct Options {
    unsigned jobs = DEFAULT_JOBS;
    EntryOptions entry;               // a dry run, a verification
    std::string report_path;          // empty: no report
    bool quiet = false;               // only failures, warnings and the summary
    bool one_file_system = false;     // no folder of another filesystem is entered
    std::string into;                 // --into DEST; empty: restore in place
    bool force = false;               // --into even when DEST seems too small
    std::vector<std::string> folders; // as the messages show them
};

enum class Action {
    run,     // restore options.folders
    help,    // print the help on standard output, status 0
    version, // print the version on standard output, status 0
    refuse,  // print refusal on standard error, status 2, nothing started
};

struct CommandLine {
    Action action = Action::run;
    Options options;
    std::string refusal; // the lines of a refused command line
};

// Reads args (the arguments after the program's name); program is the
// name the lines show.
CommandLine parse_command_line(const std::vector<std::string>& args, const char* program);

// -j's value: decimal digits, leading zeros allowed, from 1 to MAX_JOBS.
bool parse_jobs(const std::string& text, unsigned& jobs);

} // namespace tree

#endif
