// The baseline for the whole restore: the chunk loop built literally, with
// the C library's default stream buffers and the keystream stepped per byte.
// Usage: literal_restore ENCRYPTED RESTORED
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    if (argc < 3)
        return EXIT_FAILURE;
    std::FILE* in = std::fopen(argv[1], "rb");
    std::FILE* out = std::fopen(argv[2], "wb");
    if (in == nullptr || out == nullptr || std::fseek(in, 21, SEEK_SET) != 0)
        return EXIT_FAILURE;
    std::uint8_t chunk[4096];
    while (std::feof(in) == 0) {
        const std::size_t count = std::fread(chunk, 1, sizeof chunk, in);
        if (std::ferror(in) != 0)
            return EXIT_FAILURE;
        std::uint8_t k = 58;
        for (std::uint8_t& byte : chunk) {
            byte = static_cast<std::uint8_t>(byte - k);
            k = static_cast<std::uint8_t>(37 * k + 92);
        }
        if (std::fwrite(chunk, 1, count, out) != count)
            return EXIT_FAILURE;
    }
    std::fclose(in);
    return std::fclose(out) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
