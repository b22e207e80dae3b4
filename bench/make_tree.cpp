// Makes a folder tree of encrypted and plain files for the whole-folder
// benchmark, 100 files to a folder, two levels deep.
//
//   make_tree DIR small ENCRYPTED PLAIN   files of 2 KB each
//   make_tree DIR mix FILES               most of 1 to 64 KB (log-uniform),
//                                         one in a thousand of 1 to 10 MB;
//                                         one in ten plain
//
// The payload is pseudo-random bytes behind the marker: what it deciphers
// to does not matter for the time a restore takes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr char MARKER[] = "Dusklock 000000000032";

// The same trees on every run, so that runs compare.
std::mt19937_64 generator(20261222); // NOLINT(cert-msc32-c,cert-msc51-cpp)

void write(const fs::path& path, bool encrypted, std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t word = generator();
        std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
    }
    if (encrypted && size >= sizeof MARKER - 1)
        std::memcpy(bytes.data(), MARKER, sizeof MARKER - 1);
    else if (!bytes.empty())
        bytes[0] = 'p'; // never the marker
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, size, file) != size || std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::exit(EXIT_FAILURE);
    }
}

fs::path place(const fs::path& root, std::size_t index)
{
    const fs::path folder = root / std::to_string(index / 10000) / std::to_string(index / 100 % 100);
    fs::create_directories(folder);
    return folder / ("file" + std::to_string(index));
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string mode = argc > 2 ? argv[2] : "";
    if (mode == "small" && argc == 5) {
        const std::size_t encrypted = std::strtoul(argv[3], nullptr, 10);
        const std::size_t plain = std::strtoul(argv[4], nullptr, 10);
        for (std::size_t i = 0; i < encrypted + plain; ++i)
            write(place(argv[1], i), i < encrypted, 2048);
        return EXIT_SUCCESS;
    }
    if (mode == "mix" && argc == 4) {
        const std::size_t files = std::strtoul(argv[3], nullptr, 10);
        std::uniform_real_distribution<double> unit(0, 1);
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < files; ++i) {
            const bool large = i % 1000 == 500;
            const double low = large ? 1 << 20 : 1 << 10;
            const double high = large ? 10 << 20 : 64 << 10;
            const auto size = static_cast<std::size_t>(low * std::pow(high / low, unit(generator)));
            write(place(argv[1], i), i % 10 != 9, size);
            total += size;
        }
        std::printf("%zu files, %.0f MB\n", files, static_cast<double>(total) / 1e6);
        return EXIT_SUCCESS;
    }
    std::fprintf(stderr, "usage: make_tree DIR small ENCRYPTED PLAIN | make_tree DIR mix FILES\n");
    return 2;
}
