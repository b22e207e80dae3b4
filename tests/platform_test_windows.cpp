// The Windows side of the platform layer: its guarantees against another
// program that acts while a job runs (here the test is that program, between
// the calls), its paths, and the words of its errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "support/cipher.hpp"
#include "support/files.hpp"
#include "tool/job/decrypt_file.hpp"
#include "tool/job/job.hpp"
#include "tool/job/resume.hpp"
#include "tool/platform/platform.hpp"
#include "tool/tree/report.hpp"

namespace {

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

TEST(WindowsPlatform, ADrivesRootIsAFilesystemRootWithTheSystemsOwnFolders)
{
    // "C:" given alone as a folder to walk is the whole drive, as "C:\" is.
    for (const char* path : {"C:\\", "C:", "c:/"}) {
        platform::Folder folder;
        platform::FolderIdentity identity;
        ASSERT_EQ(platform::open_folder_no_link(path, folder, identity), platform::Error()) << path;
        EXPECT_TRUE(platform::is_filesystem_root(folder)) << path;
    }
    ScratchDir dir;
    platform::Folder folder;
    platform::FolderIdentity identity;
    ASSERT_EQ(platform::open_folder_no_link(utf8(dir.path()), folder, identity), platform::Error());
    EXPECT_FALSE(platform::is_filesystem_root(folder));

    for (const char* name : {"System Volume Information", "$RECYCLE.BIN", "$Recycle.Bin", "system volume information"})
        EXPECT_TRUE(platform::is_system_folder(name)) << name;
    for (const char* name : {"lost+found", "Recycler", "System Volume", "$RECYCLE.BIN.old"})
        EXPECT_FALSE(platform::is_system_folder(name)) << name;
    EXPECT_TRUE(platform::is_refusal(platform::Error(ERROR_ACCESS_DENIED, std::system_category())));
    EXPECT_FALSE(platform::is_refusal(platform::Error(ERROR_FILE_NOT_FOUND, std::system_category())));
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

// A folder that --into makes is its user's alone until the run gives it its
// own rights, whatever its parent passes on; one made already is opened as
// it is, and kept to the user alone as one made once a run writes in it; a
// file under the name is no folder; and the folder is held as open_folder
// holds one.
TEST(WindowsPlatform, MadeFolderIsTheUsersAloneAndHeld)
{
    ScratchDir dir;
    ASSERT_TRUE(set_dacl(dir.path(), "D:P(A;OICI;FA;;;" + user_sid() + ")(A;OICI;FA;;;WD)"));
    fs::create_directory(dir / "open");
    const std::string open_dacl = dacl_of(dir / "open");
    ASSERT_NE(open_dacl.find(";;;WD)"), std::string::npos) << open_dacl;
    write_file(dir / "file", to_bytes("x"));
    platform::Folder parent;
    ASSERT_EQ(platform::open_folder(utf8(dir.path()), parent), platform::Error());

    platform::Folder made;
    bool created = false;
    ASSERT_EQ(platform::make_folder(parent, "made", made, created), platform::Error());
    EXPECT_TRUE(created);
    EXPECT_TRUE(fs::is_directory(dir / "made"));
    const std::string dacl = dacl_of(dir / "made");
    EXPECT_EQ(dacl.find(";;;WD)"), std::string::npos) << dacl;
    EXPECT_NE(dacl.find(user_sid()), std::string::npos) << dacl;
    EXPECT_EQ(MoveFileExW((dir / "made").c_str(), (dir / "moved").c_str(), 0), 0) << "the folder is not held";
    // What is made in it is named through the Folder.
    platform::Handle file;
    ASSERT_EQ(platform::create_new(made, "inside", platform::Handle{}, platform::FileStatus{}, file),
              platform::Error());
    EXPECT_EQ(file.close(), platform::Error());
    EXPECT_TRUE(fs::exists(dir / "made/inside"));

    platform::Folder again;
    ASSERT_EQ(platform::make_folder(parent, "open", again, created), platform::Error());
    EXPECT_FALSE(created);
    EXPECT_EQ(dacl_of(dir / "open"), open_dacl) << "a folder there already keeps its rights";
    // until a run that writes in it keeps it to itself, as a folder it made.
    ASSERT_EQ(platform::keep_to_self(again), platform::Error());
    EXPECT_EQ(dacl_of(dir / "open"), dacl);

    platform::Folder not_made;
    EXPECT_EQ(platform::make_folder(parent, "file", not_made, created),
              platform::Error(ERROR_DIRECTORY, std::system_category()));
    EXPECT_FALSE(not_made.handle.is_open());
    EXPECT_EQ(read_file(dir / "file"), to_bytes("x"));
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
        EXPECT_NE(platform::create_new(folder, name, platform::Handle{}, platform::FileStatus{}, created),
                  platform::Error())
            << name;
        EXPECT_FALSE(created.is_open()) << name;
    }
    EXPECT_EQ(read_file(dir / "file"), to_bytes("kept"));
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"file", "folder"}));
}

