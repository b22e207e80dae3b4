// The report of a whole-folder run: one CSV row per file seen (RFC 4180,
// UTF-8), written as the files finish, so that the report of a run that was
// stopped holds what was done.
#ifndef KESTRELFIX_TOOL_TREE_REPORT_HPP
#define KESTRELFIX_TOOL_TREE_REPORT_HPP

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tool/job/outcome.hpp"
#include "tool/platform/platform.hpp"

namespace report {

// One record: the fields quoted where they must be, ended by CRLF.  Text
// that is not UTF-8 (a file name on Linux may be any bytes) has each byte
// that is not part of a character replaced by U+FFFD, and a field that a
// spreadsheet would take for a formula (beginning with =, +, - or @) has a
// ' in front.
std::string record(const std::vector<std::string>& fields);

// The outcome column: restored, resumed, not encrypted, already restored,
// failed, or for a dry run would restore, would resume.
std::string outcome_name(const Outcome& outcome);

// One row: a file's path, what became of it, the bytes of its restored
// content, and for a failure the error line and the system's reason.
struct Row {
    std::string path;
    std::string outcome;
    std::uint64_t payload_bytes = 0;
    std::string message; // the error line, its line end left out when written
    std::string reason;
};

Row row_of(const Outcome& outcome);

class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    // Creates or empties the file at path and writes the header row.
    platform::Error open(const std::string& path);
    bool is_open() const { return file_ != nullptr; }

    platform::Error add(const Row& row);
    // The row of a file that was looked at.
    platform::Error add(const Outcome& outcome) { return add(row_of(outcome)); }
    // The row of a file that was listed but not started (the run was stopped).
    platform::Error add_skipped(const std::string& path);

    // Closes the file; the error tells whether every row reached it.
    platform::Error close();

private:
    platform::Error write(const std::string& text);

    std::FILE* file_ = nullptr;
    platform::Error error_;
};

} // namespace report

#endif
