#include "format/encrypted_file.hpp"

#include <algorithm>
#include <cassert>

bool is_encrypted(std::span<const std::uint8_t> head)
{
    return head.size() >= MARKER_LENGTH &&
           std::equal(MARKER, MARKER + MARKER_LENGTH, head.begin(),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// Where the loader can pick a function by the processor (ELF ifunc), build the
// subtraction twice: with AVX2 it takes half the time of the SSE2 baseline.
// ThreadSanitizer is not yet running when the loader calls the resolver, and
// its instrumented resolver crashes: that build has the baseline alone.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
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

void decipher_block(std::span<std::uint8_t> block, std::size_t count)
{
    assert(block.size() % CHUNK_SIZE == 0 && count <= block.size());
    for (std::size_t start = 0; start < count; start += CHUNK_SIZE)
        decipher_chunk(block.subspan(start).first<CHUNK_SIZE>());
}
