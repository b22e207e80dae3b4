/*
 * Builds the exact text that the tool is expected to print and compares output that contains
 * system error messages. The builders write plain \n and pass it through console() once, so their
 * results already have the platform's line ends. Longer messages are made by joining such finished
 * pieces. with_reasons takes text in that final form and handles its {reason} parts differently on
 * each platform.
 */
#include "messages.hpp"

std::string console(const std::string& text)
{
#ifdef _WIN32
    // "a\nb" becomes "a\r\nb". A \r already present is kept, so converting a text twice would give
    // \r\r\n.
    std::string converted;
    for (char c : text) {
        if (c == '\n')
            converted += '\r';
        converted += c;
    }
    return converted;
#else
    return text;
#endif
}

std::string banner(const std::string& program)
{
    // The version is the project's, from the build; the title is underlined
    // with as many hyphens as it has characters.
    const std::string title = "Kestrelfix " KESTRELFIX_VERSION;
    return console("\n" + title + "\n" + std::string(title.size(), '-') +
                   "\n"
                   "Decrypts files encrypted by the trojan Dusklock.\n"
                   "\n"
                   "Usage: " +
                   program +
                   " <file>\n"
                   "  <file>\tfile to decrypt\n");
}

std::string encrypted_lines(const std::string& path)
{
    return console("\n** File <" + path + "> encrypted, proceeding to decrypt\n" + "** Copying encrypted file <" +
                   path + "> to <" + path + ".bak>\n");
}

std::string finished_run(const std::string& path)
{
    // encrypted_lines() is converted already, so only the new lines go through console().
    return encrypted_lines(path) +
           console("** Decrypting file <" + path + ">\n" + "** Finished decrypting file <" + path + ">\n");
}

std::string error_line(const std::string& what, const std::string& path)
{
    return console("** Error " + what + " file <" + path + ">\n");
}

std::string shown(const std::string& root, const std::string& below)
{
#ifdef _WIN32
    // The separator the user used in root, a backslash where there is none.
    const std::size_t last = root.find_last_of("/\\");
    // With below "a/b", root "D:/x" gives "D:/x/a/b", while root "x" gives "x\a\b".
    const char separator = last == std::string::npos ? '\\' : root[last];
    std::string joined = root + separator + below;
    // Starting at root.size() leaves root as the user typed it, even with mixed separators.
    for (std::size_t i = root.size(); i < joined.size(); ++i)
        if (joined[i] == '/')
            joined[i] = separator;
    return joined;
#else
    return root + "/" + below;
#endif
}

::testing::AssertionResult with_reasons(const std::string& actual, const std::string& expected)
{
#ifdef _WIN32
    // Each {reason} stands for the system's own words, whatever they are.
    std::size_t at = 0;
    // at is the position in actual, from the one in expected; both move past a literal piece and
    // then past a reason.
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = expected.find('{', from);
        // The literal text up to the next brace, or the rest of expected where none is left.
        const std::string literal = expected.substr(from, open == std::string::npos ? open : open - from);
        if (actual.compare(at, literal.size(), literal) != 0)
            break;
        at += literal.size();
        // After the last literal nothing may remain in actual, so extra output fails the match.
        if (open == std::string::npos) {
            if (at == actual.size())
                return ::testing::AssertionSuccess();
            break;
        }
        // A reason must have at least one character and runs to the end of its line. A {reason}
        // therefore has to be the last thing on its line in expected: in "x: {reason}\r\n" the
        // next literal is "\r\n".
        const std::size_t line_end = actual.find_first_of("\r\n", at);
        if (line_end == std::string::npos || line_end == at)
            break;
        at = line_end;
        from = expected.find('}', open) + 1;
    }
    return ::testing::AssertionFailure() << "\n  actual: " << ::testing::PrintToString(actual)
                                         << "\nexpected: " << ::testing::PrintToString(expected);
#else
    // Here the words between the braces count, so dropping the braces leaves the exact text to
    // compare.
    std::string plain;
    for (char c : expected)
        if (c != '{' && c != '}')
            plain += c;
    if (actual == plain)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\n  actual: " << ::testing::PrintToString(actual)
                                         << "\nexpected: " << ::testing::PrintToString(plain);
#endif
}
