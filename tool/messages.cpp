/*
 * Turns outcomes, counts and errors into the exact wording that the tools print, and returns it as
 * strings; nothing here writes to a stream or keeps state between calls, so the caller decides
 * where a text goes and when. Values are filled in through format_all, with number, bytes and
 * duration turning figures into text first. job_lines gathers the line builders above it into one
 * job's output, split between standard output and standard error. File and folder names go in
 * exactly as given: shown_name, which escapes control characters, is a separate step for the
 * caller. Messages end with their own newline, except the listing and progress texts, which are
 * returned without one.
 */
#include "tool/messages.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <vector>

namespace messages {

namespace {

// snprintf into a string.  A C variadic function, not a template: with the
// format attribute the compiler checks every call's format, always a
// literal, against its arguments (-Wformat=2).
[[gnu::format(printf, 1, 2)]] std::string format_all(const char* format, ...) // NOLINT(cert-dcl50-cpp)
{
    // The text is formatted twice: a first pass into no buffer gives only the length, a second
    // writes into a buffer of just that size. No message is cut short, however long the paths in
    // it are.
    std::va_list arguments;
    va_start(arguments, format);
    // The first vsnprintf uses up the argument list it is given, so the second pass needs a copy,
    // taken before the first one runs. Each of the two lists needs its own va_end.
    std::va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text;
    // vsnprintf returns a negative number when it fails and 0 for an empty text; both leave the
    // result empty. The test also keeps a negative length from being cast to a huge buffer size.
    if (length > 0) {
        // One byte more than the length, because vsnprintf writes a terminating null as well. The
        // assign below takes only length bytes, so that null does not become part of the string.
        std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, again);
        text.assign(buffer.data(), static_cast<std::size_t>(length));
    }
    va_end(again);
    return text;
}

// Callers print 64-bit counts by passing this result to %s, which keeps the PRIu64 macro out of
// their formats.
std::string number(std::uint64_t value)
{
    // The largest 64-bit value has 20 digits, so 24 characters hold it with its terminating null.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    return text;
}

// A byte count in the unit that keeps it short: "812 B", "3.4 MB", "1.2 GB".
std::string bytes(std::uint64_t value)
{
    // Each unit is 1000 times the one before it, not 1024; the loop below divides by the same
    // step, so the two must change together.
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    // Under 1000 the count is exact and is shown without a decimal: 812 gives "812 B", not "812.0
    // B".
    if (value < 1000)
        return number(value) + " B";
    double scaled = static_cast<double>(value);
    std::size_t unit = 0;
    // The limit is 999.95 rather than 1000 because one decimal is printed: from 999.95 on, the
    // figure would round up to "1000.0". So 999949 bytes give "999.9 kB", while 999950 move on one
    // more unit and give "1.0 MB". The second condition stops at the last unit, where the figure
    // may grow past 1000: the largest 64-bit count comes out as "18446.7 PB".
    while (scaled >= 999.95 && unit + 1 < std::size(units)) {
        scaled /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", scaled, units[unit]);
    return text;
}

// A duration as "42 s", "7 min 05 s" or "3 h 02 min".
std::string duration(double seconds)
{
    // Rounded once, before it is split into parts, so that no part can show 60: 59.6 seconds
    // become 60 and print as "1 min 00 s", not "60 s". The result is unsigned, so seconds must not
    // be negative; tree_progress tests that before it calls.
    const auto whole = static_cast<std::uint64_t>(std::llround(seconds));
    char text[48];
    // The smaller part is padded to two digits, and from an hour on the seconds are dropped. 425
    // gives 425 / 60 = 7 and 425 % 60 = 5, "7 min 05 s"; 10920 gives 3 hours and 10920 / 60 % 60 =
    // 182 % 60 = 2, "3 h 02 min".
    if (whole < 60)
        std::snprintf(text, sizeof text, "%" PRIu64 " s", whole);
    else if (whole < 3600)
        std::snprintf(text, sizeof text, "%" PRIu64 " min %02" PRIu64 " s", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%" PRIu64 " h %02" PRIu64 " min", whole / 3600, whole / 60 % 60);
    return text;
}

} // namespace

// The title is built outside format_all because its length is needed for the underline, which
// therefore follows a longer or shorter version text by itself.
std::string usage_banner(const char* program)
{
    // The title, underlined with as many hyphens as it has characters.
    const std::string title = "Kestrelfix " KESTRELFIX_VERSION;
    return title + "\n" + std::string(title.size(), '-') + "\n" +
           format_all("Decrypts files encrypted by the trojan Dusklock.\n"
                      "\n"
                      "Usage: %s <file>\n"
                      "  <file>\tfile to decrypt\n",
                      program);
}

// Both ways of telling a stage end here: the single-file tool calls it as each stage is reached,
// and job_lines calls it afterwards for a job's recorded stages, so the two print the same words.
// backup_name is used only by the stages that name two files.
std::string stage_line(Stage stage, const std::string& path, const std::string& backup_name)
{
    switch (stage) {
    case Stage::encrypted:
        return format_all("** File <%s> encrypted, proceeding to decrypt\n", path.c_str());
    case Stage::copying:
        return format_all("** Copying encrypted file <%s> to <%s>\n", path.c_str(), backup_name.c_str());
    case Stage::from_backup:
        return format_all("** Restoring file <%s> from its backup <%s>\n", path.c_str(), backup_name.c_str());
    case Stage::replacing_partial:
        return format_all("** Resuming the interrupted restore of file <%s> from its backup <%s>\n", path.c_str(),
                          backup_name.c_str());
    case Stage::decrypting:
        return format_all("** Decrypting file <%s>\n", path.c_str());
    case Stage::finished:
        return format_all("** Finished decrypting file <%s>\n", path.c_str());
    }
    // Reached only by a value without a case above, which then adds no line. The switch has no
    // default, so a compiler that warns about unhandled enumerators can point out a new stage left
    // without a text.
    return {};
}

std::string not_encrypted_line(const std::string& path)
{
    return format_all("** File <%s> not encrypted\n", path.c_str());
}

// path is the one the failed step worked on, which need not be the file the job was started for.
// The conflicting and verifying steps build the backup's name by adding the suffix to it, so for
// those two it has to be the restored file's path and not the backup's.
std::string error_line(Step step, const std::string& path)
{
    switch (step) {
    case Step::opening:
        return format_all("** Error opening file <%s>\n", path.c_str());
    case Step::reading:
        return format_all("** Error reading file <%s>\n", path.c_str());
    case Step::allocating:
        return format_all("** Error allocating memory for file <%s>\n", path.c_str());
    case Step::renaming:
        return format_all("** Error renaming file <%s>\n", path.c_str());
    case Step::creating:
        return format_all("** Error creating file <%s>\n", path.c_str());
    case Step::writing:
        return format_all("** Error writing file <%s>\n", path.c_str());
    case Step::conflicting:
        return format_all(
            "** Error resuming file <%s>: it is not what its backup <%s> restores to; decide which to keep\n",
            path.c_str(), (path + BACKUP_SUFFIX).c_str());
    case Step::removing:
        return format_all("** Error removing file <%s>\n", path.c_str());
    case Step::verifying:
        return format_all("** Error verifying file <%s>: it differs from what its backup <%s> restores to\n",
                          path.c_str(), (path + BACKUP_SUFFIX).c_str());
    case Step::no_room:
        // kestrelfix-tree prints tree_no_room instead, with the numbers.
        return format_all("** Not enough free space for file <%s>\n", path.c_str());
    }
    return {};
}

std::string already_restored_line(const std::string& path)
{
    return format_all("** File <%s> already restored from its backup <%s>\n", path.c_str(),
                      (path + BACKUP_SUFFIX).c_str());
}

// path is the unfinished file itself and file the one it was meant to become. Both are strings, so
// swapping them compiles and yields a wrong message.
std::string leftover_line(const std::string& path, const std::string& file, bool planned)
{
    // Either format takes the same two strings in the same order, which is what lets one argument
    // list serve both; a change to one wording has to keep that.
    return format_all(planned ? "** Would remove <%s>: an unfinished restore of <%s> that a stopped run left\n"
                              : "** Removed <%s>: an unfinished restore of <%s> that a stopped run left\n",
                      path.c_str(), file.c_str());
}

// The dry run's counterpart of stage_line: it is chosen by the course the job would take, since no
// stage tells of work that was not done.
std::string planned_line(Course course, const std::string& path)
{
    const std::string backup_name = path + BACKUP_SUFFIX;
    switch (course) {
    case Course::restore:
        return format_all("** Would restore file <%s>\n", path.c_str());
    case Course::from_backup:
        return format_all("** Would restore file <%s> from its backup <%s>\n", path.c_str(), backup_name.c_str());
    case Course::replacing_partial:
        return format_all("** Would resume the interrupted restore of file <%s> from its backup <%s>\n", path.c_str(),
                          backup_name.c_str());
    }
    return {};
}

// Stage lines come first and the result's line after them, in the order in which the single-file
// tool prints them as it goes. Collecting them into one value lets a caller print a job's lines
// together.
Lines job_lines(const Outcome& outcome)
{
    Lines lines;
    const std::string& path = outcome.path;
    const std::string backup_name = path + BACKUP_SUFFIX;
    // Only the first stages_reached entries of stages are read; they are in the order the job went
    // through them. A job that reached none adds nothing here.
    for (int s = 0; s < outcome.stages_reached; ++s)
        lines.out += stage_line(outcome.stages[static_cast<std::size_t>(s)], path, backup_name);
    switch (outcome.result) {
    case Result::restored:
    case Result::resumed:
        // A restore that was really done adds no line of its own, as its stage lines have told it;
        // only a planned one needs a sentence here.
        if (outcome.planned)
            lines.out += planned_line(outcome.course, path);
        break;
    case Result::not_encrypted:
        lines.out += not_encrypted_line(path);
        break;
    case Result::already_restored:
        lines.out += already_restored_line(path);
        break;
    case Result::failed:
        // Stage lines already gathered stay in out, so a job that failed midway fills both
        // members: how far it got on one stream and the error on the other.
        lines.err = error_line(outcome.failed_step, outcome.failed_path);
        break;
    case Result::leftover_removed:
        // Here outcome.path is the leftover's own path, and for_path names the file it was to
        // become.
        lines.out += leftover_line(path, outcome.for_path, outcome.planned);
        break;
    }
    return lines;
}

std::string output_error_line(const char* program, const std::string& reason)
{
    return format_all("%s: error writing standard output: %s\n", program, reason.c_str());
}

// Gives the length in bytes, 1 to 4, of the UTF-8 character that starts at at, or 0 when no
// well-formed one starts there. at must be less than the size of text, because the first byte is
// read without a check.
std::size_t utf8_character_length(const std::string& text, std::size_t at)
{
    // char may be signed, in which case bytes from 0x80 on would be negative and fail every range
    // test below; the cast compares them as 0 to 255.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80; // the bounds of the second byte: no overlong forms, no surrogates, <= U+10FFFF
    unsigned char high = 0xBF;
    // The lead byte settles the length. 0x80 to 0xBF only continue a character, 0xC0 and 0xC1
    // could only begin overlong forms of ASCII, and 0xF5 and above would lie beyond U+10FFFF, so
    // all of these fall through to the 0 at the end of the chain.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte under 0xA0 would encode something that fits in two bytes: E0 9F
        // BF would be U+07FF. After 0xED a second byte over 0x9F would give a surrogate, the first
        // being ED A0 80 for U+D800.
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // The same narrowing for four bytes: F0 8F BF BF would be U+FFFF, which fits in three, and
        // F4 90 80 80 would be U+110000, one past the last code point.
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // A character cut off by the end of the text counts as malformed. This has to come before the
    // tests below, which read up to length - 1 bytes past the lead without looking at the size
    // again.
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    // Only the second byte has bounds that depend on the lead; the third and fourth may be any
    // continuation byte. For a length of 2 the loop does not run.
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

// Makes a name fit to stand within one line: control characters become visible escapes, so a
// newline in a name cannot begin a line of its own. With terminal set, malformed UTF-8 and the C1
// control characters are escaped too; without it, bytes from 0x80 on pass through unchanged.
std::string shown_name(const std::string& name, bool terminal)
{
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(name.size());
    // Two lower-case hex digits, the high half first: the escape character 0x1b comes out as \x1b.
    const auto escape = [&](unsigned char byte) {
        shown += "\\x";
        shown += hex[byte >> 4];
        shown += hex[byte & 15];
    };
    for (std::size_t at = 0; at < name.size();) {
        const auto byte = static_cast<unsigned char>(name[at]);
        if (byte == '\n') {
            shown += "\\n";
        } else if (byte == '\r') {
            shown += "\\r";
        } else if (byte == '\t') {
            shown += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            escape(byte);
        } else if (byte == '\\' && !platform::backslash_separates) {
            // Doubled so that an escape can be told from a name that really holds a backslash: a
            // backslash followed by n is shown as \\n, a newline as \n. Where the backslash
            // separates folders it is left alone, since doubling it would alter every path.
            shown += "\\\\";
        } else if (byte >= 0x80 && terminal) {
            const std::size_t length = utf8_character_length(name, at);
            // U+0080 to U+009F are control characters that a terminal may act on, although they
            // are valid UTF-8, encoded as C2 80 to C2 9F. Testing length first guarantees that the
            // second byte exists before it is read.
            const bool c1 = length == 2 && byte == 0xc2 && static_cast<unsigned char>(name[at + 1]) < 0xa0;
            if (length == 0 || c1) {
                // A C1 character is escaped as its two bytes. A malformed sequence gives up only
                // its first byte, and the next round starts at the byte after it, so a good
                // character that follows is kept: E2 41 is shown as \xe2A.
                for (std::size_t i = 0; i < (c1 ? 2 : 1); ++i)
                    escape(static_cast<unsigned char>(name[at + i]));
                at += c1 ? 2 : 1;
            } else {
                shown.append(name, at, length);
                at += length;
            }
            // at has already moved past the whole character; going on to the increment at the end
            // of the loop would skip a byte.
            continue;
        } else {
            // Takes whatever no branch above claimed: printable ASCII, a backslash where it
            // separates folders, and bytes from 0x80 on when the text is not for a terminal.
            shown += static_cast<char>(byte);
        }
        ++at;
    }
    return shown;
}

// Also the first line of tree_help, so an option added here shows in both; its explanation has to
// be added there by hand.
std::string tree_usage(const char* program)
{
    return format_all(
        "usage: %s [-j N] [-n] [-q] [-x] [--verify] [--report FILE] [--into DEST [--force]] [--] DIR...\n", program);
}

// Joined with + rather than formatted, so a percent sign in this text would print as it stands.
// The limit and the default for -j are passed in, which keeps the help in step with the values the
// caller uses.
std::string tree_help(const char* program, unsigned default_jobs, unsigned max_jobs)
{
    return tree_usage(program) +
           "Restores every file encrypted by the trojan Dusklock under each folder DIR.\n"
           "Names ending in .bak are passed over and links are never followed.\n"
           "\n"
           "A second run finishes what an earlier one left: a backup without its file,\n"
           "or a restore cut short beside its backup, is restored from the backup.\n"
           "\n"
           "  -j, --jobs N           restore N files at once (1 to " +
           number(max_jobs) + ", default: " + number(default_jobs) +
           ")\n"
           "  -n, --dry-run          say what would be done, change nothing\n"
           "  -q, --quiet            print only failures, warnings and the summary\n"
           "  -v, --verbose          print every file's lines (the default)\n"
           "  -x, --one-file-system  enter no folder of another filesystem\n"
           "      --verify           compare files restored earlier with what their backups restore to\n"
           "      --report FILE      write one CSV row per file to FILE\n"
           "      --into DEST        leave DIR as it is: rebuild its tree, restored, in the folder DEST\n"
           "      --force            with --into, go on when DEST seems too small\n"
           "  -h, --help             show this text\n"
           "  -V, --version          show the version and the licence\n"
           "  --                     the arguments after it are folders, even when they begin with -\n"
           "Options may come anywhere before --; short ones may be bundled (-nj4).\n";
}

std::string tree_version(const char* program)
{
    // The version is pasted into the format string itself, so it must be a string literal and hold
    // no percent sign; in usage_banner it stays outside the format.
    return format_all("%s (Kestrelfix) " KESTRELFIX_VERSION "\n"
                      "MIT License: free software, with no warranty; see the LICENSE file.\n",
                      program);
}

std::string tree_unknown_option(const char* program, const std::string& option)
{
    return format_all("%s: unknown option %s\n", program, option.c_str());
}

std::string tree_option_takes_no_value(const char* program, const std::string& option)
{
    return format_all("%s: option %s takes no value\n", program, option.c_str());
}

std::string tree_bad_jobs(const char* program, unsigned max_jobs)
{
    return format_all("%s: -j takes a whole number from 1 to %s\n", program, number(max_jobs).c_str());
}

// Only words the refusal; the decision to refuse the value is the caller's. An empty value gets
// the short form, as there is nothing to quote. For a value of -x the text suggests ./-x, which
// names the same file without looking like an option.
std::string tree_bad_report_name(const char* program, const std::string& value)
{
    if (value.empty())
        return format_all("%s: --report takes a file name\n", program);
    return format_all("%s: --report takes a file name, not %s (write ./%s for a file of that name)\n", program,
                      value.c_str(), value.c_str());
}

std::string tree_folder_missing(const char* program, const std::string& path, const std::string& reason)
{
    return format_all("%s: cannot find folder <%s>: %s\n", program, path.c_str(), reason.c_str());
}

std::string tree_file_given(const char* program, const std::string& path)
{
    return format_all("%s: <%s> is a file: kestrelfix restores one file\n", program, path.c_str());
}

std::string tree_link_given(const char* program, const std::string& path)
{
    return format_all("%s: <%s> is a symbolic link; links are not followed, give the folder itself\n", program,
                      path.c_str());
}

std::string tree_listing_failed(const char* program, const std::string& folder, const std::string& reason)
{
    return format_all("%s: cannot list folder <%s>: %s\n", program, folder.c_str(), reason.c_str());
}

std::string tree_folder_lost(const char* program, const std::string& folder, const std::string& reason,
                             const std::string& file)
{
    return format_all("%s: cannot open folder <%s> again (%s): <%s> not restored\n", program, folder.c_str(),
                      reason.c_str(), file.c_str());
}

std::string tree_folder_replaced(const char* program, const std::string& folder, const std::string& file)
{
    return format_all("%s: folder <%s> was replaced during the run: <%s> not restored\n", program, folder.c_str(),
                      file.c_str());
}

std::string tree_held_by_another_run(const char* program, const std::string& folder)
{
    return format_all("%s: another run holds <%s> (it, a folder in it or one that holds it); nothing was started\n",
                      program, folder.c_str());
}

std::string tree_durability_failed(const char* program, const std::string& folder, const std::string& reason)
{
    return format_all("%s: cannot write the restores on the filesystem of <%s> through to its disk: %s\n", program,
                      folder.c_str(), reason.c_str());
}

std::string tree_press_enter()
{
    return "Press Enter to close this window.\n";
}

std::string tree_interrupted(const char* program)
{
    return format_all("%s: interrupted: no new file is started; interrupt again to stop at once\n", program);
}

std::string tree_out_of_memory(const char* program)
{
    return format_all("%s: out of memory: no new file is started; run again to finish\n", program);
}

std::string tree_fewer_workers(const char* program, unsigned started, unsigned asked, const std::string& reason)
{
    return format_all("%s: only %u of the %u workers could be started (%s): the run goes on with those\n", program,
                      started, asked, reason.c_str());
}

std::string tree_no_workers(const char* program, const std::string& reason)
{
    return format_all("%s: no worker could be started (%s): no file is started\n", program, reason.c_str());
}

std::string tree_lines_lost(const char* program)
{
    return format_all("%s: ** No memory left for the lines of a file: the summary counts it\n", program);
}

// Returns a literal instead of a string, because building one could need the very memory that has
// run out. That is also why the program's name is written into the text and not passed in.
const char* tree_out_of_memory_at_end()
{
    return "kestrelfix-tree: out of memory: the run ended before its summary\n";
}

// Restored, not encrypted and failed appear even when they are 0; the other counts are left out at
// 0 so that a plain run has a short line, such as "12 restored, 3 not encrypted, 0 failed".
std::string tree_summary(const TreeCounts& counts, bool planned, bool verify)
{
    std::string line = format_all("%s %s, %s not encrypted", number(counts.restored).c_str(),
                                  planned ? "would restore" : "restored", number(counts.not_encrypted).c_str());
    if (counts.already_restored > 0)
        line += format_all(", %s already restored", number(counts.already_restored).c_str());
    // Depends on the option and not on the count: a run asked to verify says "0 verified" when it
    // had nothing to compare, which leaving the count out would not tell.
    if (verify)
        line += format_all(", %s verified", number(counts.verified).c_str());
    line += format_all(", %s failed", number(counts.failed).c_str());
    if (counts.not_started > 0)
        line += format_all(", %s not started", number(counts.not_started).c_str());
    if (counts.not_entered > 0)
        line += format_all(", %s not entered", number(counts.not_entered).c_str());
    return line + "\n";
}

std::string tree_not_entered(const char* program, const std::string& folder)
{
    return format_all("%s: <%s> is on another filesystem: not entered\n", program, folder.c_str());
}

std::string tree_system_folder_not_entered(const char* program, const std::string& folder)
{
    return format_all("%s: <%s> is the system's own folder: not entered\n", program, folder.c_str());
}

std::string tree_refused_not_entered(const char* program, const std::string& folder, const std::string& reason)
{
    return format_all("%s: <%s> may not be listed at the root of its filesystem: not entered: %s\n", program,
                      folder.c_str(), reason.c_str());
}

std::string tree_walked_already(const char* program, const std::string& folder, const std::string& first)
{
    return format_all("%s: <%s> is <%s> again (a bind mount): not entered\n", program, folder.c_str(), first.c_str());
}

std::string tree_report_failed(const char* program, const std::string& path, const std::string& reason)
{
    return format_all("%s: error writing report <%s>: %s\n", program, path.c_str(), reason.c_str());
}

// Adds a reason to a line that is already finished, by moving its newline to the end: "** Error
// opening file <a>" with the reason "Permission denied" becomes "** Error opening file <a>:
// Permission denied". The line goes in as an argument and not as the format, so a percent sign in
// a path does no harm.
std::string with_reason(const std::string& line, const std::string& reason)
{
    std::string text = line;
    // Only one newline is taken off, and a line without one is accepted as it is; the test for an
    // empty text has to come first, as back() on an empty string is undefined.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return format_all("%s: %s\n", text.c_str(), reason.c_str());
}

std::string tree_no_room(const char* program, const std::string& path, std::uint64_t needed, std::uint64_t available)
{
    return format_all("%s: not enough free space for <%s>: needs %s bytes, %s free\n", program, path.c_str(),
                      number(needed).c_str(), number(available).c_str());
}

std::string tree_report_refused(const char* program, const std::string& path, platform::OutputRefusal refusal)
{
    // Stays empty for a refusal without a case below, so the message still forms, only without its
    // cause. none shares the words of not_regular.
    const char* what = "";
    switch (refusal) {
    case platform::OutputRefusal::none:
    case platform::OutputRefusal::not_regular:
        what = "is not a regular file";
        break;
    case platform::OutputRefusal::link:
        what = "is a symbolic link";
        break;
    case platform::OutputRefusal::other_links:
        what = "has other hard links";
        break;
    case platform::OutputRefusal::other_owner:
        what = "belongs to another user";
        break;
    }
    return format_all("%s: report <%s> %s; give a new name or a file of your own\n", program, path.c_str(), what);
}

// A null program leaves the prefix out, for a caller that has no room or need for it. No newline
// is added, so the text can be drawn over by the next one.
std::string tree_listing(const char* program, std::uint64_t found)
{
    if (program == nullptr)
        return format_all("listing, %s files found", number(found).c_str());
    return format_all("%s: listing, %s files found", program, number(found).c_str());
}

// parts says which pieces the line may hold, so a caller can drop some to fit a narrow terminal.
// The pieces keep one order: program, files, bytes, rate, time left. Like tree_listing it ends
// without a newline.
std::string tree_progress(const char* program, std::uint64_t files_done, std::uint64_t files_all,
                          std::uint64_t bytes_done, std::uint64_t bytes_all, double rate, double seconds_left,
                          const ProgressParts& parts)
{
    const std::string counts[] = {number(files_done), number(files_all), bytes(bytes_done), bytes(bytes_all)};
    std::string line = parts.program ? format_all("%s: ", program) : std::string();
    // The file count has three widths: "12 of 340 files", "12/340 files" and "12/340". The word is
    // dropped only when no byte count follows, for with one the two pairs of figures would be hard
    // to tell apart.
    if (!parts.short_files)
        line += format_all("%s of %s files", counts[0].c_str(), counts[1].c_str());
    else if (parts.bytes)
        line += format_all("%s/%s files", counts[0].c_str(), counts[1].c_str());
    else
        line += format_all("%s/%s", counts[0].c_str(), counts[1].c_str());
    if (parts.bytes)
        line += format_all(", %s of %s", counts[2].c_str(), counts[3].c_str());
    // A negative rate means that none is known yet, and the piece is left out even when parts asks
    // for it; seconds_left below works the same way. The rate is rounded to a whole number, so 0.4
    // shows as "0 files/s".
    if (parts.rate && rate >= 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", rate);
        line += format_all(", %s files/s", text);
    }
    if (parts.left && seconds_left >= 0)
        line += format_all(", %s left", duration(seconds_left).c_str());
    return line;
}

// source is the encrypted file's own name even when from_backup is set; the backup's name is made
// here by adding the suffix. Passing the backup's path would print the suffix twice.
std::string into_restored(const std::string& source, const std::string& copy, bool from_backup)
{
    if (from_backup)
        return format_all("** Restored file <%s> from its backup <%s> into <%s>\n", source.c_str(),
                          (source + BACKUP_SUFFIX).c_str(), copy.c_str());
    return format_all("** Restored file <%s> into <%s>\n", source.c_str(), copy.c_str());
}

// link changes the wording alone: both formats take source and then copy.
std::string into_copied(const std::string& source, const std::string& copy, bool link)
{
    return format_all(link ? "** Copied link <%s> to <%s>\n" : "** Copied file <%s> to <%s>\n", source.c_str(),
                      copy.c_str());
}

std::string into_already_there(const std::string& copy)
{
    return format_all("** File <%s> already there\n", copy.c_str());
}

// Called for entries that have no copy in the new tree. A symbolic link is among them only for a
// process that may not create one, as its text says.
std::string into_not_copied(const std::string& source, platform::FileType what)
{
    const char* kind = "neither file, folder nor link";
    switch (what) {
    case platform::FileType::fifo:
        kind = "a FIFO";
        break;
    case platform::FileType::device:
        kind = "a device";
        break;
    case platform::FileType::socket:
        kind = "a socket";
        break;
    case platform::FileType::junction:
        kind = "a junction";
        break;
    case platform::FileType::reparse_point:
        kind = "a reparse point that is no symbolic link";
        break;
    case platform::FileType::link:
        kind = "a symbolic link, which this process may not make";
        break;
    // Types without a case keep the general wording set at the top, so a type added later still
    // gets a sentence.
    default:
        break;
    }
    return format_all("** Not copied <%s>: %s\n", source.c_str(), kind);
}

std::string into_leftover_not_copied(const std::string& source, const std::string& file)
{
    return format_all("** Not copied <%s>: an unfinished restore of <%s> that a stopped run left\n", source.c_str(),
                      file.c_str());
}

std::string into_own_file_not_copied(const std::string& source)
{
    return format_all("** Not copied <%s>: this run's own report or log\n", source.c_str());
}

std::string into_planned_restore(const std::string& source, const std::string& copy, bool from_backup)
{
    if (from_backup)
        return format_all("** Would restore file <%s> from its backup <%s> into <%s>\n", source.c_str(),
                          (source + BACKUP_SUFFIX).c_str(), copy.c_str());
    return format_all("** Would restore file <%s> into <%s>\n", source.c_str(), copy.c_str());
}

std::string into_planned_copy(const std::string& source, const std::string& copy, bool link)
{
    return format_all(link ? "** Would copy link <%s> to <%s>\n" : "** Would copy file <%s> to <%s>\n", source.c_str(),
                      copy.c_str());
}

// The copy comes before its source here and in into_differs, the other way round from
// into_restored and into_copied. Both are strings, so the compiler does not notice a swap.
std::string into_taken(const std::string& copy, const std::string& source)
{
    return format_all("** Error finishing file <%s>: it is not the beginning of what <%s> gives; move it away and "
                      "run again\n",
                      copy.c_str(), source.c_str());
}

std::string into_differs(const std::string& copy, const std::string& source)
{
    return format_all("** Error verifying file <%s>: it differs from what <%s> gives\n", copy.c_str(), source.c_str());
}

std::string into_folder_failed(const char* program, const std::string& folder, const std::string& reason,
                               const std::string& source)
{
    return format_all("%s: cannot make folder <%s> (%s): <%s> not copied\n", program, folder.c_str(), reason.c_str(),
                      source.c_str());
}

std::string into_mark_in_source(const char* program, const std::string& source)
{
    return format_all("%s: <%s> not copied: its name marks the folder that --into fills\n", program, source.c_str());
}

std::string into_folder_metadata_failed(const char* program, const std::string& folder, const std::string& reason)
{
    return format_all("%s: cannot give folder <%s> its permissions and times: %s\n", program, folder.c_str(),
                      reason.c_str());
}

std::string into_one_folder(const char* program)
{
    return format_all("%s: --into takes one folder DIR\n", program);
}

std::string into_force_alone(const char* program)
{
    return format_all("%s: --force goes with --into DEST\n", program);
}

std::string into_cannot_make(const char* program, const std::string& dest, const std::string& reason)
{
    return format_all("%s: cannot make folder <%s>: %s\n", program, dest.c_str(), reason.c_str());
}

std::string into_not_empty(const char* program, const std::string& dest)
{
    return format_all("%s: <%s> is neither empty nor an earlier --into run's copy\n", program, dest.c_str());
}

std::string into_not_a_folder(const char* program, const std::string& dest)
{
    return format_all("%s: <%s> is not a folder\n", program, dest.c_str());
}

std::string into_inside(const char* program, const std::string& inner, const std::string& outer)
{
    return format_all("%s: <%s> is inside <%s>: give a DEST outside DIR, and DIR outside DEST\n", program,
                      inner.c_str(), outer.c_str());
}

std::string into_cannot_tell(const char* program, const std::string& dest, const std::string& reason)
{
    return format_all("%s: cannot tell where <%s> is: %s\n", program, dest.c_str(), reason.c_str());
}

std::string into_report_inside(const char* program, const std::string& report, const std::string& source)
{
    return format_all("%s: report <%s> is inside <%s>, which --into only reads; give a report outside it\n", program,
                      report.c_str(), source.c_str());
}

// Gives each figure twice, since rounding can hide the shortfall: with 1000400000 bytes needed and
// 1000000000 free, both round to "1.0 GB" and only the exact counts show the difference. The
// message names the free space first, while the parameters begin with the needed space.
std::string into_no_room(const char* program, const std::string& dest, std::uint64_t needed, std::uint64_t free)
{
    return format_all("%s: <%s> has %s free, the copy needs %s (%s bytes, %s free); --force goes on anyway\n", program,
                      dest.c_str(), bytes(free).c_str(), bytes(needed).c_str(), number(needed).c_str(),
                      number(free).c_str());
}

// planned changes only the words for restored and copied. Already there, not copied and failed are
// shown even at 0, while not started and not entered appear only when there is something to tell.
std::string into_summary(const TreeCounts& counts, bool planned)
{
    std::string line = format_all(planned ? "%s would restore, %s would copy" : "%s restored, %s copied",
                                  number(counts.restored).c_str(), number(counts.copied).c_str());
    line += format_all(", %s already there, %s not copied, %s failed", number(counts.already_there).c_str(),
                       number(counts.not_copied).c_str(), number(counts.failed).c_str());
    if (counts.not_started > 0)
        line += format_all(", %s not started", number(counts.not_started).c_str());
    if (counts.not_entered > 0)
        line += format_all(", %s not entered", number(counts.not_entered).c_str());
    return line + "\n";
}

} // namespace messages
