// The floor for the whole restore: the payload copied behind the marker with
// plain read(2) and write(2) through one block of the restore's own size, and
// nothing else done to it.  A restore cannot cost less than this.
// Usage: copy_floor ENCRYPTED COPY [BLOCK_KIB]
//        copy_floor --block-size   prints the restore's block size in bytes
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "format/encrypted_file.hpp"
#include "tool/job/context.hpp"

int main(int argc, char* argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--block-size") == 0) {
        std::printf("%zu\n", RestoreContext::BLOCK_SIZE);
        return EXIT_SUCCESS;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: copy_floor ENCRYPTED COPY [BLOCK_KIB]\n");
        return EXIT_FAILURE;
    }
    const std::size_t block_size =
        argc > 3 ? static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10)) * 1024 : RestoreContext::BLOCK_SIZE;
    if (block_size == 0)
        return EXIT_FAILURE;
    const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || lseek(in, MARKER_LENGTH, SEEK_SET) != static_cast<off_t>(MARKER_LENGTH)) {
        std::perror("copy_floor");
        return EXIT_FAILURE;
    }
    const auto block = std::make_unique_for_overwrite<unsigned char[]>(block_size);
    for (;;) {
        const ssize_t got = read(in, block.get(), block_size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            std::perror("copy_floor: read");
            return EXIT_FAILURE;
        }
        if (got == 0)
            break;
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = write(out, block.get() + put, static_cast<std::size_t>(got - put));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                std::perror("copy_floor: write");
                return EXIT_FAILURE;
            }
            put += n;
        }
    }
    close(in);
    return close(out) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
