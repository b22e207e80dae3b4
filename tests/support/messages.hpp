// The tool's messages as the tests expect them on the console.
#ifndef KESTRELFIX_TESTS_MESSAGES_HPP
#define KESTRELFIX_TESTS_MESSAGES_HPP

#include <string>

#include <gtest/gtest.h>

// text with its line ends as a console program writes them on this platform.
std::string console(const std::string& text);

// The leading empty line and the usage banner.
std::string banner(const std::string& program);

// The leading empty line and the two lines printed before the rename.
std::string encrypted_lines(const std::string& path);

// Everything a finished restore prints.
std::string finished_run(const std::string& path);

// A path under a folder named on kestrelfix-tree's command line as it shows
// it: root, then the names below it (written with /) joined by the system's
// separator.
std::string shown(const std::string& root, const std::string& below);

// "** Error <what> file <path>\n"
std::string error_line(const std::string& what, const std::string& path);

// Whether actual is expected, where each "{reason}" in expected is the
// system's reason for an error: on Linux exactly those words, on Windows any
// words of one line (they are the system's, in its language).  The braces
// are no part of the text.  expected has its line ends as actual has them.
::testing::AssertionResult with_reasons(const std::string& actual, const std::string& expected);

#endif
