// Preloaded into the tool by the tests: reads and writes of the files the
// tool opens come back short, as they may from a pipe-like or FUSE filesystem
// or after a signal.  Every read, pread, write and pwrite on a descriptor from
// 3 on (the standard streams are left alone) is cut to at most an odd count
// from 1 to 4097 bytes, the n-th read (or write) to 1 + 2 * (n * 1031 mod
// 2049): the same counts in every run, the first read and the first write
// cut to one byte.
//
// KESTRELFIX_TEST_SHORT_IO names what is cut: "read", "write" or "both".  At
// exit the number of calls that were cut, reads then writes, is written as
// "READS WRITES\n" to the file KESTRELFIX_TEST_SHORT_IO_LOG names, so that a
// test knows the short calls really happened.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using Read = ssize_t (*)(int, void*, std::size_t);
using Write = ssize_t (*)(int, const void*, std::size_t);
using ReadAt = ssize_t (*)(int, void*, std::size_t, off_t);
using WriteAt = ssize_t (*)(int, const void*, std::size_t, off_t);
using ReadAt64 = ssize_t (*)(int, void*, std::size_t, off64_t);
using WriteAt64 = ssize_t (*)(int, const void*, std::size_t, off64_t);

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool cuts(const char* what)
{
    const char* mode = std::getenv("KESTRELFIX_TEST_SHORT_IO");
    return mode != nullptr && (std::strcmp(mode, what) == 0 || std::strcmp(mode, "both") == 0);
}

// The calls of one kind so far, and how many of them were cut.
struct Kind {
    std::atomic<unsigned> calls{0};
    std::atomic<unsigned> cut{0};
};
Kind reads;
Kind writes;

// The count a call asking for wanted bytes is given.
std::size_t allowed(int fd, std::size_t wanted, bool cut_this_kind, Kind& kind)
{
    if (fd <= STDERR_FILENO || !cut_this_kind || wanted == 0)
        return wanted;
    const unsigned n = kind.calls.fetch_add(1, std::memory_order_relaxed);
    const std::size_t count = 1 + 2 * ((std::size_t{n} * 1031) % 2049);
    if (count >= wanted)
        return wanted;
    kind.cut.fetch_add(1, std::memory_order_relaxed);
    return count;
}

bool cut_reads()
{
    static const bool cut = cuts("read");
    return cut;
}

bool cut_writes()
{
    static const bool cut = cuts("write");
    return cut;
}

__attribute__((destructor)) void write_log()
{
    const char* path = std::getenv("KESTRELFIX_TEST_SHORT_IO_LOG");
    if (path == nullptr)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%u %u\n", reads.cut.load(), writes.cut.load());
    static const Write real_write = next<Write>("write");
    if (length > 0) [[maybe_unused]]
        const ssize_t ignored = real_write(fd, line, static_cast<std::size_t>(length));
    close(fd);
}

} // namespace

// The C library declares these with reserved parameter names, which are not
// repeated here.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t read(int fd, void* into, std::size_t count)
{
    static const Read real = next<Read>("read");
    return real(fd, into, allowed(fd, count, cut_reads(), reads));
}

extern "C" ssize_t pread(int fd, void* into, std::size_t count, off_t offset)
{
    static const ReadAt real = next<ReadAt>("pread");
    return real(fd, into, allowed(fd, count, cut_reads(), reads), offset);
}

extern "C" ssize_t pread64(int fd, void* into, std::size_t count, off64_t offset)
{
    static const ReadAt64 real = next<ReadAt64>("pread64");
    return real(fd, into, allowed(fd, count, cut_reads(), reads), offset);
}

extern "C" ssize_t write(int fd, const void* bytes, std::size_t count)
{
    static const Write real = next<Write>("write");
    return real(fd, bytes, allowed(fd, count, cut_writes(), writes));
}

extern "C" ssize_t pwrite(int fd, const void* bytes, std::size_t count, off_t offset)
{
    static const WriteAt real = next<WriteAt>("pwrite");
    return real(fd, bytes, allowed(fd, count, cut_writes(), writes), offset);
}

extern "C" ssize_t pwrite64(int fd, const void* bytes, std::size_t count, off64_t offset)
{
    static const WriteAt64 real = next<WriteAt64>("pwrite64");
    return real(fd, bytes, allowed(fd, count, cut_writes(), writes), offset);
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
