// decipher_chunk against the plain per-byte recurrence, in bytes per second.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "format/encrypted_file.hpp"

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
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK_SIZE));
}

void BM_decipher_chunk(benchmark::State& state)
{
    run<decipher_chunk>(state);
}

void BM_recurrence(benchmark::State& state)
{
    run<decipher_by_recurrence>(state);
}

} // namespace

BENCHMARK(BM_decipher_chunk);
BENCHMARK(BM_recurrence);
BENCHMARK_MAIN();
