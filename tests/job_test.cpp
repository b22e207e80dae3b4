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

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

TEST(Job, OutcomesNameTheStepAndThePathOfTheirLine)
{
    ScratchDir dir;
    const Bytes plain = random_bytes(10000, 7);
    write_encrypted(dir / "secret.txt", plain);
    write_file(dir / "plain.txt", to_bytes("just text"));
    write_encrypted(dir / "taken.txt", plain);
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
            for (int i = next++; i < files; i = next++)
                if (decrypt_file(context, (dir / ("f" + std::to_string(i))).string()).result == Result::restored)
                    ++restored;
        });
    for (std::thread& worker : workers)
        worker.join();

    EXPECT_EQ(restored.load(), files);
    EXPECT_EQ(written.load(), total);
    for (int i = 0; i < files; ++i) {
        const std::string name = "f" + std::to_string(i);
        EXPECT_EQ(read_file(dir / name), plains[static_cast<std::size_t>(i)]) << name;
        EXPECT_EQ(decipher(read_file(dir / (name + ".bak"))), plains[static_cast<std::size_t>(i)]) << name;
    }
}

#ifdef _WIN32
// The Windows platform layer's guarantees against another program that acts
// while a job runs: here the test is that program, between the calls.

std::string utf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

TEST(WindowsPlatform, PathsSplitAtEitherSlashAndAfterADrive)
{
    struct Case {
        const char* path;
        const char* folder;
        const char* leaf;
    };
    const Case cases[] = {
        {"file", "", "file"},
        {"a\\b\\file", "a\\b\\", "file"},
        {"a/b\\file", "a/b\\", "file"},
        {"a\\b/file", "a\\b/", "file"},
        {"C:file", "C:", "file"},
        {"C:\\file", "C:\\", "file"},
        {"\\\\server\\share\\file", "\\\\server\\share\\", "file"},
        {"folder\\", "", "folder\\"},
        {"a\\folder/\\", "a\\", "folder/\\"},
    };
    for (const Case& c : cases) {
        const platform::SplitPath split = platform::split_path(c.path);
        EXPECT_EQ(split.folder, c.folder) << c.path;
        EXPECT_EQ(split.leaf, c.leaf) << c.path;
    }
}

TEST(WindowsPlatform, NamesAreUtf8WhateverTheCodePage)
{
    // This test program has no UTF-8 manifest: the job alone must not
    // depend on the code page.
    ScratchDir dir;
    const fs::path path = dir / "na\u00efve \u6587\u4ef6 \U0001F600";
    const Bytes plain = random_bytes(3000, 3);
    const Bytes encrypted = write_encrypted(path, plain);
    RestoreContext context;
    const Outcome outcome = decrypt_file(context, utf8(path));
    EXPECT_EQ(outcome.result, Result::restored);
    EXPECT_EQ(read_file(path), plain);
    fs::path backup = path;
    backup += ".bak";
    EXPECT_EQ(read_file(backup), encrypted);

    // Bytes that are no UTF-8 name no file.
    const Outcome invalid = decrypt_file(context, utf8(dir.path()) + "\\na\xefve");
    EXPECT_EQ(invalid.result, Result::failed);
    EXPECT_EQ(invalid.failed_step, Step::opening);
    EXPECT_EQ(invalid.error, platform::Error(ERROR_NO_UNICODE_TRANSLATION, std::system_category()));
}

