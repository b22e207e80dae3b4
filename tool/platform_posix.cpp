#include "tool/platform.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

char* executable_path()
{
    // readlink does not say whether the path was cut short: grow the buffer
    // until the answer leaves room to spare.
    for (std::size_t size = 256; size <= 1 << 20; size *= 2) {
        char* path = static_cast<char*>(std::malloc(size));
        if (path == nullptr)
            return nullptr;
        const ssize_t length = readlink("/proc/self/exe", path, size);
        if (length < 0) {
            std::free(path);
            return nullptr;
        }
        if (static_cast<std::size_t>(length) < size) {
            path[length] = '\0';
            return path;
        }
        std::free(path);
    }
    return nullptr;
}

bool rename_no_replace(const char* from, const char* to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;

    // A filesystem that does not know the flag.  link() fails with EEXIST when
    // the name is taken, and unlink() then takes away the old name.
    if (link(from, to) != 0)
        return false;
    if (unlink(from) != 0) {
        const int error = errno;
        unlink(to);
        errno = error;
        return false;
    }
    return true;
}
