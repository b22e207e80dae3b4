// The encrypted-file format: keystream, decipher, recognition.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "format/encrypted_file.hpp"
#include "support/cipher.hpp"

namespace {

using Chunk = std::array<std::uint8_t, CHUNK_SIZE>;

// Checks the file format from its parts upward: the keystream table against its recurrence,
// deciphering of one chunk, deciphering of a multi-chunk block, and recognition of the marker. The
// larger tests encipher seeded random bytes with the support helper, skip the marker in front of
// the payload, and expect the plain bytes back.
TEST(Keystream, MatchesTheRecurrenceOverAWholeChunk)
{
    std::uint8_t k = 58;
    for (std::size_t i = 0; i < CHUNK_SIZE; ++i) {
        ASSERT_EQ(KEYSTREAM[i % KEYSTREAM_PERIOD], k) << "at position " << i;
        // The product is computed as int and the cast keeps it modulo 256: 37 * 58 + 92 = 2238,
        // which becomes 190.
        k = static_cast<std::uint8_t>(37 * k + 92);
    }
}

// The recurrence keeps the remainder modulo 4, since 37 leaves 1 and 92 leaves 0; starting from 58
// it can reach only the 64 values that leave 2.
TEST(Keystream, HoldsEachValueWithRemainderTwoModFourOnce)
{
    std::array<int, 256> seen{};
    for (std::uint8_t k : KEYSTREAM)
        ++seen[k];
    // An int counter is needed, as an 8-bit one would wrap before 256 and never end the loop.
    for (int value = 0; value < 256; ++value)
        EXPECT_EQ(seen[static_cast<std::size_t>(value)], value % 4 == 2 ? 1 : 0) << "value " << value;
}

TEST(DecipherChunk, KnownVectors)
{
    struct Case {
        std::size_t offset;
        std::uint8_t stored;
        std::uint8_t plain;
    };
    // Plain is stored minus key, modulo 256. At offset 1 the key is 190, so 0x20 gives 32 - 190 +
    // 256 = 98, 'b'. Offsets 64 to 66 meet the keys of 0 to 2 again.
    const Case cases[] = {
        {0, 0x3a, 0x00},  {0, 0x00, 0xc6},   {0, 0x9b, 'a'},  {1, 0x20, 'b'},   {2, 0x35, 'c'},
        {64, 0x3a, 0x00}, {128, 0x3a, 0x00}, {65, 190, 0x00}, {66, 0x00, 0x2e},
    };
    for (const Case& c : cases) {
        Chunk chunk{};
        chunk[c.offset] = c.stored;
        decipher_chunk(chunk);
        EXPECT_EQ(chunk[c.offset], c.plain) << "offset " << c.offset;
    }
}

TEST(DecipherChunk, InvertsTheCipherAndRestartsEveryCall)
{
    const Bytes plain = random_bytes(2 * CHUNK_SIZE, 7);
    const Bytes encrypted = encipher(plain);
    for (std::size_t start = 0; start < plain.size(); start += CHUNK_SIZE) {
        Chunk chunk;
        std::copy_n(encrypted.begin() + static_cast<std::ptrdiff_t>(MARKER_LENGTH + start), CHUNK_SIZE, chunk.begin());
        decipher_chunk(chunk);
        EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), plain.begin() + static_cast<std::ptrdiff_t>(start)))
            << "chunk at " << start;
    }
}

TEST(DecipherBlock, DeciphersEveryChunkFromTheKeystreamStart)
{
    // Three chunks and a part of a fourth in a block of five chunks.
    const std::size_t length = 3 * CHUNK_SIZE + 100;
    const Bytes plain = random_bytes(length, 11);
    const Bytes encrypted = encipher(plain);
    // The filler makes any write beyond the fourth chunk visible; the rest of that chunk after its
    // 100 payload bytes is left unchecked.
    Bytes block(5 * CHUNK_SIZE, 0xee);
    std::copy(encrypted.begin() + MARKER_LENGTH, encrypted.end(), block.begin());
    decipher_block(block, length);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), block.begin()));
    EXPECT_EQ(Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length)), decipher(encrypted));
    // Nothing is deciphered past the chunk that holds the last byte.
    EXPECT_TRUE(std::all_of(block.begin() + 4 * CHUNK_SIZE, block.end(), [](std::uint8_t b) { return b == 0xee; }));

    Bytes untouched(CHUNK_SIZE, 0x11);
    // A length of zero must leave even the first chunk alone.
    decipher_block(untouched, 0);
    EXPECT_EQ(untouched, Bytes(CHUNK_SIZE, 0x11));
}

TEST(IsEncrypted, RecognisesExactlyTheMarkerAtOffsetZero)
{
    const std::string marker = "Dusklock 000000000032";
    struct Case {
        const char* name;
        // A std::string, because some contents hold a NUL that would end a C string early.
        std::string content;
        bool encrypted;
    };
    // The marker is 21 bytes long. Cases that replace a byte keep that length, so they must fail
    // on content and not on size.
    const Case cases[] = {
        {"empty", "", false},
        {"first 20 marker bytes", marker.substr(0, 20), false},
        {"marker alone", marker, true},
        {"marker then newline", marker + "\n", true},
        {"marker then payload", marker + "payload\x1a\n", true},
        {"lower-case letter", "dusklock 000000000032", false},
        {"upper-case letter", "DUSKLOCK 000000000032", false},
        {"newline after 20 bytes", marker.substr(0, 20) + "\n", false},
        {"newline inside", "Dusk\nlock 00000000003", false},
        {"NUL inside", marker.substr(0, 8) + '\0' + marker.substr(9), false},
        {"NUL after 20 bytes", marker.substr(0, 20) + std::string(1, '\0'), false},
        {"0x1A inside", marker.substr(0, 8) + '\x1a' + marker.substr(9), false},
        {"carriage return for last digit", marker.substr(0, 20) + "\r", false},
        {"marker behind one byte", " " + marker, false},
        {"other digits", "Dusklock 000000000033", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_encrypted(to_bytes(c.content)), c.encrypted) << c.name;
}

} // namespace
