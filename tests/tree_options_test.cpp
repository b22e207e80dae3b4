// kestrelfix-tree's command line as a table: each spelling of each option
// and what it sets, each refusal with its exact lines.
#include <gtest/gtest.h>

#include "tool/tree/tree_options.hpp"

namespace {

using tree::Action;

// Compared whole, line end included. Some refusals are this text alone, others put a line of their
// own before it, so a new option changes the expectation of many rows at once.
const std::string usage =
    "usage: kestrelfix-tree [-j N] [-n] [-q] [-x] [--verify] [--report FILE] [--into DEST [--force]] [--] DIR...\n";

// flags: the letters of what is set, "n" dry run, "v" verify, "q" quiet,
// "x" one filesystem.
struct Spelling {
    // The arguments without the program's name, which parse_command_line takes separately for its
    // messages.
    std::vector<std::string> args;
    unsigned jobs;
    std::string flags;
    std::string report;
    // The folders as the parser hands them on, which can differ from what was typed: "-n" after
    // "--" becomes "./-n".
    std::vector<std::string> folders;
};

TEST(TreeOptions, EverySpellingSetsWhatItSays)
{
    // Rows without -j expect the default by its name, so they hold when the default changes.
    constexpr unsigned J = tree::DEFAULT_JOBS;
    const std::vector<std::string> d = {"d"};
    // In a bundle of letters, what follows j is its value: "-nj4" is a dry run with 4 jobs.
    // Leading zeros are plain decimal, so "08" is 8, and no number of them is too many. Of -q and
    // -v the last one given wins, and repeating an option does no harm. A report name may hold a
    // dash as long as it does not begin with one.
    const Spelling cases[] = {
        {{"d"}, J, "", "", d},
        {{"-j4", "d"}, 4, "", "", d},
        {{"-j", "4", "d"}, 4, "", "", d},
        {{"--jobs=4", "d"}, 4, "", "", d},
        {{"--jobs", "4", "d"}, 4, "", "", d},
        {{"-j", "08", "d"}, 8, "", "", d},
        {{"-j", "0001", "d"}, 1, "", "", d},
        {{"-j", "1024", "d"}, 1024, "", "", d},
        {{"-j", "000000000000000000000000000000012", "d"}, 12, "", "", d},
        {{"-nj4", "d"}, 4, "n", "", d},
        {{"-nqx", "d"}, J, "nqx", "", d},
        {{"-n", "--dry-run", "d"}, J, "n", "", d},
        {{"--quiet", "d"}, J, "q", "", d},
        {{"-q", "-v", "d"}, J, "", "", d},
        {{"--quiet", "--verbose", "--quiet", "d"}, J, "q", "", d},
        {{"--one-file-system", "d"}, J, "x", "", d},
        {{"--verify", "d"}, J, "v", "", d},
        {{"--report=r.csv", "d"}, J, "", "r.csv", d},
        {{"--report", "r.csv", "d"}, J, "", "r.csv", d},
        {{"--report", "dir/-r.csv", "d"}, J, "", "dir/-r.csv", d},
        // Options anywhere before "--", folders in between.
        {{"d", "-n", "e", "-j", "2"}, 2, "n", "", {"d", "e"}},
        {{"-n", "d", "--verify", "e"}, J, "nv", "", {"d", "e"}},
        // After "--" everything is a folder, shown so that no program takes it for an option.
        {{"--", "-n", "--verify"}, J, "", "", {"./-n", "./--verify"}},
        {{"-n", "--", "d", "--"}, J, "n", "", {"d", "./--"}},
        {{"d", "--", "-j4"}, J, "", "", {"d", "./-j4"}},
        // "-" alone is a name, as in getopt.
        {{"-"}, J, "", "", {"./-"}},
    };
    for (const Spelling& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const tree::CommandLine line = tree::parse_command_line(c.args, "kestrelfix-tree");
        // An assertion, since the options of a refused line mean nothing; it ends the whole test,
        // so the rows after a wrongly refused one are not tried.
        ASSERT_EQ(line.action, Action::run) << line.refusal;
        EXPECT_EQ(line.refusal, "");
        EXPECT_EQ(line.options.jobs, c.jobs);
        // Each flag is compared both ways, so a spelling that also sets something it should not
        // fails as well.
        EXPECT_EQ(line.options.entry.dry_run, c.flags.find('n') != std::string::npos);
        EXPECT_EQ(line.options.entry.verify, c.flags.find('v') != std::string::npos);
        EXPECT_EQ(line.options.quiet, c.flags.find('q') != std::string::npos);
        EXPECT_EQ(line.options.one_file_system, c.flags.find('x') != std::string::npos);
        EXPECT_EQ(line.options.report_path, c.report);
        EXPECT_EQ(line.options.folders, c.folders);
    }
}

struct Refusal {
    std::vector<std::string> args;
    std::string lines;
};

TEST(TreeOptions, EveryRefusalHasItsLine)
{
    // A bad number of jobs gets this line alone, without the usage text that follows an unknown
    // option.
    const std::string bad_jobs = "kestrelfix-tree: -j takes a whole number from 1 to 1024\n";
    // The value 4294967297 is 2^32 + 1 and would wrap to 1 in 32 bits, so the range has to be
    // checked before the number is narrowed; the row of twenty nines is past 64 bits too. A
    // missing value and an empty one get the same line. In a bundle only the unknown letter is
    // named, "-y" for "-ny", and an unknown long option is named without its "=1".
    const Refusal cases[] = {
        {{}, usage},
        {{"-n"}, usage},
        {{"-n", "--"}, usage},
        {{"-j", "0", "d"}, bad_jobs},
        {{"-j", "000", "d"}, bad_jobs},
        {{"-j", "1025", "d"}, bad_jobs},
        {{"-j", "4294967297", "d"}, bad_jobs},
        {{"-j", "99999999999999999999", "d"}, bad_jobs},
        {{"-j", "two", "d"}, bad_jobs},
        {{"-j", "+4", "d"}, bad_jobs},
        {{"-j", "-4", "d"}, bad_jobs},
        {{"-j", " 4", "d"}, bad_jobs},
        {{"-j", "4x", "d"}, bad_jobs},
        {{"--jobs=", "d"}, bad_jobs},
        {{"d", "-j"}, bad_jobs},
        {{"d", "--jobs"}, bad_jobs},
        {{"-nj", "d"}, bad_jobs}, // takes "d" as its value
        {{"--report", "-n", "d"},
         "kestrelfix-tree: --report takes a file name, not -n (write ./-n for a file of that name)\n"},
        {{"--report=-n", "d"},
         "kestrelfix-tree: --report takes a file name, not -n (write ./-n for a file of that name)\n"},
        {{"--report=", "d"}, "kestrelfix-tree: --report takes a file name\n"},
        {{"d", "--report"}, "kestrelfix-tree: --report takes a file name\n"},
        {{"-y", "d"}, "kestrelfix-tree: unknown option -y\n" + usage},
        {{"-ny", "d"}, "kestrelfix-tree: unknown option -y\n" + usage},
        {{"--bogus", "d"}, "kestrelfix-tree: unknown option --bogus\n" + usage},
        {{"--bogus=1", "d"}, "kestrelfix-tree: unknown option --bogus\n" + usage},
        {{"--dry", "d"}, "kestrelfix-tree: unknown option --dry\n" + usage}, // no abbreviations
        {{"---n", "d"}, "kestrelfix-tree: unknown option ---n\n" + usage},
        {{"--verify=yes", "d"}, "kestrelfix-tree: option --verify takes no value\n" + usage},
        {{"--dry-run=", "d"}, "kestrelfix-tree: option --dry-run takes no value\n" + usage},
        // The first fault is told, and nothing after it is read.
        {{"-y", "-j", "0", "d"}, "kestrelfix-tree: unknown option -y\n" + usage},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // parse_command_line returns the text of a refusal instead of printing it, so the exact
        // lines can be compared without running the program.
        const tree::CommandLine line = tree::parse_command_line(c.args, "kestrelfix-tree");
        EXPECT_EQ(line.action, Action::refuse);
        EXPECT_EQ(line.refusal, c.lines);
    }
}

TEST(TreeOptions, HelpAndVersionActWhereTheyAreMet)
{
    struct Case {
        std::vector<std::string> args;
        Action action;
    };
    // Arguments are read from left to right and the first that decides wins: "--help" before
    // "--bogus" is help, the other way round a refusal. Neither help nor version needs a folder,
    // and both work inside a bundle, as in "-nV". After "--" the word is a folder's name, so the
    // line runs.
    const Case cases[] = {
        {{"-h"}, Action::help},
        {{"--help"}, Action::help},
        {{"-V"}, Action::version},
        {{"--version"}, Action::version},
        {{"-nV"}, Action::version},
        {{"d", "-j4", "--version"}, Action::version},
        {{"--help", "--bogus"}, Action::help}, // what comes after is not read
        {{"--bogus", "--help"}, Action::refuse},
        {{"--", "--help"}, Action::run},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Only the action is compared here; the wording of refusals belongs to the table above.
        EXPECT_EQ(tree::parse_command_line(c.args, "kestrelfix-tree").action, c.action);
    }
}

} // namespace

