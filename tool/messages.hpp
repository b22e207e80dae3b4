// Every text that the tools print, in one place.  A path is always data for a
// "%s" of these formats, never part of a format.
#ifndef KESTRELFIX_TOOL_MESSAGES_HPP
#define KESTRELFIX_TOOL_MESSAGES_HPP

#include <cstdio>
#include <string>

#include "tool/decrypt_file.hpp"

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

// snprintf into a string: format with its "%s" filled by the arguments.
std::string format(const char* format, const char* first, const char* second = nullptr);

} // namespace messages

#endif
