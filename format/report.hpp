// Failure lines: every failure of the tool is one line on standard error,
// after which the process ends with status 1.
#ifndef KESTRELFIX_FORMAT_REPORT_HPP
#define KESTRELFIX_FORMAT_REPORT_HPP

// Prints message, a format with one "%s", with path as its argument on
// standard error and ends the process with status 1.  Standard output is
// flushed first, so that both streams keep their order in one log.
[[noreturn]] void fail(const char* message, const char* path);

#endif
