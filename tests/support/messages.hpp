// The tool's messages as the tests expect them on the console.
#ifndef KESTRELFIX_TESTS_MESSAGES_HPP
#define KESTRELFIX_TESTS_MESSAGES_HPP

#include <string>

// text with its line ends as a console program writes them on this platform.
std::string console(const std::string& text);

std::string banner(const std::string& program);
std::string encrypted_lines(const std::string& path); // lines of steps 2 and 4
std::string finished_run(const std::string& path);    // the leading empty line and all four lines
std::string error_line(const std::string& what, const std::string& path); // "** Error <what> file <path>\n"

#endif
