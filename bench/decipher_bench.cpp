// decipher_chunk against the plain per-byte recurrence, in bytes per second,
// and decipher_block over one block of the restore's size: the cost of the
// restore's own pass over the payload, with the block in the cache as it is
// right after the read.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "format/encrypted_file.hpp"
#include "tool/job/context.hpp"

namespace {

// The keystream stepped byte by byte, as the recurrence is written down.
void decipher_by_recurrence(std::span<std::uint8_t, CHUNK_SIZE> chunk)
{
    std::uint8_t k = KEYSTREAM_START;
    for (std::size_t i = 0; i < CHUNK_SIZE; ++i) {
        chunk[i] = static_cast<std::uint8_t>(chunk[i] - k);
        k = static_cast<std::uint8_t>(KEYSTREAM_MULTIPLIER * k + KEYSTREAM_INCREMENT);
    }
}

template <void (*Decipher)(std::span<std::uint8_t, CHUNK_SIZE>)>
void run(benchmark::State& state)
{
    std::array<std::uint8_t, CHUNK_SIZE> chunk{};
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<std::uint8_t>(i * 7);
    for (auto _ : state) {
        Decipher(chunk);
        benchmark::DoNotOptimize(chunk.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(CHUNK_SIZE));
}

void BM_decipher_chunk(benchmark::State& state)
{
    run<decipher_chunk>(state);
}

void BM_recurrence(benchmark::State& state)
{
    run<decipher_by_recurrence>(state);
}

void BM_decipher_block(benchmark::State& state)
{
    std::vector<std::uint8_t> block(RestoreContext::BLOCK_SIZE);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 7);
    for ([[maybe_unused]] auto _ : state) {
        decipher_block(block, block.size());
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}

} // namespace

BENCHMARK(BM_decipher_chunk);
BENCHMARK(BM_recurrence);
BENCHMARK(BM_decipher_block);
BENCHMARK_MAIN();