TEST(WindowsPlatform, ANewFileIsMarkedReadOnlyLastAndCanStillBeRemoved)
{
    // The attributes of the file it is made like come once it is written:
    // a read-only file could be written no further, nor removed by DeleteFile.
    ScratchDir dir;
    write_file(dir / "like", to_bytes("encrypted"));
    ASSERT_NE(SetFileAttributesW((dir / "like").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 0);
    platform::Folder folder;
    ASSERT_EQ(platform::open_folder(utf8(dir.path()), folder), platform::Error());
    platform::Handle like;
    ASSERT_EQ(platform::open_for_reading(folder, "like", like), platform::Error());
    platform::Handle made;
    ASSERT_EQ(platform::create_new(folder, "made", like, platform::FileStatus{}, made), platform::Error());
    // (Under Wine the file may show as read-only already: Wine keeps the
    // DACL given, one without writing, as Unix permission bits, which are
    // its read-only attribute too.  The handle writes all the same.)
    const Bytes content = to_bytes("restored");
    std::size_t written = 0;
    ASSERT_EQ(platform::write_all(made, content, written), platform::Error());
    ASSERT_EQ(platform::finish_new(made, like), platform::Error());
    ASSERT_EQ(made.close(), platform::Error());
    EXPECT_EQ(read_file(dir / "made"), content);
    EXPECT_EQ(GetFileAttributesW((dir / "made").c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(DeleteFileW((dir / "made").c_str()), 0); // what read-only is for

    EXPECT_EQ(platform::remove(folder, "made"), platform::Error());
    EXPECT_FALSE(fs::exists(dir / "made"));
    fs::create_directory(dir / "folder");
    EXPECT_NE(platform::remove(folder, "folder"), platform::Error());
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    // The test's files go with its folder.
    SetFileAttributesW((dir / "like").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsPlatform, ErrorTextIsOneLine)
{
    // It ends a line of its own: the system's line break must not follow.
    for (const DWORD code :
         std::initializer_list<DWORD>{ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
        const platform::Error error(static_cast<int>(code), std::system_category());
        const std::string text = platform::error_text(error);
        EXPECT_FALSE(text.empty()) << error;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << error << ": " << text;
    }
    EXPECT_EQ(platform::error_text(platform::Error(0x2000FFFF, std::system_category())), "error 536936447");
}

// The system's words for a system code, as FormatMessage gives them.
std::string system_text(DWORD code)
{
    char text[512] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                        text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message;
}

// The report's reason is in the words of its kind: the C library's for its
// errno, the system's for a system code; never the system's words for an
// errno taken as a system code (ENOMEM and EEXIST are 12 and 17, "The access
// code is invalid" and "The system cannot move the file to a different disk
// drive").
TEST(WindowsPlatform, ReportReasonsAreInTheWordsOfTheirKind)
{
    ScratchDir dir;
    write_encrypted(dir / "taken", random_bytes(100, 1));
    write_file(dir / "taken.bak", to_bytes("in the way"));
    platform::Folder folder;
    ASSERT_EQ(platform::open_folder(utf8(dir.path()), folder), platform::Error());
    RestoreContext context;

    // The dry run finds the backup name taken: the C library's EEXIST.
    EntryOptions dry_run;
    dry_run.dry_run = true;
    const Outcome planned = restore_entry_in(context, folder, "taken", "taken", dry_run);
    ASSERT_EQ(planned.result, Result::failed);
    ASSERT_EQ(planned.failed_step, Step::renaming);
    EXPECT_EQ(report::row_of(planned).reason, std::strerror(EEXIST));
    EXPECT_NE(report::row_of(planned).reason, system_text(static_cast<DWORD>(EEXIST)));

    // The restore meets it at the rename: the system's code, in its words.
    const Outcome renamed = restore_entry_in(context, folder, "taken", "taken", EntryOptions{});
    ASSERT_EQ(renamed.result, Result::failed);
    ASSERT_EQ(renamed.failed_step, Step::renaming);
    EXPECT_EQ(renamed.error.category(), std::system_category());
    EXPECT_TRUE(platform::is_name_taken(renamed.error)) << renamed.error.value();
    const std::string taken_reason = report::row_of(renamed).reason;
    EXPECT_EQ(taken_reason, system_text(static_cast<DWORD>(renamed.error.value())));
    EXPECT_FALSE(taken_reason.empty());

    // An allocation that failed, as the job tells it: the C library's ENOMEM.
    Job job(context, "file");
    const Outcome no_memory = job.allocation_failed();
    ASSERT_EQ(no_memory.failed_step, Step::allocating);
    const std::string memory_reason = report::row_of(no_memory).reason;
    EXPECT_EQ(memory_reason, std::strerror(ENOMEM));
    EXPECT_NE(memory_reason, system_text(static_cast<DWORD>(ENOMEM)));
}

// A console of the process's own (FreeConsole, then AllocConsole, as a
// double-click in Explorer gives one) is told as such: kestrelfix-tree then
// waits for Enter before the window goes.
TEST(WindowsPlatform, AConsoleOfItsOwnIsToldApart)
{
    EXPECT_EXIT(
        {
            FreeConsole();
            const bool without = platform::console_is_own();
            if (AllocConsole() == 0)
                std::_Exit(3); // no console can be made here
            std::_Exit(!without && platform::console_is_own() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The first Ctrl+C is only noted; the second ends the process at once with
// status 1 (the system's own handler would give STATUS_CONTROL_C_EXIT).
// Ctrl+Break takes the same handler; Wine does not deliver a generated one,
// so only Ctrl+C is sent here.
TEST(WindowsPlatform, ASecondInterruptEndsTheProcessWithStatusOne)
{
    for (const DWORD event : {static_cast<DWORD>(CTRL_C_EVENT)}) {
        SCOPED_TRACE(event);
        EXPECT_EXIT(
            {
                FreeConsole();
                if (AllocConsole() == 0)
                    std::_Exit(3);
                platform::watch_interrupts();
                GenerateConsoleCtrlEvent(event, 0);
                for (int i = 0; i < 500 && platform::interrupt_status() == 0; ++i)
                    Sleep(10);
                if (platform::interrupt_status() != 1)
                    std::_Exit(4); // the first was not noted
                GenerateConsoleCtrlEvent(event, 0);
                Sleep(5000);
                std::_Exit(5); // the second did not end the process
            },
            testing::ExitedWithCode(1), "");
    }
}

} // namespace
