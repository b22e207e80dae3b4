// The progress line of kestrelfix-tree on a terminal.
#ifndef KESTRELFIX_TOOL_TREE_TREE_PROGRESS_HPP
#define KESTRELFIX_TOOL_TREE_TREE_PROGRESS_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace tree {

// How far a run has got.
struct Progress {
    std::uint64_t files_done = 0;
    std::uint64_t files_all = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_all = 0;
    double seconds = 0;   // since the restores began
    bool listing = false; // still listing: files_all and bytes_all are only what was listed so far
};

// The columns of a terminal that columns (0: not known) tells: 80 when not known.
std::size_t line_width(int columns);

// text cut to fewer characters than columns (80 when 0), so that it never
// wraps.
std::string fit_line(std::string text, int columns);

// The listing's progress line, fitted to columns: without the program's
// name when it is too wide with it.
std::string listing_line(const char* program, std::uint64_t found, int columns);

// The width of the terminal on standard error: as the terminal tells, else
// as COLUMNS says; 0 when neither does.
int terminal_width();

// The line for progress, with the rate and the time left once they can be
// told, in fewer characters than columns (80 when 0) so that it never
// wraps: the least useful parts are left out first, so that the time left
// is still shown on 40 columns.
std::string progress_line(const char* program, const Progress& progress, int columns);

// Draws the progress line in place on a terminal and takes it away again.
// Spaces, not control sequences, rub out what was there, so that any
// terminal and the Windows console show it alike.
class ProgressLine {
public:
    // The text that replaces the line shown by text.
    std::string draw(const std::string& text);
    // The text that takes the line away; empty when none is shown.
    std::string clear();

private:
    std::size_t shown_ = 0;
};

} // namespace tree

#endif
