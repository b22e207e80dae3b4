// The tool with every read and write of its files cut short to odd counts
// (the short_io library preloaded): however the system splits the payload,
// the keystream restarts at every 4096 bytes of it and nothing is lost, so
// the restored file is the same.
#include <gtest/gtest.h>

#include <fstream>

#include "support/cipher.hpp"
#include "support/files.hpp"
#include "support/messages.hpp"
#include "support/process.hpp"
#include "tool/job/context.hpp"

namespace {

TEST(ShortIo, OddCountsRestoreTheSameBytes)
{
    constexpr std::size_t chunk = 4096;
    constexpr std::size_t block = RestoreContext::BLOCK_SIZE;
    const std::size_t payloads[] = {0,
                                    1,
                                    63,
                                    chunk - 1,
                                    chunk,
                                    chunk + 1,
                                    block - 1,
                                    block,
                                    block + 1,
                                    block + chunk + 1,
                                    3 * block + 2 * chunk + 5};
    const char* modes[] = {"read", "write", "both"};
    for (const char* mode : modes) {
        for (const std::size_t payload : payloads) {
            SCOPED_TRACE(std::string(mode) + " cut short, payload of " + std::to_string(payload) + " bytes");
            ScratchDir dir;
            const Bytes plain = random_bytes(payload, static_cast<std::uint32_t>(payload) + 7);
            const Bytes encrypted = write_encrypted(dir / "f", plain);
            RunOptions options;
            options.cwd = dir.path();
            options.environment = {"LD_PRELOAD=" KESTRELFIX_SHORT_IO,
#ifdef KESTRELFIX_SANITIZED
                                   "ASAN_OPTIONS=verify_asan_link_order=0", // the preloaded library comes first
#endif
                                   std::string("KESTRELFIX_TEST_SHORT_IO=") + mode,
                                   "KESTRELFIX_TEST_SHORT_IO_LOG=" + (dir / "cuts").string()};
            const RunResult r = run_kestrelfix({"f"}, options);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, finished_run("f"));
            EXPECT_EQ(r.err, "");
            const Bytes restored = read_file(dir / "f");
            EXPECT_EQ(restored, decipher(encrypted)) << "differs from the per-byte decipher";
            EXPECT_EQ(restored, plain);
            EXPECT_EQ(read_file(dir / "f.bak"), encrypted);

            // The calls were cut indeed: the first read of the file (for the
            // marker) and the first write each get one byte.
            unsigned reads_cut = 0;
            unsigned writes_cut = 0;
            std::ifstream log(dir / "cuts");
            ASSERT_TRUE(log >> reads_cut >> writes_cut) << "the short_io library was not loaded";
            const std::string m = mode;
            EXPECT_EQ(reads_cut > 0, m != "write");
            EXPECT_EQ(writes_cut > 0, m != "read" && payload > 1);
        }
    }
}

} // namespace
