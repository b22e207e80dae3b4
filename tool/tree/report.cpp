/*
 * Turns what became of each file into a CSV row and writes it at once. row_of() makes a Row from
 * an Outcome, record() joins the escaped fields, and write() sends the bytes to the file. The
 * first write error stays in error_, which stops later rows and is what close() returns. open()
 * has to come first: with no file open, write() does nothing and reports no error.
 */
#include "tool/tree/report.hpp"

#include <cerrno>

#include "tool/messages.hpp"
#include "tool/streams.hpp"

namespace report {

namespace {

std::string field(const std::string& text)
{
    std::string valid;
    valid.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // A length of 0 marks a byte that starts no valid character. Stepping on by one byte only
        // keeps a good character that follows it.
        const std::size_t length = messages::utf8_character_length(text, at);
        if (length == 0) {
            valid += "\xEF\xBF\xBD";
            ++at;
        } else {
            valid.append(text, at, length);
            at += length;
        }
    }
    // The apostrophe goes in before the test for separators, so it ends up inside the quotes: =a,b
    // becomes "'=a,b".
    if (!valid.empty() && (valid[0] == '=' || valid[0] == '+' || valid[0] == '-' || valid[0] == '@'))
        valid.insert(0, 1, '\'');
    if (valid.find_first_of(",\"\r\n") == std::string::npos)
        return valid;
    std::string quoted = "\"";
    for (const char c : valid) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

// An error line without its line end, for a column.
std::string without_line_end(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

} // namespace

std::string record(const std::vector<std::string>& fields)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += ',';
        line += field(fields[i]);
    }
    return line + "\r\n";
}

std::string outcome_name(const Outcome& outcome)
{
    switch (outcome.result) {
    case Result::restored:
        return outcome.planned ? "would restore" : "restored";
    case Result::resumed:
        return outcome.planned ? "would resume" : "resumed";
    case Result::not_encrypted:
        return "not encrypted";
    case Result::already_restored:
        return "already restored";
    case Result::failed:
        return "failed";
    case Result::leftover_removed:
        return outcome.planned ? "would remove leftover" : "leftover removed";
    }
    return {};
}

Writer::~Writer()
{
    // An error is lost here, so a caller that needs it calls close() itself.
    close();
}

platform::Error Writer::open(const std::string& path, platform::OutputRefusal& refusal)
{
    if (const platform::Error error = platform::create_output(path, file_, refusal))
        return error;
    // A refusal comes back as no error, so the caller has to look at refusal as well before it
    // adds rows.
    if (refusal != platform::OutputRefusal::none)
        return {};
    // The byte order mark tells spreadsheets that the text is UTF-8.
    return write("\xEF\xBB\xBF" + record({"path", "outcome", "payload bytes", "message", "reason"}));
}

Row row_of(const Outcome& outcome)
{
    // For a dry run the bytes are 0 whatever the outcome holds. Message and reason stay empty
    // except for a failure.
    Row row{outcome.path, outcome_name(outcome), outcome.planned ? 0 : outcome.payload_bytes, {}, {}};
    if (outcome.result == Result::failed) {
        row.message = messages::error_line(outcome.failed_step, outcome.failed_path);
        if (outcome.error)
            row.reason = platform::error_text(outcome.error);
    }
    return row;
}

platform::Error Writer::add(const Row& row)
{
    return write(
        record({row.path, row.outcome, std::to_string(row.payload_bytes), without_line_end(row.message), row.reason}));
}

platform::Error Writer::add_skipped(const std::string& path)
{
    return write(record({path, "skipped", "0", "", ""}));
}

platform::Error Writer::write(const std::string& text)
{
    // Each row in one write, straight to the file: a run that is stopped
    // leaves every row it wrote.
    if (!file_.is_open() || error_)
        return error_;
    std::size_t written = 0;
    error_ =
        platform::write_all(file_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), written);
    return error_;
}

platform::Error Writer::close()
{
    if (!file_.is_open())
        return error_;
    // The file is closed even after a failed write, but the earlier error wins over one from the
    // close.
    if (const platform::Error error = file_.close(); !error_)
        error_ = error;
    return error_;
}

} // namespace report
