// The pure helpers of kestrelfix-tree, each as a table of cases: the paths the
// messages show, the backup names passed over, -j's value, the progress
// line's fit and redraw, the program's name.  Where the systems differ, each
// has its own column.
#include <gtest/gtest.h>

#include <string>

#include "tool/platform/platform.hpp"
#include "tool/tree/tree_options.hpp"
#include "tool/tree/tree_progress.hpp"
#include "tool/tree/tree_walk.hpp"

namespace {

#ifdef _WIN32
constexpr bool on_windows = true;
#else
constexpr bool on_windows = false;
#endif

TEST(TreeHelpers, PathsAreJoinedWithTheSystemsSeparator)
{
    struct Case {
        const char* folder;
        const char* leaf;
        const char* posix;
        const char* windows;
    };
    const Case cases[] = {
        {"dir", "name", "dir/name", "dir\\name"},
        {"dir/", "name", "dir/name", "dir/name"},
        {"dir\\", "name", "dir\\/name", "dir\\name"},
        {"/", "name", "/name", "/name"},
        {"a/b", "c", "a/b/c", "a/b/c"},
        {"a\\b/c", "d", "a\\b/c/d", "a\\b/c/d"},
        {"a/b\\c", "d", "a/b\\c/d", "a/b\\c\\d"},
        {"D:", "name", "D:/name", "D:\\name"},
        {"D:sub", "name", "D:sub/name", "D:sub\\name"},
        {"C:\\", "name", "C:\\/name", "C:\\name"},
    };
    for (const Case& c : cases) {
        const std::string expected = on_windows ? c.windows : c.posix;
        EXPECT_EQ(platform::join_path(c.folder, c.leaf), expected) << c.folder << " + " << c.leaf;
        std::string in_place = c.folder;
        platform::append_path(in_place, c.leaf);
        EXPECT_EQ(in_place, expected) << c.folder << " + " << c.leaf;
    }
}

TEST(TreeHelpers, AFolderPathIsBuiltFromItsChainOfParents)
{
    const tree::FolderRecord root{nullptr, "disk/", {}};
    const tree::FolderRecord docs{&root, "docs", {}};
    const tree::FolderRecord deep{&docs, "deep", {}};
    EXPECT_EQ(tree::folder_path(root), "disk/");
    EXPECT_EQ(tree::folder_path(deep), "disk/docs/deep");

    tree::Item file;
    file.folder = &deep;
    file.leaf = "f";
    EXPECT_EQ(tree::item_path(file), "disk/docs/deep/f");
    tree::Item unlisted;
    unlisted.folder = &docs;
    unlisted.listing_error = std::make_error_code(std::errc::permission_denied);
    EXPECT_EQ(tree::item_path(unlisted), "disk/docs") << "a folder that could not be listed names itself";
}

TEST(TreeHelpers, BackupNamesEndInTheSuffixInTheSystemsCase)
{
    struct Case {
        const char* name;
        bool posix;
        bool windows;
    };
    const Case cases[] = {
        {"a.bak", true, true},   {".bak", true, true},   {"a.bak.bak", true, true},   {"a.BAK", false, true},
        {"a.Bak", false, true},  {"bak", false, false},  {"a.bak.txt", false, false}, {"a.bak ", false, false},
        {"a_bak", false, false}, {"a.ba", false, false}, {"", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tree::is_backup_name(c.name), on_windows ? c.windows : c.posix) << c.name;
}

TEST(TreeHelpers, JobsAreAWholeNumberFromOneToTheMaximum)
{
    struct Case {
        const char* text;
        bool taken;
        unsigned jobs;
    };
    const Case cases[] = {
        {"1", true, 1},     {"8", true, 8},           {"1024", true, tree::MAX_JOBS},
        {"007", true, 7},   {"0", false, 0},          {"000", false, 0},
        {"1025", false, 0}, {"4294967297", false, 0}, {"99999999999999999999", false, 0},
        {"", false, 0},     {"+4", false, 0},         {"-4", false, 0},
        {" 4", false, 0},   {"4x", false, 0},         {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        unsigned jobs = 12345;
        EXPECT_EQ(tree::parse_jobs(c.text, jobs), c.taken) << c.text;
        EXPECT_EQ(jobs, c.taken ? c.jobs : 12345u) << c.text << ": a refused value leaves jobs as it was";
    }
}

TEST(TreeHelpers, ALineIsCutShortOfTheTerminalsWidth)
{
    const std::string hundred(100, 'x');
    struct Case {
        std::string text;
        int columns;
        std::size_t length;
    };
    const Case cases[] = {
        {hundred, 0, 79},    // not known: 80 columns
        {hundred, 1, 79},    // a width with no room at all: as not known
        {hundred, -5, 79},   // nonsense from the terminal: as not known
        {hundred, 2, 1},     // the last column stays free for the cursor
        {hundred, 40, 39},   // so 39 of 40
        {hundred, 101, 100}, // the whole line, and the cursor's column
        {hundred, 100, 99},  // one short of fitting
        {"short", 80, 5},    // a short line stays as it is
        {"", 80, 0},         // and so does none
    };
    for (const Case& c : cases) {
        const std::string fitted = tree::fit_line(c.text, c.columns);
        EXPECT_EQ(fitted, c.text.substr(0, c.length)) << c.columns;
    }
}

TEST(TreeHelpers, TheProgressLineIsRedrawnInPlaceAndRubbedOut)
{
    tree::ProgressLine line;
    EXPECT_EQ(line.clear(), "") << "nothing shown, nothing to rub out";
    EXPECT_EQ(line.draw("abcdef"), "\rabcdef");
    EXPECT_EQ(line.draw("abcdefgh"), "\rabcdefgh");
    // A shorter line: spaces over what the longer one left, then the line again.
    EXPECT_EQ(line.draw("xyz"), "\rxyz     \rxyz");
    EXPECT_EQ(line.clear(), "\r   \r");
    EXPECT_EQ(line.clear(), "");
}

TEST(TreeHelpers, TheProgramsNameIsItsLastComponent)
{
    struct Case {
        const char* argv0; // null: no argument vector
        const char* posix;
        const char* windows;
    };
    const Case cases[] = {
        {nullptr, "fallback", "fallback"},
        {"", "fallback", "fallback"},
        {"kestrelfix-tree", "kestrelfix-tree", "kestrelfix-tree"},
        {"/usr/bin/kestrelfix-tree", "kestrelfix-tree", "kestrelfix-tree"},
        {"./bin/renamed", "renamed", "renamed"},
        {"dir/", "fallback", "fallback"},
        {"C:\\tools\\kestrelfix-tree.exe", "C:\\tools\\kestrelfix-tree.exe", "kestrelfix-tree"},
        {"C:kestrelfix-tree.EXE", "C:kestrelfix-tree.EXE", "kestrelfix-tree"},
        {"a/b\\tool.Exe", "b\\tool.Exe", "tool"},
        {"tool.exe.txt", "tool.exe.txt", "tool.exe.txt"},
        {".exe", ".exe", ".exe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::program_name(c.argv0, "fallback"), on_windows ? c.windows : c.posix)
            << (c.argv0 != nullptr ? c.argv0 : "(null)");
}

} // namespace
