#include "tool/tree/tree_progress.hpp"

#include <cstdlib>
#include <utility>

#include "tool/messages.hpp"
#include "tool/platform/platform.hpp"

namespace tree {

std::string progress_line(const char* program, const Progress& progress, int columns)
{
    double rate = -1;
    double left = -1;
    // Too early to tell before a second, or before anything was done.
    if (progress.seconds >= 1 && progress.files_done > 0) {
        rate = static_cast<double>(progress.files_done) / progress.seconds;
        if (progress.listing) {
            // The whole is not known yet: no time left to tell.
        } else if (progress.bytes_all > 0 && progress.bytes_done > 0) {
            const double byte_rate = static_cast<double>(progress.bytes_done) / progress.seconds;
            left = static_cast<double>(progress.bytes_all - progress.bytes_done) / byte_rate;
        } else {
            left = static_cast<double>(progress.files_all - progress.files_done) / rate;
        }
    }
    // The least useful parts go first, while the line is too wide: the
    // rate, the program's name, the bytes, then the words of the count.
    // The time left stays to the last.
    const messages::ProgressParts variants[] = {
        {true, true, true, true, false},    {true, true, false, true, false},  {false, true, false, true, false},
        {false, false, false, true, false}, {false, false, false, true, true},
    };
    std::string line;
    for (const messages::ProgressParts& parts : variants) {
        line = messages::tree_progress(program, progress.files_done, progress.files_all, progress.bytes_done,
                                       progress.bytes_all, rate, left, parts);
        if (line.size() < line_width(columns))
            break;
    }
    return fit_line(std::move(line), columns);
}

std::string listing_line(const char* program, std::uint64_t found, int columns)
{
    std::string line = messages::tree_listing(program, found);
    if (line.size() >= line_width(columns))
        line = messages::tree_listing(nullptr, found);
    return fit_line(std::move(line), columns);
}

std::size_t line_width(int columns)
{
    return static_cast<std::size_t>(columns > 1 ? columns : 80);
}

std::string fit_line(std::string text, int columns)
{
    const std::size_t width = line_width(columns) - 1;
    if (text.size() > width)
        text.resize(width);
    return text;
}

// Built by appends: GCC 12 warns of an overlap, wrongly, in "\r" + text.
std::string ProgressLine::draw(const std::string& text)
{
    std::string out;
    out.reserve(2 * text.size() + shown_ + 2);
    out.push_back('\r');
    out.append(text);
    if (text.size() < shown_) {
        out.append(shown_ - text.size(), ' ');
        out.push_back('\r');
        out.append(text);
    }
    shown_ = text.size();
    return out;
}

std::string ProgressLine::clear()
{
    std::string out;
    if (shown_ == 0)
        return out;
    out.push_back('\r');
    out.append(shown_, ' ');
    out.push_back('\r');
    shown_ = 0;
    return out;
}

int terminal_width()
{
    if (const int columns = platform::terminal_columns(); columns > 0)
        return columns;
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        if (end != columns && *end == '\0' && value > 0 && value < 100000)
            return static_cast<int>(value);
    }
    return 0;
}

} // namespace tree
