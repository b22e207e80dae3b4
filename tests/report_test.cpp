// The CSV report: records as RFC 4180 has them, read back by an independent
// CSV reader, and a report that cannot be written.
#include <gtest/gtest.h>

#include "support/facilities.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "tool/tree/report.hpp"

namespace {

TEST(Report, FieldsAreQuotedWhereTheyMustBeAndAreAlwaysUtf8)
{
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
    ASSERT_EQ(writer.open(path), platform::Error());

    Outcome restored;
    restored.path = "dir/a, \"quoted\"\nname";
    restored.result = Result::restored;
    restored.payload_bytes = 123456;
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
    EXPECT_NE(writer.open((dir / "missing" / "report.csv").string()), platform::Error());
    EXPECT_FALSE(writer.is_open());

    report::Writer full;
    ASSERT_EQ(full.open("/dev/full"), platform::c_error(ENOSPC));
    Outcome outcome;
    outcome.path = "f";
    outcome.result = Result::not_encrypted;
    EXPECT_EQ(full.add(outcome), platform::c_error(ENOSPC));
    EXPECT_EQ(full.close(), platform::c_error(ENOSPC));
}

} // namespace
