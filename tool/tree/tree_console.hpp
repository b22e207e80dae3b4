// Where kestrelfix-tree's blocks and its progress line go: standard output
// and standard error, which may be a terminal, a log, or one file for both.
#ifndef KESTRELFIX_TOOL_TREE_TREE_CONSOLE_HPP
#define KESTRELFIX_TOOL_TREE_TREE_CONSOLE_HPP

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tool/tree/ticker.hpp"
#include "tool/tree/tree_progress.hpp"
#include "tool/tree/tree_run.hpp"

namespace tree {

struct ConsoleSettings {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    std::string program;
    bool out_is_terminal = false;
    bool progress = false; // standard error is a terminal: the progress line is drawn there
    bool one_file = false; // standard output and error are the same file
    bool quiet = false;    // only the error lines of the blocks
    int columns = 0;       // of the terminal on standard error; 0: not known
};

// Every block's lines on standard output, its error line on standard
// error; when standard output is no terminal (a log), a failed entry's
// block there ends with its error line too, so that the log is complete,
// and that line is written once when both streams are one file.  Quiet:
// only the error lines.
//
// With the progress line on, the text bound for the terminal is kept and
// written at most every TICK (or once much is kept), the line rubbed out
// before it and drawn again below it; so the line stays in view and is
// drawn at most about ten times a second.  A log on standard output takes
// its blocks as they come, with the line left in place.
class Console : public Sink {
public:
    explicit Console(ConsoleSettings settings);

    platform::Error block(const messages::Lines& lines) override;
    platform::Error flush() override;
    void progress(const Progress& progress) override;
    void interrupted() override;

    // While the files are listed.
    void listing(std::uint64_t found);

    // Writes what is kept and takes the progress line away, for the summary.
    platform::Error finish();

private:
    struct Piece {
        std::FILE* stream;
        std::string text;
    };

    void keep(std::FILE* stream, const std::string& text);
    // Writes what is kept between a rubbing out of the line and its drawing.
    void paint();
    platform::Error write(std::FILE* stream, const std::string& text);

    const ConsoleSettings settings_;
    std::vector<Piece> kept_;
    std::size_t kept_bytes_ = 0;
    std::string text_; // the progress line's text
    ProgressLine line_;
    std::string shown_; // the text the terminal shows
    std::chrono::steady_clock::time_point painted_;
    platform::Error output_error_; // the first error writing standard output met
};

} // namespace tree

#endif
