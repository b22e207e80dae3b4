// Windows paths made extended-length, as string work alone: the same rules
// are checked on every system the tests run on.
#include <gtest/gtest.h>

#include <string>

#include "tool/platform/windows_path.hpp"

namespace {

using windows_path::DriveAlone;

// A process whose current folder is C:\work\here, whose drive D has the
// current folder D:\d cur, and whose other drives are at their roots.
const windows_path::Base base{"C:\\work\\here",
                              [](char drive) { return drive == 'D' ? std::string("D:\\d cur") : std::string(); }};

TEST(WindowsPath, OrdinaryPathsBecomeExtendedLengthAsWindowsResolvesThem)
{
    struct Case {
        const char* path;
        const char* extended;
    };
    const Case cases[] = {
        // Whole paths on a drive; either slash, runs of them as one.
        {"C:\\Users\\victim\\report.docx", "\\\\?\\C:\\Users\\victim\\report.docx"},
        {"e:/photos/2019\\a.jpg", "\\\\?\\E:\\photos\\2019\\a.jpg"},
        {"C:\\\\a//b", "\\\\?\\C:\\a\\b"},
        {"D:\\", "\\\\?\\D:\\"},
        {"D:/", "\\\\?\\D:\\"},
        // Relative to the current folder, and to the root of its drive.
        {"report.docx", "\\\\?\\C:\\work\\here\\report.docx"},
        {"sub/dir\\f", "\\\\?\\C:\\work\\here\\sub\\dir\\f"},
        {"\\top\\f", "\\\\?\\C:\\top\\f"},
        {"/top", "\\\\?\\C:\\top"},
        // Relative to a drive's own current folder: the current folder's
        // own drive, another drive's, a drive at its root.
        {"C:f", "\\\\?\\C:\\work\\here\\f"},
        {"c:f", "\\\\?\\C:\\work\\here\\f"},
        {"D:f", "\\\\?\\D:\\d cur\\f"},
        {"D:..\\f", "\\\\?\\D:\\f"},
        {"E:f", "\\\\?\\E:\\f"},
        {"D:", "\\\\?\\D:\\d cur"},
        // "." and "..", never above the root.
        {".", "\\\\?\\C:\\work\\here"},
        {"..", "\\\\?\\C:\\work"},
        {"a\\.\\b\\..\\c", "\\\\?\\C:\\work\\here\\a\\c"},
        {"..\\..\\..\\..\\f", "\\\\?\\C:\\f"},
        {"C:\\a\\..\\..", "\\\\?\\C:\\"},
        // A separator at the end stays, as one backslash: a folder only.
        {"dir\\", "\\\\?\\C:\\work\\here\\dir\\"},
        {"dir//", "\\\\?\\C:\\work\\here\\dir\\"},
        {"dir\\..\\", "\\\\?\\C:\\work\\here\\"},
        // Shares: the share is the root.
        {"\\\\server\\share\\dir\\f", "\\\\?\\UNC\\server\\share\\dir\\f"},
        {"//server/share/f", "\\\\?\\UNC\\server\\share\\f"},
        {"\\\\server\\share", "\\\\?\\UNC\\server\\share\\"},
        {"\\\\server\\share\\..\\..\\f", "\\\\?\\UNC\\server\\share\\f"},
        // Already extended-length, or a device: as it is.
        {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
        {"\\\\?\\UNC\\s\\sh\\f", "\\\\?\\UNC\\s\\sh\\f"},
        {"\\??\\C:\\f", "\\??\\C:\\f"},
        {"\\\\.\\pipe\\name", "\\\\.\\pipe\\name"},
        // Names keep their dots and spaces.
        {"name. ", "\\\\?\\C:\\work\\here\\name. "},
        {"...", "\\\\?\\C:\\work\\here\\..."},
    };
    for (const Case& c : cases) {
        std::string extended = "untouched";
        EXPECT_TRUE(windows_path::to_extended(c.path, base, extended)) << c.path;
        EXPECT_EQ(extended, c.extended) << c.path;
    }
}

TEST(WindowsPath, NamesAreResolvedFromAFolderInTheExtendedForm)
{
    // How names are put behind a folder held open, whose path is kept in the
    // extended-length form.
    struct Case {
        const char* folder;
        const char* name;
        const char* extended;
    };
    const Case cases[] = {
        {"\\\\?\\C:\\a\\b\\", "f", "\\\\?\\C:\\a\\b\\f"},
        {"\\\\?\\C:\\a\\b\\", "..\\f", "\\\\?\\C:\\a\\f"},
        {"\\\\?\\C:\\a\\b\\", "x/y", "\\\\?\\C:\\a\\b\\x\\y"},
        {"\\\\?\\C:\\", "..", "\\\\?\\C:\\"},
        {"\\\\?\\UNC\\s\\sh\\d\\", "..\\..\\f", "\\\\?\\UNC\\s\\sh\\f"},
        {"\\\\?\\UNC\\s\\sh\\d\\", "\\f", "\\\\?\\UNC\\s\\sh\\f"},
        {"\\\\?\\C:\\a\\", "D:\\x", "\\\\?\\D:\\x"},
        {"\\\\?\\C:\\a\\", "C:x", "\\\\?\\C:\\a\\x"},
        {"\\\\?\\Volume{1234}\\a\\", "..\\..\\f", "\\\\?\\Volume{1234}\\f"},
        {"\\\\.\\pipe\\", "..\\x", "\\\\.\\pipe\\x"},
    };
    for (const Case& c : cases) {
        std::string extended;
        EXPECT_TRUE(windows_path::to_extended(c.name, {c.folder, {}}, extended)) << c.folder << " + " << c.name;
        EXPECT_EQ(extended, c.extended) << c.folder << " + " << c.name;
    }
}

TEST(WindowsPath, ADriveAloneIsItsCurrentFolderOrItsRootAsAsked)
{
    std::string extended;
    ASSERT_TRUE(windows_path::to_extended("D:", base, extended, DriveAlone::current_folder));
    EXPECT_EQ(extended, "\\\\?\\D:\\d cur");
    ASSERT_TRUE(windows_path::to_extended("D:", base, extended, DriveAlone::root));
    EXPECT_EQ(extended, "\\\\?\\D:\\");
    ASSERT_TRUE(windows_path::to_extended("c:", base, extended, DriveAlone::root));
    EXPECT_EQ(extended, "\\\\?\\C:\\");
    // Not alone, it is the drive's current folder all the same.
    ASSERT_TRUE(windows_path::to_extended("D:f", base, extended, DriveAlone::root));
    EXPECT_EQ(extended, "\\\\?\\D:\\d cur\\f");
}

TEST(WindowsPath, WhatNamesNoFileIsRefused)
{
    const windows_path::Base no_base{"", {}};
    for (const char* path : {"", "\\\\", "\\\\server", "\\\\server\\", "//server//"}) {
        std::string extended = "untouched";
        EXPECT_FALSE(windows_path::to_extended(path, base, extended)) << path;
        EXPECT_EQ(extended, "untouched") << path;
    }
    // Without a whole current folder, only whole paths can be resolved.
    for (const char* path : {"f", "\\f", ".."}) {
        std::string extended;
        EXPECT_FALSE(windows_path::to_extended(path, no_base, extended)) << path;
        EXPECT_FALSE(windows_path::to_extended(path, {"relative\\folder", {}}, extended)) << path;
    }
    std::string extended;
    EXPECT_TRUE(windows_path::to_extended("C:\\f", no_base, extended));
    EXPECT_EQ(extended, "\\\\?\\C:\\f");
    // A drive without a current folder known is at its root.
    EXPECT_TRUE(windows_path::to_extended("E:f", no_base, extended));
    EXPECT_EQ(extended, "\\\\?\\E:\\f");
}

TEST(WindowsPath, RootsAreDrivesSharesAndVolumesWithNothingBelow)
{
    for (const char* path : {"\\\\?\\C:\\", "\\\\?\\D:", "\\\\?\\UNC\\server\\share\\", "\\\\?\\Volume{1234}\\"})
        EXPECT_TRUE(windows_path::is_root(path)) << path;
    for (const char* path : {"\\\\?\\C:\\Users\\", "\\\\?\\UNC\\server\\share\\dir", "relative", ""})
        EXPECT_FALSE(windows_path::is_root(path)) << path;
}

TEST(WindowsPath, DeviceNamesAreTheDevicesOnly)
{
    for (const char* name : {"NUL", "nul", "Con", "PRN", "AUX", "COM1", "com9", "LPT1", "CONIN$", "conout$"})
        EXPECT_TRUE(windows_path::is_device_name(name)) << name;
    for (const char* name : {"NUL.txt", "NULL", "COM0", "COM10", "LPT", "CON ", "xNUL", "", "COMA"})
        EXPECT_FALSE(windows_path::is_device_name(name)) << name;
}

} // namespace
