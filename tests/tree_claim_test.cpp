// One run at a time over a folder, on either system: a claim that this test
// holds, made as a run makes its own (tree::claim_folders), keeps
// kestrelfix-tree off the folder, the folders in it and the folders that hold
// it, and leaves a folder beside it free; and the folders named are each
// claimed once.
#include <gtest/gtest.h>

#include "support/cipher.hpp"
#include "support/files.hpp"
#include "support/messages.hpp"
#include "support/process.hpp"
#include "tool/tree/tree_claim.hpp"

namespace {

const std::string tree_program = built_program(KESTRELFIX_TREE);

std::string utf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

TEST(TreeClaim, AClaimHeldElsewhereKeepsARunOffTheFolderAndThoseAroundIt)
{
    ScratchDir dir;
    fs::create_directories(dir / "P/T/sub");
    fs::create_directories(dir / "P/O");
    const Bytes in_t = write_encrypted(dir / "P/T/sub/a", random_bytes(3000, 1));
    const Bytes beside = random_bytes(3000, 2);
    write_encrypted(dir / "P/O/b", beside);

    tree::Claim claim;
    std::string held;
    ASSERT_TRUE(tree::claim_folders({utf8(dir / "P/T")}, claim, held)) << held;
    ASSERT_EQ(claim.roots.size(), 1u);
    ASSERT_FALSE(claim.locks.empty());

    RunOptions options;
    options.cwd = dir.path();
    for (const std::string& folder : {shown("P", "T"), shown("P", "T/sub"), std::string("P")}) {
        SCOPED_TRACE(folder);
        const RunResult r = run(tree_program, {folder}, options);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, console("kestrelfix-tree: another run holds <" + folder +
                                 "> (it, a folder in it or one that holds it); nothing was started\n"));
        EXPECT_EQ(read_file(dir / "P/T/sub/a"), in_t);
    }
    const RunResult side = run(tree_program, {shown("P", "O")}, options);
    EXPECT_EQ(side.status, 0) << side.err;
    EXPECT_EQ(read_file(dir / "P/O/b"), beside);

    // Let go, the folders are free again.
    claim.locks.clear();
    const RunResult after = run(tree_program, {"P"}, options);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(read_file(dir / "P/T/sub/a.bak"), in_t);
}

// A folder named twice or lying in another one named is dropped, in either
// order, before anything is claimed; a folder that cannot be opened stays,
// with its error, for the walk to report.
TEST(TreeClaim, FoldersNamedTwiceOrInsideAnotherAreDropped)
{
    ScratchDir dir;
    fs::create_directories(dir / "T/sub/deeper");
    fs::create_directories(dir / "U");
    const std::string t = utf8(dir / "T");
    const std::string sub = utf8(dir / "T/sub");
    const std::string deeper = utf8(dir / "T/sub/deeper");
    const std::string u = utf8(dir / "U");
    const std::string missing = utf8(dir / "missing");
    const struct {
        std::vector<std::string> named;
        std::vector<std::string> kept;
    } cases[] = {
        {{t, t}, {t}},
        {{t, sub}, {t}},
        {{deeper, sub, t, sub}, {t}},
        {{sub, u, deeper}, {sub, u}},
        {{missing, t, missing}, {missing, t, missing}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.named));
        tree::Claim claim;
        std::string held;
        ASSERT_TRUE(tree::claim_folders(c.named, claim, held)) << held;
        std::vector<std::string> kept;
        for (const tree::Root& root : claim.roots)
            kept.push_back(root.path);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(claim.roots.back().error.value() != 0, c.kept.back() == missing);
    }
}

} // namespace