namespace {

// --into takes DEST as --report takes its file, and one folder; --force
// goes with it alone.
TEST(TreeOptions, IntoTakesADestAndOneFolder)
{
    // Since --force may stand before --into, whether the two go together can be judged only once
    // the whole line is read; so can the number of folders. A missing, empty or dashed DEST gets
    // the usage text alone, unlike --report, which has a line of its own for each. "dir/-out" is
    // taken, as its dash is not in front.
    const struct {
        std::vector<std::string> args;
        std::string into;    // when run
        bool force;          // when run
        std::string refusal; // empty: run
    } cases[] = {
        {{"--into", "out", "d"}, "out", false, ""},
        {{"--into=out", "--force", "d"}, "out", true, ""},
        {{"d", "--force", "--into", "dir/-out"}, "dir/-out", true, ""},
        {{"--into", "out", "d", "e"}, "", false, "kestrelfix-tree: --into takes one folder DIR\n"},
        {{"--force", "d"}, "", false, "kestrelfix-tree: --force goes with --into DEST\n"},
        {{"--into", "-n", "d"}, "", false, usage},
        {{"--into=", "d"}, "", false, usage},
        {{"d", "--into"}, "", false, usage},
        {{"--force=yes", "--into", "out", "d"}, "", false, "kestrelfix-tree: option --force takes no value\n" + usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const tree::CommandLine line = tree::parse_command_line(c.args, "kestrelfix-tree");
        // An empty refusal marks a row that must run. The others leave into and force at
        // placeholder values, which are not compared.
        if (c.refusal.empty()) {
            ASSERT_EQ(line.action, Action::run) << line.refusal;
            EXPECT_EQ(line.options.into, c.into);
            EXPECT_EQ(line.options.force, c.force);
        } else {
            EXPECT_EQ(line.action, Action::refuse);
            // The whole text is compared, so a refusal that gained or lost the usage lines would
            // fail here.
            EXPECT_EQ(line.refusal, c.refusal);
        }
    }
}

} // namespace
