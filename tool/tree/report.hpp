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

    // Creates the file at path, or empties an existing regular file of the
    // running user with no other name, and writes the header row; never
    // through a link, never into a FIFO or a device.  Another entry there
    // is not touched: refusal says why.
    platform::Error open(const std::string& path, platform::OutputRefusal& refusal);
    bool is_open() const { return file_.is_open(); }
    // Which file the report is, so that the run never lists it.
    platform::Error status(platform::FileStatus& status) const { return platform::status(file_, status); }

    platform::Error add(const Row& row);
    // The row of a file that was looked at.
    platform::Error add(const Outcome& outcome) { return add(row_of(outcome)); }
    // The row of a file that was listed but not started (the run was stopped).
    platform::Error add_skipped(const std::string& path);

    // Closes the file; the error tells whether every row reached it.
    platform::Error close();

private:
    platform::Error write(const std::string& text);

    platform::Handle file_;
    platform::Error error_;
};

} // namespace report

#endif
