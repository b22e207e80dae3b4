// The CSV report: records as RFC 4180 has them, read back by an independent
// CSV reader, and a report that cannot be written.
#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/facilities.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "tool/tree/report.hpp"

namespace {

// Each field is written as the first of two in a record, so the expected text is its written form
// followed by ",x\r\n". The second field shows that the separator stays outside the quotes.
TEST(Report, FieldsAreQuotedWhereTheyMustBeAndAreAlwaysUtf8)
{
    // A comma, quote, CR or LF brings quotes round the field, and inner quotes are doubled. A
    // leading = or + first gets an apostrophe: =HYPERLINK("x") becomes '=HYPERLINK("x"), which is
    // then quoted for the quotes it holds. Malformed UTF-8 gives one U+FFFD per bad byte here, so
    // the two bytes E2 82 become two of them.
    const struct {
        const char* field;
        const char* written;
    } cases[] = {
        {"plain/name.txt", "plain/name.txt"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"carriage\rreturn", "\"carriage\rreturn\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92"},
        {"bad\xFFx", "bad\xEF\xBF\xBDx"},                 // not UTF-8 at all
        {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},   // a character cut short
        {"over\xC0\xAF", "over\xEF\xBF\xBD\xEF\xBF\xBD"}, // an overlong form of '/'
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "'+1"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(report::record({c.field, "x"}), std::string(c.written) + ",x\r\n") << c.field;
}

TEST(Report, RowsReadBackWithACsvReader)
{
    REQUIRE_FACILITY(missing_python3());
    ScratchDir dir;
    const std::string path = (dir / "report.csv").string();
    report::Writer writer;
    platform::OutputRefusal refusal = platform::OutputRefusal::none;
    // Success takes both checks: open can return no error and still have declined the name, with
    // the reason in refusal.
    ASSERT_EQ(writer.open(path, refusal), platform::Error());
    ASSERT_EQ(refusal, platform::OutputRefusal::none);

    Outcome restored;
    // A comma, quotes and a newline in one path, so that a row broken over two lines must still
    // read back as one.
    restored.path = "dir/a, \"quoted\"\nname";
    restored.result = Result::restored;
    restored.payload_bytes = 123456;
    // payload_bytes is left unset here, and the row must show 0. The message column comes from the
    // step and failed_path, the reason column from the text of the error.
    Outcome failed;
    failed.path = "dir/b";
    failed.result = Result::failed;
    failed.failed_step = Step::writing;
    failed.failed_path = "dir/b";
    failed.error = platform::Error(ENOSPC, std::system_category());
    EXPECT_EQ(writer.add(restored), platform::Error());
    EXPECT_EQ(writer.add(failed), platform::Error());
    EXPECT_EQ(writer.add_skipped("dir/c"), platform::Error());
    EXPECT_EQ(writer.close(), platform::Error());

    // newline='' hands the line ends to the csv module untouched, and utf-8-sig drops the byte
    // order mark, which would otherwise stick to 'path'. strict=True turns malformed CSV into an
    // exception and so a nonzero status. repr keeps each row on one line of output, with the
    // newline in the path shown as \n.
    const RunResult r = run("/usr/bin/env", {"python3", "-c",
                                             "import csv, sys\n"
                                             "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
                                             "    for row in csv.reader(f, strict=True):\n"
                                             "        print(repr(row))\n",
                                             path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "['path', 'outcome', 'payload bytes', 'message', 'reason']\n"
                     "['dir/a, \"quoted\"\\nname', 'restored', '123456', '', '']\n"
                     "['dir/b', 'failed', '0', '** Error writing file <dir/b>', 'No space left on device']\n"
                     "['dir/c', 'skipped', '0', '', '']\n");
}

TEST(Report, AReportThatCannotBeWrittenSaysSo)
{
    report::Writer writer;
    ScratchDir dir;
    platform::OutputRefusal refusal = platform::OutputRefusal::none;
    EXPECT_NE(writer.open((dir / "missing" / "report.csv").string(), refusal), platform::Error());
    EXPECT_FALSE(writer.is_open());

    // Writes refused by the file size limit: the header goes out in part,
    // the rows not at all.
    struct rlimit old_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // SIGXFSZ ends the process by default. Once it is ignored, a write past the limit fails with
    // EFBIG instead.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Ten bytes hold the three of the byte order mark and seven of the header's 43. Only the soft
    // limit is lowered: the hard one stays, so the old value can be set again without privilege.
    const struct rlimit limit {
        10, old_limit.rlim_max
    };
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    report::Writer full;
    const platform::Error error = full.open((dir / "full.csv").string(), refusal);
    // The limit holds for the whole process, so it is lifted before anything is checked or
    // reported.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(error, platform::Error(EFBIG, std::system_category()));
    Outcome outcome;
    outcome.path = "f";
    outcome.result = Result::not_encrypted;
    // The limit is gone by now, so the same error from add and close shows that the writer keeps
    // its first failure.
    EXPECT_EQ(full.add(outcome), error);
    EXPECT_EQ(full.close(), error);
}

// The report is made only where the name is free, or over a file of the
// user's own; whatever else is under the name is left as it is, unread and
// unwritten, and the run is told why.
TEST(Report, AnEntryThatIsNoFileOfTheUsersOwnIsNeverWritten)
{
    ScratchDir dir;
    write_file(dir / "target", to_bytes("someone's file"));
    const struct {
        const char* what;
        // ASSERT_EQ in one of these functions leaves only that function, not the test.
        void (*make)(const fs::path& name, const fs::path& target);
        platform::OutputRefusal refusal;
        bool needs_root;
    } cases[] = {
        {"symbolic link", [](const fs::path& n, const fs::path& t) { fs::create_symlink(t, n); },
         platform::OutputRefusal::link, false},
        {"symbolic link that leads nowhere",
         [](const fs::path& n, const fs::path& t) { fs::create_symlink(t.string() + "-missing", n); },
         platform::OutputRefusal::link, false},
        {"hard link", [](const fs::path& n, const fs::path& t) { fs::create_hard_link(t, n); },
         platform::OutputRefusal::other_links, false},
        {"FIFO", [](const fs::path& n, const fs::path&) { ASSERT_EQ(mkfifo(n.c_str(), 0600), 0); },
         platform::OutputRefusal::not_regular, false},
        {"folder", [](const fs::path& n, const fs::path&) { fs::create_directory(n); },
         platform::OutputRefusal::not_regular, false},
        {"another user's file",
         [](const fs::path& n, const fs::path&) {
             write_file(n, to_bytes("theirs"));
             ASSERT_EQ(chown(n.c_str(), 65534, 65534), 0);
         },
         platform::OutputRefusal::other_owner, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0)
            continue; // made by the end-to-end tests, which run as root in CI
        const fs::path name = dir / "report.csv";
        c.make(name, dir / "target");
        report::Writer writer;
        platform::OutputRefusal refusal = platform::OutputRefusal::none;
        // A declined name is not an error: open returns success, and only refusal and is_open tell
        // that there is no report.
        EXPECT_EQ(writer.open(name.string(), refusal), platform::Error());
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_FALSE(writer.is_open());
        // Through either link, a write to the report's name would have landed in this file.
        EXPECT_EQ(read_file(dir / "target"), to_bytes("someone's file"));
        // This removes the entry itself, not what a link leads to, and frees the name for the next
        // case.
        fs::remove(name);
    }

    // A file of the user's own is emptied and written.
    write_file(dir / "report.csv", to_bytes("an old report, longer than the header row of the new one"));
    // The old content has 56 bytes and the new header 46 with its byte order mark, so without
    // truncation the last ten old bytes would remain.
    report::Writer writer;
    platform::OutputRefusal refusal = platform::OutputRefusal::none;
    ASSERT_EQ(writer.open((dir / "report.csv").string(), refusal), platform::Error());
    EXPECT_EQ(refusal, platform::OutputRefusal::none);
    EXPECT_EQ(writer.close(), platform::Error());
    const Bytes written = read_file(dir / "report.csv");
    EXPECT_EQ(std::string(written.begin(), written.end()), "\xEF\xBB\xBFpath,outcome,payload bytes,message,reason\r\n");
}

} // namespace
