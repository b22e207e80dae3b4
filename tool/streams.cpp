/*
 * Writes text to C streams and, at the close, turns a lost write into an error.
 */
#include "tool/streams.hpp"

#include <cerrno>

void print(std::FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
}

platform::Error close_stream(std::FILE* stream)
{
    // Read before fclose, after which the stream can no longer be asked.
    const bool failed_before = std::ferror(stream) != 0;
    errno = 0;
    const bool failed_now = std::fclose(stream) != 0;
    if (!failed_before && !failed_now)
        return {};
    return platform::c_error(errno != 0 ? errno : EIO);
}
