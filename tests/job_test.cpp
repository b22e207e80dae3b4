// The restoration job called as a library, as the whole-folder tool calls
// it: outcomes, and many jobs at once on threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "tool/job/decrypt_file.hpp"
#include "tool/messages.hpp"
#include "tool/platform/platform.hpp"

namespace {

// Runs decrypt_file on scratch files enciphered by the test support, then checks both the Outcome
// it returns and what is left on disk. The first test takes one context through a success, a plain
// file, a blocked backup name and a missing file, and turns the blocked case into its printed
// lines. The second lets a pool of threads draw file indexes from a shared counter, and compares
// contents only after the threads are joined.
TEST(Job, OutcomesNameTheStepAndThePathOfTheirLine)
{
    ScratchDir dir;
    const Bytes plain = random_bytes(10000, 7);
    write_encrypted(dir / "secret.txt", plain);
    write_file(dir / "plain.txt", to_bytes("just text"));
    write_encrypted(dir / "taken.txt", plain);
    // An occupied .bak name makes the rename step fail for taken.txt, although the file itself is
    // validly encrypted.
    write_file(dir / "taken.txt.bak", to_bytes("in the way"));

    RestoreContext context;
    std::vector<Stage> told;
    context.on_stage = [&](Stage stage) { told.push_back(stage); };

    const Outcome restored = decrypt_file(context, (dir / "secret.txt").string());
    EXPECT_EQ(restored.result, Result::restored);
    EXPECT_EQ(restored.stages_reached, 4);
    EXPECT_EQ(restored.payload_bytes, plain.size());
    EXPECT_EQ(told, (std::vector<Stage>{Stage::encrypted, Stage::copying, Stage::decrypting, Stage::finished}));
    EXPECT_EQ(read_file(dir / "secret.txt"), plain);

    // The callback appends to the same vector for every job on this context, so the first job's
    // stages must go before the emptiness check below.
    told.clear();
    const Outcome not_encrypted = decrypt_file(context, (dir / "plain.txt").string());
    EXPECT_EQ(not_encrypted.result, Result::not_encrypted);
    EXPECT_TRUE(told.empty());

    const std::string taken = (dir / "taken.txt").string();
    const Outcome failed = decrypt_file(context, taken);
    EXPECT_EQ(failed.result, Result::failed);
    EXPECT_EQ(failed.failed_step, Step::renaming);
    EXPECT_EQ(failed.failed_path, taken);
    EXPECT_NE(failed.error, platform::Error());
    const messages::Lines lines = messages::job_lines(failed);
    // The copying line is expected even though the job failed: it is announced before the rename
    // is tried.
    EXPECT_EQ(lines.out, "** File <" + taken + "> encrypted, proceeding to decrypt\n** Copying encrypted file <" +
                             taken + "> to <" + taken + ".bak>\n");
    EXPECT_EQ(lines.err, "** Error renaming file <" + taken + ">\n");

    const std::string missing = (dir / "missing").string();
    const Outcome absent = decrypt_file(context, missing);
    EXPECT_EQ(absent.result, Result::failed);
    EXPECT_EQ(absent.failed_step, Step::opening);
    EXPECT_EQ(absent.stages_reached, 0);
}

// Each thread has its own context; the files and the byte counter are shared.
// Under ThreadSanitizer this shows that jobs share no state.
TEST(Job, ManyJobsOnThreadsEachRestoreTheirOwnFile)
{
    ScratchDir dir;
    constexpr int files = 200;
    constexpr int threads = 8;
    std::vector<Bytes> plains;
    plains.reserve(files);
    std::uint64_t total = 0;
    for (int i = 0; i < files; ++i) {
        // Sizes and seeds differ by index, so a mixed-up file would show: i = 1 gives 499 bytes, i
        // = 10 gives 4990 + 131073 = 136063.
        plains.push_back(random_bytes(static_cast<std::size_t>(i) * 499 + (i % 10 == 0 ? 131073 : 0),
                                      static_cast<std::uint32_t>(i)));
        write_encrypted(dir / ("f" + std::to_string(i)), plains.back());
        total += plains.back().size();
    }

    std::atomic<int> next{0};
    std::atomic<std::uint64_t> written{0};
    std::atomic<int> restored{0};
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            RestoreContext context;
            context.bytes_written = &written;
            // The atomic increment hands each index to one thread only. Each of the 8 threads
            // stops on its first index past the end, leaving next at 208.
            for (int i = next++; i < files; i = next++)
                if (decrypt_file(context, (dir / ("f" + std::to_string(i))).string()).result == Result::restored)
                    ++restored;
        });
    // Joining comes before the checks because workers use these locals by reference, and
    // destroying a joinable thread would terminate the program.
    for (std::thread& worker : workers)
        worker.join();

    EXPECT_EQ(restored.load(), files);
    EXPECT_EQ(written.load(), total);
    for (int i = 0; i < files; ++i) {
        const std::string name = "f" + std::to_string(i);
        EXPECT_EQ(read_file(dir / name), plains[static_cast<std::size_t>(i)]) << name;
        // The backup must still hold the enciphered original, so deciphering it gives the same
        // plain bytes.
        EXPECT_EQ(decipher(read_file(dir / (name + ".bak"))), plains[static_cast<std::size_t>(i)]) << name;
    }
}

} // namespace
