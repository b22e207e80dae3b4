// Names as kestrelfix-tree shows them: one entry is always one block, and no
// name acts on a terminal.
#include <gtest/gtest.h>

#include "tool/messages.hpp"

namespace {

TEST(ShownName, ControlsAndBackslashesAreEscapedAndOnATerminalStrayBytesToo)
{
    const bool backslash_kept = platform::backslash_separates;
    const struct {
        const char* name;
        const char* shown;       // to a log
        const char* on_terminal; // to a terminal
    } cases[] = {
        {"plain name.txt", "plain name.txt", "plain name.txt"},
        {"x\n** Finished decrypting file <important.docx>", "x\\n** Finished decrypting file <important.docx>",
         "x\\n** Finished decrypting file <important.docx>"},
        {"a\rb\tc", "a\\rb\\tc", "a\\rb\\tc"},
        {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {"del\x7f and \x01", "del\\x7f and \\x01", "del\\x7f and \\x01"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"stray \xff and cut \xe2\x82", "stray \xff and cut \xe2\x82", "stray \\xff and cut \\xe2\\x82"},
        {"C1 \xc2\x9b"
         "2J",
         "C1 \xc2\x9b"
         "2J",
         "C1 \\xc2\\x9b2J"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messages::shown_name(c.name, false), c.shown);
        EXPECT_EQ(messages::shown_name(c.name, true), c.on_terminal);
    }
    // A backslash of a name is doubled, so that no name looks like an escape;
    // on Windows it separates folders and stays as it is.
    EXPECT_EQ(messages::shown_name("a\\x1b", false), backslash_kept ? "a\\x1b" : "a\\\\x1b");
}

} // namespace