TEST(WindowsPlatform, HeldFolderCannotBeRenamedOrRemoved)
{
    ScratchDir dir;
    fs::create_directory(dir / "held");
    const fs::path held = dir / "held";
    const fs::path moved = dir / "moved";
    platform::Folder folder;
    ASSERT_EQ(platform::open_folder(utf8(held), folder), platform::Error());
    EXPECT_EQ(MoveFileExW(held.c_str(), moved.c_str(), 0), 0);
    EXPECT_EQ(RemoveDirectoryW(held.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(held));

    // Let go, the same calls succeed: the refusals above were the hold's.
    EXPECT_EQ(folder.handle.close(), platform::Error());
    EXPECT_NE(MoveFileExW(held.c_str(), moved.c_str(), 0), 0);
    EXPECT_TRUE(fs::is_directory(moved));
}

TEST(WindowsPlatform, FileOpenForReadingCannotBeOpenedForWriting)
{
    ScratchDir dir;
    write_file(dir / "file", to_bytes("content"));
    platform::Folder folder;
    ASSERT_EQ(platform::open_folder(utf8(dir.path()), folder), platform::Error());
    platform::Handle file;
    ASSERT_EQ(platform::open_for_reading(folder, "file", file), platform::Error());

    const auto open_for_writing = [&] {
        const HANDLE writer =
            CreateFileW((dir / "file").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        const DWORD error = writer == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (writer != INVALID_HANDLE_VALUE)
            CloseHandle(writer);
        return error;
    };
    EXPECT_EQ(open_for_writing(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    std::uint8_t bytes[16];
    std::size_t count = 0;
    EXPECT_EQ(platform::read_at(file, 2, bytes, count), platform::Error());
    EXPECT_EQ(Bytes(bytes, bytes + count), to_bytes("ntent"));

    EXPECT_EQ(file.close(), platform::Error());
    EXPECT_EQ(open_for_writing(), 0u);
}

TEST(WindowsPlatform, RenameMovesOnlyTheFileReadAndNeverReplaces)
{
    ScratchDir dir;
    write_file(dir / "file", to_bytes("read"));
    write_file(dir / "other", to_bytes("other"));
    write_file(dir / "taken", to_bytes("taken"));
    platform::Folder folder;
    ASSERT_EQ(platform::open_folder(utf8(dir.path()), folder), platform::Error());
    platform::Handle file;
    ASSERT_EQ(platform::open_for_reading(folder, "file", file), platform::Error());
    platform::FileStatus read;
    ASSERT_EQ(platform::status(file, read), platform::Error());

    // Onto a name in use: refused, whatever holds it.
    EXPECT_NE(platform::rename_no_replace(folder, file, "file", "taken"), platform::Error());
    EXPECT_EQ(read_file(dir / "taken"), to_bytes("taken"));

    // Another program moves the file read away and puts another in its name.
    ASSERT_NE(MoveFileExW((dir / "file").c_str(), (dir / "moved").c_str(), 0), 0);
    ASSERT_NE(MoveFileExW((dir / "other").c_str(), (dir / "file").c_str(), 0), 0);
    EXPECT_NE(platform::rename_no_replace(folder, file, "file", "file.bak"), platform::Error());
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"file", "moved", "taken"}));
    EXPECT_EQ(read_file(dir / "file"), to_bytes("other"));

    // Back in its name, it is renamed, and the new name leads to it.
    ASSERT_NE(MoveFileExW((dir / "file").c_str(), (dir / "other").c_str(), 0), 0);
    ASSERT_NE(MoveFileExW((dir / "moved").c_str(), (dir / "file").c_str(), 0), 0);
    ASSERT_EQ(platform::rename_no_replace(folder, file, "file", "file.bak"), platform::Error());
    platform::FileStatus backup;
    ASSERT_EQ(platform::status_at(folder, "file.bak", false, backup), platform::Error());
    EXPECT_TRUE(platform::same_file(read, backup));
    EXPECT_EQ(read_file(dir / "file.bak"), to_bytes("read"));
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"file.bak", "other", "taken"}));
}

TEST(WindowsPlatform, CreateNewNeverOpensAnExistingEntry)
{
    ScratchDir dir;
    write_file(dir / "file", to_bytes("kept"));
    fs::create_directory(dir / "folder");
    platform::Folder folder;
    ASSERT_EQ(platform::open_folder(utf8(dir.path()), folder), platform::Error());
    for (const char* name : {"file", "FILE", "folder"}) {
        platform::Handle created;
        EXPECT_NE(platform::create_new(folder, name, platform::FileStatus{}, created), platform::Error()) << name;
        EXPECT_FALSE(created.is_open()) << name;
    }
    EXPECT_EQ(read_file(dir / "file"), to_bytes("kept"));
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"file", "folder"}));
}

TEST(WindowsPlatform, ErrorTextIsOneLine)
{
    // It ends a line of its own: the system's line break must not follow.
    for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
        const platform::Error error(static_cast<int>(code), std::system_category());
        const std::string text = platform::error_text(error);
        EXPECT_FALSE(text.empty()) << error;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << error << ": " << text;
    }
    EXPECT_EQ(platform::error_text(platform::Error(0x2000FFFF, std::system_category())), "error 536936447");
}
#endif

} // namespace
