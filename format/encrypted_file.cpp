#include "format/encrypted_file.hpp"

#include <cstdio>
#include <cstring>

#include "format/report.hpp"

bool is_encrypted(const char* path)
{
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        fail("** Error opening file <%s>\n", path);

    // The marker holds neither a newline nor a NUL, so "the first line, at most
    // 21 bytes, equals the marker" is the same as "bytes 0 to 20 are the marker".
    char head[MARKER_LENGTH];
    const std::size_t count = std::fread(head, 1, sizeof head, file);
    if (count < sizeof head && std::ferror(file) != 0)
        fail("** Error reading file <%s>\n", path);
    std::fclose(file);

    return count == MARKER_LENGTH && std::memcmp(head, MARKER, MARKER_LENGTH) == 0;
}

// Where the loader can pick a function by the processor (ELF ifunc), build the
// subtraction twice: with AVX2 it takes half the time of the SSE2 baseline.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__)
#define DECIPHER_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define DECIPHER_CLONES
#endif

DECIPHER_CLONES void decipher_chunk(std::span<std::uint8_t, CHUNK_SIZE> chunk)
{
    // Chunk-sized runs are whole periods: subtract the table block by block,
    // which the compiler turns into vector code.
    for (std::size_t block = 0; block < CHUNK_SIZE; block += KEYSTREAM_PERIOD)
        for (std::size_t i = 0; i < KEYSTREAM_PERIOD; ++i)
            chunk[block + i] = static_cast<std::uint8_t>(chunk[block + i] - KEYSTREAM[i]);
}
