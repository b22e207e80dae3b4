// Where kestrelfix-tree's lines go, read back from files that stand for
// standard output and standard error: a log, a terminal, both one file,
// quiet; and the progress line fitted to narrow terminals.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tool/tree/tree_console.hpp"
#include "tool/tree/tree_progress.hpp"

namespace {

// A temporary file for a stream, read back whole.
class Capture {
public:
    // std::tmpfile opens for both writing and reading, so the console under test can write to the
    // same stream that text() reads back, and the file vanishes when it is closed.
    Capture() : file_(std::tmpfile()) {}
    ~Capture()
    {
        if (file_ != nullptr)
            std::fclose(file_);
    }
    // A copy would hold the same stream, and the second destructor would close it again.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Lends the stream without giving it up: Capture closes it, so a Console that writes to it
    // must not outlive the Capture.
    std::FILE* file() const { return file_; }
    // Can be called in the middle of a test: it reads from the start and then puts the position
    // back at the end, so later output is added to what is there. It gives everything written so
    // far, rubbed-out text included, since a file keeps the carriage returns and spaces as plain
    // bytes.
    std::string text() const
    {
        // C requires a flush or a reposition between writing a stream and reading it; without one
        // the last output could be missed.
        std::fflush(file_);
        std::string text;
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            text.append(buffer, n);
        std::fseek(file_, 0, SEEK_END);
        return text;
    }

private:
    std::FILE* file_;
};

// Lines holds the text for standard output first, then the text for standard error. This block has
// no error text, which is how a block without a failure looks here.
const messages::Lines restored = {
    "\n** File <d/a> encrypted, proceeding to decrypt\n** Finished decrypting file <d/a>\n", ""};
// A failure has a part in each stream: the heading goes to standard output and the reason to
// standard error. Quiet drops the first and keeps the second.
const messages::Lines failed = {"\n** File <d/b> encrypted, proceeding to decrypt\n",
                                "** Error renaming file <d/b>: File exists\n"};

TEST(TreeConsole, EveryFailureIsInTheLogOnceAndQuietKeepsOnlyFailures)
{
    struct Case {
        const char* what;
        bool out_is_terminal;
        bool one_file;
        bool quiet;
        std::string out;
        std::string err;
    };
    // A failure's reason goes to standard error and is copied into standard output when that is a
    // log. With one_file set the copy would show twice in the same file, so it is written once,
    // and these rows expect nothing in the capture for standard error. On a terminal no copy is
    // made, so quiet leaves standard output empty there.
    const Case cases[] = {
        {"a log, errors on a terminal", false, false, false, restored.out + failed.out + failed.err, failed.err},
        {"a log with both streams", false, true, false, restored.out + failed.out + failed.err, ""},
        {"a terminal", true, false, false, restored.out + failed.out, failed.err},
        {"quiet, a log", false, false, true, failed.err, failed.err},
        {"quiet, a log with both streams", false, true, true, failed.err, ""},
        {"quiet, a terminal", true, false, true, "", failed.err},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Capture out;
        const Capture err;
        tree::ConsoleSettings settings;
        settings.out = out.file();
        settings.err = err.file();
        settings.out_is_terminal = c.out_is_terminal;
        settings.one_file = c.one_file;
        settings.quiet = c.quiet;
        // Declared after the captures, so it is destroyed before they close the streams it was
        // given.
        tree::Console console(settings);
        // The result tells whether the console could write, not whether the block reports a
        // failure: it is false for the failed block too.
        EXPECT_FALSE(console.block(restored));
        EXPECT_FALSE(console.block(failed));
        EXPECT_FALSE(console.flush());
        EXPECT_FALSE(console.finish());
        EXPECT_EQ(out.text(), c.out);
        EXPECT_EQ(err.text(), c.err);
    }
}

// The same numbers on every call, so a second call stands for a tick at which nothing has moved.
tree::Progress some_progress()
{
    tree::Progress progress;
    progress.files_done = 1028;
    progress.files_all = 4000;
    // A third of the bytes took 30 seconds, so the two thirds left take 60, shown as "1 min 00 s".
    // By files it would be about 87 seconds: the estimate follows the bytes. The rate shown, 34
    // files/s, is 1028 / 30.
    progress.bytes_done = 3'400'000'000;
    progress.bytes_all = 10'200'000'000;
    progress.seconds = 30;
    return progress;
}

// Both streams on one terminal: each time blocks are written, the line is
// rubbed out before them and drawn again below them.
TEST(TreeConsole, BlocksOnTheTerminalGoAboveTheLineAndItIsDrawnAgainBelow)
{
    const Capture terminal;
    tree::ConsoleSettings settings;
    settings.out = terminal.file();
    settings.err = terminal.file();
    settings.program = "kestrelfix-tree";
    settings.out_is_terminal = true;
    settings.progress = true;
    settings.columns = 100;
    tree::Console console(settings);
    // The expected text comes from progress_line itself, so this test checks where the line is
    // drawn and not its wording, which has a table of its own below.
    const std::string line = tree::progress_line("kestrelfix-tree", some_progress(), 100);
    // Back to the first column, spaces over the whole line, and back again, so that what follows
    // starts on an empty row.
    const std::string rub_out = "\r" + std::string(line.size(), ' ') + "\r";

    console.progress(some_progress());
    EXPECT_EQ(terminal.text(), "\r" + line);
    EXPECT_FALSE(console.block(restored));
    EXPECT_FALSE(console.block(failed));
    console.progress(some_progress()); // the next tick
    // One rub-out covers both blocks, and the line comes back with the next progress call, not
    // after each block.
    EXPECT_EQ(terminal.text(), "\r" + line + rub_out + restored.out + failed.out + failed.err + "\r" + line);
    // Nothing new: the line is not drawn again.
    console.progress(some_progress());
    EXPECT_EQ(terminal.text(), "\r" + line + rub_out + restored.out + failed.out + failed.err + "\r" + line);
    // Finishing rubs the line out for good, so the shell's prompt does not land behind it.
    EXPECT_FALSE(console.finish());
    EXPECT_EQ(terminal.text(), "\r" + line + rub_out + restored.out + failed.out + failed.err + "\r" + line + rub_out);
}

// The log in a file, the line on the terminal: blocks never rub it out;
// only an error line for the terminal does, and the line comes back below.
TEST(TreeConsole, ALogElsewhereLeavesTheLineInPlace)
{
    const Capture log;
    const Capture terminal;
    tree::ConsoleSettings settings;
    settings.out = log.file();
    settings.err = terminal.file();
    settings.program = "kestrelfix-tree";
    settings.progress = true;
    settings.columns = 100;
    tree::Console console(settings);
    const std::string line = tree::progress_line("kestrelfix-tree", some_progress(), 100);
    const std::string rub_out = "\r" + std::string(line.size(), ' ') + "\r";

    console.progress(some_progress());
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(console.block(restored));
    // The log is compared only after this flush, while the unchanged progress that follows must
    // add nothing to the terminal.
    EXPECT_FALSE(console.flush());
    console.progress(some_progress());
    EXPECT_EQ(terminal.text(), "\r" + line);
    EXPECT_EQ(log.text(), restored.out + restored.out + restored.out);
    EXPECT_FALSE(console.block(failed));
    console.progress(some_progress());
    // Only the error text reaches the terminal; the block's heading goes to the log, which gets
    // the error text as well.
    EXPECT_EQ(terminal.text(), "\r" + line + rub_out + failed.err + "\r" + line);
    EXPECT_EQ(log.text(), restored.out + restored.out + restored.out + failed.out + failed.err);
}

// The progress line never fills the terminal's width; the parts of least
// use go first, and the time left stays down to 40 columns.
TEST(TreeProgress, TheLineFitsNarrowTerminalsAndKeepsTheTimeLeft)
{
    // With no byte totals the time left has to come from the files: 600,000 left at 400,000 per
    // 86,000 seconds is 129,000 seconds, or 35 h 50 min.
    tree::Progress large = some_progress();
    large.files_done = 400'000;
    large.files_all = 1'000'000;
    large.bytes_done = 0;
    large.bytes_all = 0;
    large.seconds = 86'000;
    struct Case {
        tree::Progress progress;
        int columns;
        std::string line;
    };
    // A line may take one column less than the width. With the rate it is 83 characters, so at 80
    // the rate goes, leaving 71; at 60 the program's name goes, leaving 54; at 40 the bytes go,
    // leaving 35; at 30 the counts shrink to "1028/4000", leaving 26. At 20 nothing more can be
    // dropped and the text is cut to 19.
    const Case cases[] = {
        {some_progress(), 0, "kestrelfix-tree: 1028 of 4000 files, 3.4 GB of 10.2 GB, 1 min 00 s left"}, // 80
        {some_progress(), 100, "kestrelfix-tree: 1028 of 4000 files, 3.4 GB of 10.2 GB, 34 files/s, 1 min 00 s left"},
        {some_progress(), 80, "kestrelfix-tree: 1028 of 4000 files, 3.4 GB of 10.2 GB, 1 min 00 s left"},
        {some_progress(), 60, "1028 of 4000 files, 3.4 GB of 10.2 GB, 1 min 00 s left"},
        {some_progress(), 40, "1028 of 4000 files, 1 min 00 s left"},
        {some_progress(), 30, "1028/4000, 1 min 00 s left"},
        {some_progress(), 20, "1028/4000, 1 min 00"},
        {large, 40, "400000/1000000, 35 h 50 min left"},
        {large, 45, "400000 of 1000000 files, 35 h 50 min left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        const std::string line = tree::progress_line("kestrelfix-tree", c.progress, c.columns);
        EXPECT_EQ(line, c.line);
        // Strictly less, so the cursor keeps a column and the terminal does not wrap; a width of 0
        // counts as 80.
        EXPECT_LT(line.size(), static_cast<std::size_t>(c.columns > 0 ? c.columns : 80));
    }
    // The listing line gives way in the same manner: 44 characters with the name, 27 without it,
    // then a cut to 19.
    EXPECT_EQ(tree::listing_line("kestrelfix-tree", 120000, 60), "kestrelfix-tree: listing, 120000 files found");
    EXPECT_EQ(tree::listing_line("kestrelfix-tree", 120000, 40), "listing, 120000 files found");
    EXPECT_EQ(tree::listing_line("kestrelfix-tree", 120000, 20), "listing, 120000 fil");
}

} // namespace
