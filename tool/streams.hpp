// C streams as the tools use them for their lines and their report.
#ifndef KESTRELFIX_TOOL_STREAMS_HPP
#define KESTRELFIX_TOOL_STREAMS_HPP

#include <cstdio>
#include <string>

#include "tool/platform/platform.hpp"

// Writes text to stream as it is, a path in it included.
void print(std::FILE* stream, const std::string& text);

// Closes stream and tells whether everything written to it got out: no
// error, or the C library's errno for the first failure that its error flag
// or the close reports (EIO where errno says nothing).  Some filesystems and pipes
// report a lost write only here.
platform::Error close_stream(std::FILE* stream);

#endif
