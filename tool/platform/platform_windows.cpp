#include "tool/platform/platform.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <windows.h>
#include <winternl.h>

#include "tool/platform/windows_path.hpp"

// Names are UTF-8 strings everywhere in the tools; here they become UTF-16
// for the wide calls, so that no code page stands between a name and its file.
//
// Windows names files by whole paths: a file in a folder is named by the
// folder's path and its own name.  The folder is held open meanwhile, without
// FILE_SHARE_DELETE, so that no one can rename or remove it under the run and
// that path keeps leading to it.

namespace platform {

namespace {

HANDLE handle_of(const Handle& handle)
{
    return reinterpret_cast<HANDLE>(handle.native());
}

Handle::Native native_of(HANDLE handle)
{
    return reinterpret_cast<Handle::Native>(handle);
}

// The reason the last call failed; never 0, so that a failure that the
// system left unexplained is still one.
Error system_error(DWORD code)
{
    return {static_cast<int>(code), std::system_category()};
}

Error last_error()
{
    const DWORD error = GetLastError();
    return system_error(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
}

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// text as UTF-16; fails on bytes that are not UTF-8.
Error widen(const std::string& text, std::wstring& wide)
{
    wide.clear();
    if (text.empty())
        return {};
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return system_error(ERROR_FILENAME_EXCED_RANGE);
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0)
        return last_error();
    wide.resize(static_cast<std::size_t>(length));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length) != length)
        return last_error();
    return {};
}

// text as UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(const wchar_t* text, std::size_t count)
{
    if (count == 0 || count > static_cast<std::size_t>(INT_MAX))
        return {};
    const int size = static_cast<int>(count);
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

// The current folder of the process, as the system tells it.
std::string current_folder()
{
    for (DWORD size = MAX_PATH;;) {
        std::vector<wchar_t> path(size);
        const DWORD length = GetCurrentDirectoryW(size, path.data());
        if (length == 0)
            return {};
        if (length < size)
            return narrow(path.data(), length);
        size = length + 1; // the room it needs, with its terminating zero
    }
}

// The current folder of drive, which the command prompt keeps for each
// drive; "" where the system tells none.
std::string drive_current_folder(char drive)
{
    const wchar_t name[] = {static_cast<wchar_t>(drive), L':', L'\0'};
    for (DWORD size = MAX_PATH;;) {
        std::vector<wchar_t> path(size);
        const DWORD length = GetFullPathNameW(name, size, path.data(), nullptr);
        if (length == 0)
            return {};
        if (length < size)
            return narrow(path.data(), length);
        size = length + 1;
    }
}

// The extended-length path, in UTF-8 and in UTF-16, of path as given, made
// whole from the folder from (for what the user gave, the current folder).
// Only paths of this form go to the system: they pass the limit of 260
// characters, and the system takes them as they are.
Error system_path(const std::string& path, const std::string& from, windows_path::DriveAlone drive_alone,
                  std::string& utf8, std::wstring& wide)
{
    const windows_path::Base base{from, drive_current_folder};
    if (!windows_path::to_extended(path, base, utf8, drive_alone))
        return system_error(from.empty() ? ERROR_PATH_NOT_FOUND : ERROR_BAD_PATHNAME);
    return widen(utf8, wide);
}

// A name that needs no resolving: one component, neither "." nor "..", and
// not a drive.  Every name listed in a folder is one.
bool is_plain_name(const std::string& name)
{
    return name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           !(name.size() >= 2 && name[1] == ':');
}

// The extended-length path of name in folder, in UTF-8 and UTF-16.  A name
// of the folder's listing goes behind the folder's path as it is; a path
// (a folder named on the command line, checked from the current folder) is
// resolved from the folder's.  A drive given alone is its root.
Error full_name(const Folder& folder, const std::string& name, std::string& utf8, std::wstring& wide)
{
    if (name.empty())
        return system_error(ERROR_FILE_NOT_FOUND); // as an empty path is on POSIX, and never the folder itself
    if (is_plain_name(name)) {
        utf8 = folder.path + name;
        return widen(utf8, wide);
    }
    return system_path(name, folder.path, windows_path::DriveAlone::root, utf8, wide);
}

Error full_name(const Folder& folder, const std::string& name, std::wstring& wide)
{
    std::string utf8;
    return full_name(folder, name, utf8, wide);
}

// Opens name in folder with access, for reading what the name holds and,
// when follow_link is false, the link itself rather than what it leads to.
// FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so that it can be told
// apart as what it is rather than failing to open.
Error open_in(const Folder& folder, const std::string& name, DWORD access, DWORD share, bool follow_link, Handle& file)
{
    std::wstring path;
    if (const Error error = full_name(folder, name, path))
        return error;
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (!follow_link)
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    const HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    file = Handle(native_of(handle));
    return {};
}

// Renames the file open as file to the full path to, over an existing entry
// only when replace.
Error rename_handle(HANDLE file, const std::wstring& to, bool replace = false)
{
    const std::size_t name_bytes = to.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, to.data(), name_bytes);
    if (SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) == 0)
        return last_error();
    return {};
}

} // namespace

std::string error_text(const Error& error)
{
    // The C library's errno (the C streams, or a constant of shared code)
    // is no code of the system's: the C library tells its text.
    if (error.category() == std::generic_category())
        return std::strerror(error.value());
    if (error.category() != std::system_category())
        return error.message();
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(error.value()), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (length > 0 && text != nullptr)
        message = narrow(text, length);
    LocalFree(text);
    // The system's messages end in a line break.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    if (message.empty())
        message = "error " + std::to_string(static_cast<DWORD>(error.value()));
    return message;
}

Error Handle::close()
{
    if (!is_open())
        return {};
    return CloseHandle(reinterpret_cast<HANDLE>(release())) != 0 ? Error() : last_error();
}

SplitPath split_path(const std::string& path)
{
    // Both slashes separate; a drive ("C:") is a folder of its own, the
    // current folder of that drive.
    std::size_t end = path.size();
    while (end > 0 && is_separator(path[end - 1]))
        --end;
    if (end == 0)
        return {"", path}; // "" or only slashes: the root itself
    std::size_t start = end;
    while (start > 0 && !is_separator(path[start - 1]) && !(start == 2 && path[1] == ':'))
        --start;
    // A device's name (NUL, CON) names the device in any folder, as Windows
    // has it: its leaf is the device's own path.
    if (windows_path::is_device_name(path.substr(start)))
        return {"", "\\\\.\\" + path.substr(start)};
    return {path.substr(0, start), path.substr(start)};
}

void append_path(std::string& path, const std::string& leaf)
{
    // With the separator the user used (the last one in path), a backslash
    // where there is none: "w/uni" gives "w/uni/A.txt", "D:" "D:\A.txt".
    if (path.empty() || !is_separator(path.back())) {
        const std::size_t last = path.find_last_of("/\\");
        path += last == std::string::npos ? '\\' : path[last];
    }
    path += leaf;
}

std::string program_name(const char* argv0, const std::string& fallback)
{
    std::string name = argv0 != nullptr ? argv0 : "";
    if (const std::size_t slash = name.find_last_of("/\\:"); slash != std::string::npos)
        name.erase(0, slash + 1);
    if (name.size() > 4) {
        std::string tail = name.substr(name.size() - 4);
        for (char& c : tail)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        if (tail == ".exe")
            name.resize(name.size() - 4);
    }
    return name.empty() ? fallback : name;
}

namespace {

// Opens the folder at the full path wide to hold it: with listing access,
// so that the share mode counts: without FILE_SHARE_DELETE the folder cannot
// be renamed or removed while it is held.  With follow_link false a reparse
// point is opened as itself, for the caller to refuse.
Error open_folder_handle(const std::wstring& wide, bool follow_link, Handle& held)
{
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (!follow_link)
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    const HANDLE handle = CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    held = Handle(native_of(handle));
    return {};
}

// folder holding held, opened by the extended-length path, which
// full_name puts names behind.
void adopt_folder(Handle held, const std::string& path, Folder& folder)
{
    folder.handle = std::move(held);
    folder.path = path;
    folder.new_files = {};
    folder.device = 0;
    if (folder.path.empty() || folder.path.back() != '\\')
        folder.path += '\\';
}

} // namespace

Error open_folder(const std::string& path, Folder& folder)
{
    // As Windows takes a folder before a file's name: "C:" is the current
    // folder of drive C.
    std::string extended;
    std::wstring wide;
    if (const Error error = system_path(path.empty() ? std::string(".") : path, current_folder(),
                                        windows_path::DriveAlone::current_folder, extended, wide))
        return error;
    Handle held;
    if (const Error error = open_folder_handle(wide, true, held))
        return error;
    // Backup semantics open a file too: on a disk, only a folder will do.
    // Elsewhere (the pipes' namespace, "\\.\pipe\") the system tells no
    // attributes, and each name in it is found to be no disk file when opened.
    if (GetFileType(handle_of(held)) == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileInformationByHandle(handle_of(held), &info) == 0)
            return last_error();
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return system_error(ERROR_DIRECTORY);
    }
    adopt_folder(std::move(held), extended, folder);
    return {};
}

Error open_for_reading(const Folder& folder, const std::string& name, Handle& file, bool follow_link)
{
    // Others may read the file, and rename it, but none may write it while
    // it is open: an open for writing fails, and this open fails while
    // another program has the file open for writing.  The share of deletion
    // lets rename_no_replace open the entry that this file was opened by.
    Handle opened;
    if (const Error error =
            open_in(folder, name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, follow_link, opened))
        return error;
    if (!follow_link) {
        // Opened as itself, a link is refused as a POSIX open refuses it.
        FileStatus named;
        if (const Error error = status(opened, named))
            return error;
        if (named.link)
            return system_error(ERROR_CANT_ACCESS_FILE);
    }
    file = std::move(opened);
    return {};
}

Error status(const Handle& file, FileStatus& status)
{
    const HANDLE handle = handle_of(file);
    // A console, a pipe or a printer is no file on a disk: it has no size
    // and is never read.
    SetLastError(NO_ERROR);
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)
        return last_error();
    if (type != FILE_TYPE_DISK) {
        status = FileStatus{};
        return {};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info) == 0)
        return last_error();
    status = FileStatus{};
    status.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    status.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    status.type = status.regular ? FileType::regular : FileType::folder;
    if (status.link) {
        // Of the reparse points, only a symbolic link is a link to copy as one.
        // (A handle that may not read attributes tells no tag: a reparse
        // point of no known kind, never followed.)
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) == 0)
            tag.ReparseTag = 0;
        status.type = tag.ReparseTag == IO_REPARSE_TAG_SYMLINK       ? FileType::link
                      : tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT ? FileType::junction
                                                                     : FileType::reparse_point;
    }
    status.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // 100-nanosecond steps since 1601.
    status.modified = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    status.accessed = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.ftLastAccessTime.dwHighDateTime) << 32) | info.ftLastAccessTime.dwLowDateTime);
    status.device = info.dwVolumeSerialNumber;
    status.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    status.links = info.nNumberOfLinks;
    return {};
}

Error status_at(const Folder& folder, const std::string& name, bool follow_link, FileStatus& status)
{
    // Attributes alone: no share mode is asked of others, and none is held
    // against them.
    Handle file;
    if (const Error error = open_in(folder, name, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, follow_link, file))
        return error;
    return platform::status(file, status);
}

Error read_at(const Handle& file, std::uint64_t offset, std::span<std::uint8_t> into, std::size_t& count)
{
    count = 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
    DWORD got = 0;
    if (ReadFile(handle_of(file), into.data(), wanted, &got, &at) == 0) {
        // At or beyond the end, a read at an offset fails with this.
        return GetLastError() == ERROR_HANDLE_EOF ? Error() : last_error();
    }
    count = got;
    return {};
}

Error write_all(const Handle& file, std::span<const std::uint8_t> bytes, std::size_t& written)
{
    written = 0;
    while (written < bytes.size()) {
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        DWORD put = 0;
        if (WriteFile(handle_of(file), bytes.data() + written, wanted, &put, nullptr) == 0)
            return last_error();
        if (put == 0)
            return system_error(ERROR_WRITE_FAULT); // a write that takes nothing and reports no error
        written += put;
    }
    return {};
}

Error rename_no_replace(const Folder& folder, const Handle& file, const std::string& from, const std::string& to)
{
    std::wstring target;
    if (const Error error = full_name(folder, to, target))
        return error;

    // A handle renames the name it was opened by.  When from is a link, the
    // file read was opened through it, and renaming that handle would move
    // the link's target, wherever it lies, into this folder.  So what is
    // renamed is the entry itself, opened without following a link, as a
    // POSIX rename renames the name: a link as such (the caller then checks
    // that the backup leads to the file read), and otherwise only the file
    // read, which the entry must be.  Once checked, the handle to the entry
    // stays that file's, whatever happens to the name meanwhile.
    //
    // The entry is opened for deletion, which a rename needs.  MoveFileEx
    // opens its source with the same access, so where this open is refused
    // it would be refused too; it is no fallback, and it would look the name
    // up once more.
    Handle entry;
    if (const Error error = open_in(folder, from, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, entry))
        return error;
    FileStatus named;
    if (const Error error = status(entry, named))
        return error;
    if (!named.link) {
        FileStatus read;
        if (const Error error = status(file, read))
            return error;
        if (!same_file(named, read))
            return system_error(
                ERROR_FILE_NOT_FOUND); // another file has taken the name: the file read is no longer there
    }
    return rename_handle(handle_of(entry), target);
}

namespace {

// The owner, group and DACL of file, as one self-relative security
// descriptor; empty where the system tells none (a file not open, a
// filesystem without security, such as FAT).
std::vector<unsigned char> security_of(const Handle& file)
{
    std::vector<unsigned char> descriptor;
    if (!file.is_open())
        return descriptor;
    const SECURITY_INFORMATION wanted =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    GetKernelObjectSecurity(handle_of(file), wanted, nullptr, 0, &needed);
    if (needed == 0)
        return descriptor;
    descriptor.resize(needed);
    if (GetKernelObjectSecurity(handle_of(file), wanted, descriptor.data(), needed, &needed) == 0)
        descriptor.clear();
    return descriptor;
}

// descriptor's DACL, as protected from the folder's rights as it was, and
// when with_group its group, in reduced: a descriptor that gives no owner.
bool without_owner(std::vector<unsigned char>& descriptor, bool with_group, SECURITY_DESCRIPTOR& reduced)
{
    PSECURITY_DESCRIPTOR whole = descriptor.data();
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (InitializeSecurityDescriptor(&reduced, SECURITY_DESCRIPTOR_REVISION) == 0 ||
        GetSecurityDescriptorDacl(whole, &present, &dacl, &defaulted) == 0 ||
        SetSecurityDescriptorDacl(&reduced, present, dacl, FALSE) == 0 ||
        GetSecurityDescriptorControl(whole, &control, &revision) == 0)
        return false;
    const SECURITY_DESCRIPTOR_CONTROL inheritance = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
    if (SetSecurityDescriptorControl(&reduced, inheritance, control & inheritance) == 0)
        return false;
    PSID group = nullptr;
    if (with_group && (GetSecurityDescriptorGroup(whole, &group, &defaulted) == 0 ||
                       SetSecurityDescriptorGroup(&reduced, group, FALSE) == 0))
        return false;
    return true;
}

// Whether the system refused a file the security descriptor asked for,
// rather than the file: an owner or group that the process may not give
// (another user's, without the privilege to restore files), a descriptor
// that a filesystem does not keep.
bool is_refused_security(DWORD error)
{
    return error == ERROR_INVALID_OWNER || error == ERROR_INVALID_PRIMARY_GROUP || error == ERROR_PRIVILEGE_NOT_HELD ||
           error == ERROR_ACCESS_DENIED || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_SECURITY_DESCR;
}

// Sets security, a self-relative descriptor, on the object open as target
// exactly as it is: its owner, group and DACL; where the owner, then the
// group, is refused, the rest; where the DACL is refused too, nothing.
Error apply_security(HANDLE target, std::vector<unsigned char>& security)
{
    constexpr SECURITY_INFORMATION dacl = DACL_SECURITY_INFORMATION;
    for (const SECURITY_INFORMATION parts :
         {OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | dacl, GROUP_SECURITY_INFORMATION | dacl, dacl}) {
        if (security.empty() || SetKernelObjectSecurity(target, parts, security.data()) != 0)
            return {};
        const DWORD error = GetLastError();
        if (!is_refused_security(error))
            return system_error(error);
    }
    return {};
}

} // namespace

Error copy_security(const Handle& file, const Handle& like_file)
{
    std::vector<unsigned char> security = security_of(like_file);
    if (security.empty())
        return {};
    // Through a handle reopened from the file's own, never by its name; one
    // that may not set the owner where the system refuses that, and none
    // where it refuses even the DACL.
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE target = ReOpenFile(handle_of(file), WRITE_DAC | WRITE_OWNER, share, FILE_FLAG_OPEN_REPARSE_POINT);
    if (target == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        target = ReOpenFile(handle_of(file), WRITE_DAC, share, FILE_FLAG_OPEN_REPARSE_POINT);
    if (target == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_ACCESS_DENIED ? Error() : last_error(); // it keeps what it was made with
    const Handle held(native_of(target));
    return apply_security(target, security);
}

Error create_new(const Folder& folder, const std::string& name, const Handle& like_file, const FileStatus& /*like*/,
                 Handle& file)
{
    // CREATE_NEW fails on any entry of the name, and with
    // FILE_FLAG_OPEN_REPARSE_POINT a link there is never followed, even one
    // that leads nowhere.
    std::wstring path;
    if (const Error error = full_name(folder, name, path))
        return error;
    // The file is made with like_file's security descriptor, so that it is
    // never readable by more than that file was, not even before its first
    // byte.  The creator's handle writes whatever the DACL grants it.  Where
    // the owner, then the group, is refused, the descriptor goes without
    // them (the file is then the process's); where the system refuses the
    // DACL too, the file has its folder's inherited rights.
    std::vector<unsigned char> security = security_of(like_file);
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 4; ++attempt) {
        SECURITY_DESCRIPTOR reduced{};
        SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
        if (attempt == 0 && !security.empty())
            attributes.lpSecurityDescriptor = security.data();
        else if (attempt < 3 && !security.empty() && without_owner(security, attempt == 1, reduced))
            attributes.lpSecurityDescriptor = &reduced;
        else if (attempt < 3)
            continue;
        const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            file = Handle(native_of(handle));
            return {};
        }
        error = GetLastError();
        if (!is_refused_security(error) || attributes.lpSecurityDescriptor == nullptr)
            break;
    }
    return system_error(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
}

namespace {

// file's basic information with attributes as given and every time left
// as it is (a time of 0 changes none).
Error set_attributes(const Handle& file, FILE_BASIC_INFO info, DWORD attributes)
{
    info.CreationTime.QuadPart = 0;
    info.LastAccessTime.QuadPart = 0;
    info.LastWriteTime.QuadPart = 0;
    info.ChangeTime.QuadPart = 0;
    info.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    if (SetFileInformationByHandle(handle_of(file), FileBasicInfo, &info, sizeof info) == 0)
        return last_error();
    return {};
}

} // namespace

Error finish_new(const Handle& file, const Handle& like_file)
{
    // Read-only from the start, the file could not be made again in place
    // of an interrupted restore, nor removed; so the attributes come last,
    // through the handle that wrote it.
    constexpr DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    BY_HANDLE_FILE_INFORMATION like{};
    if (GetFileInformationByHandle(handle_of(like_file), &like) == 0)
        return last_error();
    if ((like.dwFileAttributes & kept) == 0)
        return {};
    FILE_BASIC_INFO info{};
    if (GetFileInformationByHandleEx(handle_of(file), FileBasicInfo, &info, sizeof info) == 0)
        return last_error();
    return set_attributes(file, info, info.FileAttributes | (like.dwFileAttributes & kept));
}

Error replace_if_unchanged(const Folder& folder, const std::string& from, const FileStatus& written,
                           const std::string& to, const FileStatus& expected, Replacement& result)
{
    result = Replacement::done;
    std::wstring target;
    if (const Error error = full_name(folder, to, target))
        return error;
    // Windows cannot swap two names in one step: the file under to is
    // checked, then from renamed over it.  Between the two another program
    // could put a file of its own there, which the rename would replace.
    FileStatus now;
    if (const Error error = status_at(folder, to, false, now))
        return error;
    if (!unchanged(now, expected)) {
        result = Replacement::target_changed;
        return {};
    }
    // The entry under from, opened as itself: once it is found to be the
    // file written, the rename through this handle moves that file and no
    // other, whatever happens to the name meanwhile.
    Handle entry;
    if (const Error error = open_in(folder, from, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, entry))
        return error;
    FileStatus source;
    if (const Error error = status(entry, source))
        return error;
    if (!same_file(source, written) || !source.regular || source.link) {
        result = Replacement::source_changed;
        return {};
    }
    return rename_handle(handle_of(entry), target, true);
}

Error remove_same(const Folder& folder, const std::string& name, const FileStatus& file)
{
    // Opened as itself and deleted through the handle: only the file, never
    // an entry that took the name.
    Handle entry;
    if (const Error error = open_in(folder, name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, entry))
        return error;
    FileStatus now;
    if (const Error error = status(entry, now))
        return error;
    if (!same_file(now, file))
        return {};
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (SetFileInformationByHandle(handle_of(entry), FileDispositionInfo, &disposition, sizeof disposition) == 0)
        return last_error();
    return {};
}

Error remove(const Folder& folder, const std::string& name)
{
    // Through a handle to the entry itself: a file the tools made, which
    // finish_new may have marked read-only, or a link put in its place
    // (removed as a link); never a folder.
    Handle entry;
    if (const Error error = open_in(folder, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, entry))
        return error;
    FILE_BASIC_INFO info{};
    if (GetFileInformationByHandleEx(handle_of(entry), FileBasicInfo, &info, sizeof info) == 0)
        return last_error();
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return system_error(ERROR_ACCESS_DENIED); // as DeleteFile refuses a folder
    if ((info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
        if (const Error error = set_attributes(entry, info, info.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY}))
            return error;
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (SetFileInformationByHandle(handle_of(entry), FileDispositionInfo, &disposition, sizeof disposition) == 0)
        return last_error();
    return entry.close();
}

bool is_absent(const Error& error)
{
    if (error.category() == std::generic_category())
        return error == std::errc::no_such_file_or_directory;
    if (error.category() != std::system_category())
        return false;
    const auto code = static_cast<DWORD>(error.value());
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_CANT_ACCESS_FILE;
}

bool is_name_too_long(const Error& error)
{
    // A name too long is an invalid one to some filesystems.
    return error == system_error(ERROR_FILENAME_EXCED_RANGE) || error == system_error(ERROR_INVALID_NAME);
}

std::size_t longest_name(const Folder& folder)
{
    DWORD longest = 0;
    if (GetVolumeInformationByHandleW(handle_of(folder.handle), nullptr, 0, nullptr, &longest, nullptr, nullptr, 0) ==
            0 ||
        longest == 0)
        return 255;
    return longest;
}

Error sync_filesystem(const Folder& /*folder*/)
{
    return {};
}

Error flush_before_close(const Handle& file)
{
    return FlushFileBuffers(handle_of(file)) != 0 ? Error() : last_error();
}

Error replace_placeholder(const Folder& folder, const Handle& file, const std::string& from, const std::string& to,
                          const FileStatus& placeholder, bool& changed)
{
    // A rename on Windows keeps the file's times.  The file moved must be
    // the one held open: anything else under from is left where it is.
    FileStatus moved;
    if (const Error error = status(file, moved))
        return error;
    Replacement result = Replacement::done;
    const Error error = replace_if_unchanged(folder, from, moved, to, placeholder, result);
    changed = result != Replacement::done;
    return error;
}

Error no_space()
{
    return system_error(ERROR_DISK_FULL);
}

bool is_refusal(const Error& error)
{
    if (error.category() == std::generic_category())
        return error == std::errc::permission_denied;
    return error.category() == std::system_category() && error.value() == ERROR_ACCESS_DENIED;
}

bool is_filesystem_root(const Folder& folder)
{
    return windows_path::is_root(folder.path);
}

bool is_system_folder(const std::string& name)
{
    std::string folded;
    for (const char c : name)
        folded += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return folded == "SYSTEM VOLUME INFORMATION" || folded == "$RECYCLE.BIN";
}

bool is_name_taken(const Error& error)
{
    if (error.category() == std::generic_category())
        return error == std::errc::file_exists;
    if (error.category() != std::system_category())
        return false;
    const auto code = static_cast<DWORD>(error.value());
    return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

Error prepare_standard_streams()
{
    // Windows has no signal for a closed pipe: a write to one fails.  The C
    // runtime took its standard handles at start, and one that was missing
    // or closed then stays unusable, never a handle opened later; so nothing
    // opened here can receive the messages.  Standard output stays in text
    // mode: its lines end in CRLF, as a console program's do.
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE)
        return system_error(ERROR_INVALID_HANDLE);
    SetLastError(NO_ERROR);
    if (GetFileType(output) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)
        return last_error();
    return {};
}

std::string executable_path()
{
    // GetModuleFileName cuts a path that does not fit and then fills the whole
    // buffer: grow it until the path leaves room to spare.
    for (DWORD size = MAX_PATH; size <= DWORD{1} << 16; size *= 2) {
        std::vector<wchar_t> path(size);
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), size);
        if (length == 0)
            return {};
        if (length < size)
            return narrow(path.data(), length);
    }
    return {};
}

// ---- Walking a folder tree ----

namespace {

// Whether held, opened as itself, is a folder and no reparse point (a
// symbolic link, a junction, a mount point), which is refused as POSIX
// refuses a link with O_NOFOLLOW; and which folder it is.
Error check_folder(const Handle& held, FolderIdentity& identity)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle_of(held), &info) == 0)
        return last_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return system_error(ERROR_CANT_ACCESS_FILE);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return system_error(ERROR_DIRECTORY);
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return {};
}

// A self-relative security descriptor whose DACL, protected from what the
// parent passes on, grants everything to the process's user and nothing to
// anyone else: a folder's mode 0700.  Its one entry is passed on to what is
// made inside, so that a file made without a descriptor of its own (the
// mark) is the user's alone too.  The owner is left for the system to give.
Error private_security(std::vector<unsigned char>& security)
{
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0)
        return last_error();
    const Handle held_token(native_of(token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return last_error();
    std::vector<unsigned char> user(size);
    if (GetTokenInformation(token, TokenUser, user.data(), size, &size) == 0)
        return last_error();
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    std::vector<unsigned char> acl_bytes(acl_size);
    auto* acl = reinterpret_cast<ACL*>(acl_bytes.data());
    SECURITY_DESCRIPTOR absolute{};
    if (InitializeAcl(acl, acl_size, ACL_REVISION) == 0 ||
        AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid) ==
            0 ||
        InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) == 0 ||
        SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE) == 0 ||
        SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED) == 0)
        return last_error();
    DWORD length = 0;
    MakeSelfRelativeSD(&absolute, nullptr, &length);
    if (length == 0)
        return last_error();
    security.resize(length);
    if (MakeSelfRelativeSD(&absolute, security.data(), &length) == 0)
        return last_error();
    return {};
}

// Opens the folder at the full path wide, never through a reparse point
// (a symbolic link, a junction, a mount point): one is refused as POSIX
// refuses a link with O_NOFOLLOW.  The folder is held as open_folder holds
// it: without FILE_SHARE_DELETE, so that it cannot be renamed or removed
// while it is held.
Error hold_folder(const std::string& path, const std::wstring& wide, Folder& folder, FolderIdentity& identity)
{
    Handle held;
    if (const Error error = open_folder_handle(wide, false, held))
        return error;
    if (const Error error = check_folder(held, identity))
        return error;
    adopt_folder(std::move(held), path, folder);
    folder.device = identity.device;
    return {};
}

} // namespace

Error open_folder_no_link(const std::string& path, Folder& folder, FolderIdentity& identity)
{
    // A folder to walk: a drive given alone ("D:") is the whole drive.
    std::string extended;
    std::wstring wide;
    if (const Error error = system_path(path.empty() ? std::string(".") : path, current_folder(),
                                        windows_path::DriveAlone::root, extended, wide))
        return error;
    return hold_folder(extended, wide, folder, identity);
}

Error open_subfolder(const Folder& parent, const std::string& name, Folder& folder, FolderIdentity& identity)
{
    // Windows opens by whole paths: the parent's, held so that it still
    // leads there, and the name.  The caller compares the identity with
    // the one it listed.
    std::string extended;
    std::wstring wide;
    if (const Error error = full_name(parent, name, extended, wide))
        return error;
    return hold_folder(extended, wide, folder, identity);
}

Error list_folder(const Folder& folder, std::vector<FolderEntry>& entries)
{
    entries.clear();
    // The entries come from the held handle itself, never from its path.
    std::vector<unsigned char> buffer(std::size_t{64} * 1024);
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (GetFileInformationByHandleEx(handle_of(folder.handle), kind, buffer.data(),
                                         static_cast<DWORD>(buffer.size())) == 0) {
            const DWORD error = GetLastError();
            return error == ERROR_NO_MORE_FILES ? Error() : last_error();
        }
        kind = FileIdBothDirectoryInfo;
        for (std::size_t at = 0;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + at);
            const std::size_t length = info->FileNameLength / sizeof(wchar_t);
            const std::wstring_view name(info->FileName, length);
            if (name != L"." && name != L"..") {
                EntryKind entry_kind = EntryKind::file;
                if ((info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
                    entry_kind = EntryKind::other;
                else if ((info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                    entry_kind = EntryKind::folder;
                entries.push_back(
                    {narrow(info->FileName, length), entry_kind, static_cast<std::uint64_t>(info->FileId.QuadPart)});
            }
            if (info->NextEntryOffset == 0)
                break;
            at += info->NextEntryOffset;
        }
    }
}

// ---- Copying a tree into another folder ----

namespace {

FILETIME file_time(std::int64_t steps)
{
    FILETIME time{};
    time.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(steps));
    time.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(steps) >> 32);
    return time;
}

// Sets the times of the entry at the full path wide, a link itself and not
// what it leads to.
Error set_times_at(const std::wstring& wide, const FileStatus& like)
{
    const HANDLE handle =
        CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    const Handle held(native_of(handle));
    const FILETIME accessed = file_time(like.accessed);
    const FILETIME modified = file_time(like.modified);
    return SetFileTime(handle, nullptr, &accessed, &modified) != 0 ? Error() : last_error();
}

// The layout of a symbolic link's reparse data (REPARSE_DATA_BUFFER of the
// driver kit, which the user-mode headers lack).
struct SymbolicLinkData {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    DWORD flags;
    wchar_t path[1];
};

constexpr DWORD LINK_TAG = 0xA000000C;          // IO_REPARSE_TAG_SYMLINK
constexpr DWORD FOLDER_LINK = 0x1;              // SYMBOLIC_LINK_FLAG_DIRECTORY
constexpr DWORD LINK_WITHOUT_PRIVILEGE = 0x2;   // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
constexpr DWORD GET_REPARSE_POINT = 0x000900A8; // FSCTL_GET_REPARSE_POINT

} // namespace

Error make_folder(const Folder& parent, const std::string& name, Folder& folder, bool& created)
{
    created = false;
    if (!is_plain_name(name))
        return system_error(ERROR_INVALID_NAME);
    std::wstring wide;
    if (const Error error = widen(name, wide))
        return error;
    if (wide.size() * sizeof(wchar_t) > 0xfffe)
        return system_error(ERROR_FILENAME_EXCED_RANGE);
    std::vector<unsigned char> security;
    if (const Error error = private_security(security))
        return error;
    // Made, or else opened, in one call and relative to the parent's handle:
    // between the two no one can put a folder of theirs under the name, and
    // with FILE_OPEN_REPARSE_POINT a link or junction under it is opened as
    // itself, to be refused below.  The access and sharing are those of a
    // held folder (open_folder_handle).
    UNICODE_STRING object_name{};
    object_name.Buffer = wide.data();
    object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = handle_of(parent.handle);
    attributes.ObjectName = &object_name;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    attributes.SecurityDescriptor = security.data();
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    const NTSTATUS result = NtCreateFile(
        &handle, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io, nullptr,
        FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF,
        FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT,
        nullptr, 0);
    if (result < 0) {
        return system_error(RtlNtStatusToDosError(result));
    }
    Handle held(native_of(handle));
    FolderIdentity identity;
    if (const Error error = check_folder(held, identity))
        return error;
    created = io.Information == FILE_CREATED;
    adopt_folder(std::move(held), parent.path + name, folder);
    return {};
}

Error keep_to_self(const Folder& folder)
{
    // The DACL that make_folder gives a new folder, through a handle
    // reopened from the one held; the owner stays (taking it needs a
    // privilege), and an owner may always change the DACL.
    std::vector<unsigned char> security;
    if (const Error error = private_security(security))
        return error;
    const HANDLE target =
        ReOpenFile(handle_of(folder.handle), WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (target == INVALID_HANDLE_VALUE)
        return last_error();
    const Handle held(native_of(target));
    if (SetKernelObjectSecurity(target, DACL_SECURITY_INFORMATION, security.data()) == 0)
        return GetLastError() == ERROR_NOT_SUPPORTED ? Error() : last_error(); // a filesystem without rights (FAT)
    return {};
}

std::uint32_t running_user()
{
    return 0; // as status tells every file's owner
}

Error open_to_append(const Folder& folder, const std::string& name, Handle& file)
{
    std::wstring path;
    if (const Error error = full_name(folder, name, path))
        return error;
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    Handle opened(native_of(handle));
    FileStatus named;
    if (const Error error = status(opened, named))
        return error;
    if (named.link || !named.regular)
        return system_error(ERROR_CANT_ACCESS_FILE);
    LARGE_INTEGER zero{};
    if (SetFilePointerEx(handle, zero, nullptr, FILE_END) == 0)
        return last_error();
    file = std::move(opened);
    return {};
}

Error copy_range(const Handle& /*from*/, std::uint64_t /*offset*/, const Handle& /*to*/, std::uint64_t /*length*/,
                 std::uint64_t& copied, bool& unsupported)
{
    // The caller's block loop, always.  CopyFile2 and CopyFileEx take paths:
    // they would open the source again by its name (which another program
    // may have changed since it was checked), follow what is under either
    // name, and they cannot go on behind what an earlier run wrote.  Between
    // two handles only FSCTL_DUPLICATE_EXTENTS_TO_FILE copies within the
    // system, and only on ReFS, in whole clusters.
    copied = 0;
    unsupported = true;
    return {};
}

Error set_times(const Handle& file, const FileStatus& like)
{
    const FILETIME accessed = file_time(like.accessed);
    const FILETIME modified = file_time(like.modified);
    return SetFileTime(handle_of(file), nullptr, &accessed, &modified) != 0 ? Error() : last_error();
}

Error set_folder_metadata(const Folder& folder, const Handle& like_folder, const FileStatus& like)
{
    // Both folders are reopened through their handles, never by a name: the
    // one copied for reading its descriptor, the one made for writing it.
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE made = ReOpenFile(handle_of(folder.handle), WRITE_DAC | WRITE_OWNER | FILE_WRITE_ATTRIBUTES, share,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (made == INVALID_HANDLE_VALUE)
        return last_error();
    const Handle held(native_of(made));
    std::vector<unsigned char> security;
    const HANDLE copied = ReOpenFile(handle_of(like_folder), READ_CONTROL, share,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (copied != INVALID_HANDLE_VALUE) {
        const Handle source(native_of(copied));
        security = security_of(source);
    }
    // Where the DACL is refused too, the folder stays the user's.
    if (const Error error = apply_security(made, security))
        return error;
    const FILETIME accessed = file_time(like.accessed);
    const FILETIME modified = file_time(like.modified);
    return SetFileTime(made, nullptr, &accessed, &modified) != 0 ? Error() : last_error();
}

Error read_link(const Folder& folder, const std::string& name, std::string& target)
{
    Handle link;
    if (const Error error = open_in(folder, name, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, link))
        return error;
    std::vector<unsigned char> buffer(16 * 1024 + sizeof(SymbolicLinkData));
    DWORD got = 0;
    if (DeviceIoControl(handle_of(link), GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                        static_cast<DWORD>(buffer.size()), &got, nullptr) == 0)
        return last_error();
    SymbolicLinkData data{};
    if (got < offsetof(SymbolicLinkData, path))
        return system_error(ERROR_NOT_SUPPORTED);
    std::memcpy(&data, buffer.data(), offsetof(SymbolicLinkData, path));
    // Junctions and the other kinds of reparse point are no links to copy.
    if (data.tag != LINK_TAG)
        return system_error(ERROR_NOT_SUPPORTED);
    const std::size_t start = offsetof(SymbolicLinkData, path) + data.print_offset;
    if (start + data.print_length > got)
        return system_error(ERROR_INVALID_DATA);
    std::vector<wchar_t> text(data.print_length / sizeof(wchar_t));
    std::memcpy(text.data(), buffer.data() + start, text.size() * sizeof(wchar_t));
    target = narrow(text.data(), text.size());
    return {};
}

Error create_link(const Folder& folder, const std::string& name, const std::string& target, const FileStatus& like)
{
    std::wstring path;
    std::wstring wide_target;
    if (const Error error = full_name(folder, name, path))
        return error;
    if (const Error error = widen(target, wide_target))
        return error;
    // A link to a folder is made as one, as the link copied was.
    const DWORD flags = LINK_WITHOUT_PRIVILEGE | (like.regular ? 0 : FOLDER_LINK);
    if (CreateSymbolicLinkW(path.c_str(), wide_target.c_str(), flags) == 0)
        return last_error();
    return set_times_at(path, like);
}

bool is_link_refused(const Error& error)
{
    return error == system_error(ERROR_PRIVILEGE_NOT_HELD);
}

Error free_space(const Folder& folder, Space& space)
{
    std::wstring wide;
    if (const Error error = widen(folder.path.empty() ? std::string(".\\") : folder.path, wide))
        return error;
    ULARGE_INTEGER available{};
    ULARGE_INTEGER size{};
    if (GetDiskFreeSpaceExW(wide.c_str(), &available, &size, nullptr) == 0)
        return last_error();
    space.available = available.QuadPart;
    space.size = size.QuadPart;
    space.block = 4096;
    return {};
}

// ---- One run at a time over a folder ----

namespace {

// The identity of the folder at the full path wide, opened for its
// attributes alone.
Error hold_for_identity(const std::wstring& wide, Handle& held, FolderIdentity& identity)
{
    const HANDLE handle =
        CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    held = Handle(native_of(handle));
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info) == 0)
        return last_error();
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return {};
}

// The length of the root of a final path: "\\?\C:\", "\\?\UNC\server\share\"
// or "\\?\Volume{...}\".
std::size_t root_length(const std::wstring& path)
{
    const std::wstring_view unc = L"\\\\?\\UNC\\";
    std::size_t at = 4; // behind "\\?\"
    int separators = 1;
    if (path.compare(0, unc.size(), unc) == 0) {
        at = unc.size();
        separators = 2;
    }
    for (; at < path.size(); ++at)
        if (path[at] == L'\\' && --separators == 0)
            return at + 1;
    return path.size();
}

std::wstring lock_name(const wchar_t* kind, const FolderIdentity& identity)
{
    std::wstring name = L"Global\\kestrelfix-tree-";
    name += kind;
    for (const std::uint64_t part : {identity.device, identity.inode}) {
        name += L'-';
        for (int shift = 60; shift >= 0; shift -= 4)
            name += L"0123456789abcdef"[(part >> shift) & 15];
    }
    return name;
}

} // namespace

Error folders_above(const Folder& folder, std::vector<HeldFolder>& above)
{
    above.clear();
    std::vector<wchar_t> buffer(1024);
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle_of(folder.handle), buffer.data(),
                                                       static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
        if (length == 0)
            return last_error();
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(std::size_t{length} + 1);
    }
    std::wstring path(buffer.begin(), buffer.end());
    const std::size_t root = root_length(path);
    while (path.size() > root) {
        // The last component goes; what is left is the folder that held it.
        std::size_t end = path.size();
        while (end > root && path[end - 1] == L'\\')
            --end;
        while (end > root && path[end - 1] != L'\\')
            --end;
        path.resize(std::max(end, root));
        HeldFolder held;
        if (const Error error = hold_for_identity(path, held.handle, held.identity))
            return error;
        held.lockable = true; // the claim is a named object: the folder needs no rights of its own
        above.push_back(std::move(held));
    }
    return {};
}

Error lock_folder(const Handle& /*folder*/, const FolderIdentity& identity, LockMode mode, Handle& lock)
{
    // Two named events per folder: "run" while a run restores it, "in" while
    // runs restore folders in it.  Each claim makes its own event first and
    // then looks for the one that conflicts: of two claims that conflict, at
    // least one sees the other.  A name that exists but may not be opened is
    // another user's claim.  The events go when their last handle closes.
    const bool exclusive = mode == LockMode::exclusive;
    const std::wstring mine = lock_name(exclusive ? L"run" : L"in", identity);
    const std::wstring theirs = lock_name(exclusive ? L"in" : L"run", identity);
    const HANDLE made = CreateEventW(nullptr, TRUE, FALSE, mine.c_str());
    const DWORD made_error = GetLastError();
    if (made == nullptr)
        return system_error(made_error == ERROR_ACCESS_DENIED ? ERROR_LOCK_VIOLATION : made_error);
    Handle held(native_of(made));
    if (exclusive && made_error == ERROR_ALREADY_EXISTS)
        return system_error(ERROR_LOCK_VIOLATION);
    const HANDLE other = OpenEventW(SYNCHRONIZE, FALSE, theirs.c_str());
    if (other != nullptr) {
        CloseHandle(other);
        return system_error(ERROR_LOCK_VIOLATION);
    }
    if (GetLastError() == ERROR_ACCESS_DENIED)
        return system_error(ERROR_LOCK_VIOLATION);
    lock = std::move(held);
    return {};
}

bool is_claimed_elsewhere(const Error& error)
{
    return error == system_error(ERROR_LOCK_VIOLATION);
}

// ---- The console and the process ----

namespace {

HANDLE standard(Stream stream)
{
    return GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

std::atomic<int> interrupts{0};

BOOL WINAPI note_interrupt(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (interrupts.fetch_add(1) == 0)
        return TRUE;
    // The second ends the process at once, as a kill would, with status 1
    // (the system's own handler would end it with STATUS_CONTROL_C_EXIT).
    TerminateProcess(GetCurrentProcess(), 1);
    return TRUE;
}

} // namespace

bool is_terminal(Stream stream)
{
    DWORD mode = 0;
    return GetConsoleMode(standard(stream), &mode) != 0;
}

bool standard_streams_are_one_file()
{
    // A console or a pipe has no file index: it is not told the same.
    BY_HANDLE_FILE_INFORMATION out{};
    BY_HANDLE_FILE_INFORMATION err{};
    return GetFileInformationByHandle(standard(Stream::output), &out) != 0 &&
           GetFileInformationByHandle(standard(Stream::error), &err) != 0 &&
           out.dwVolumeSerialNumber == err.dwVolumeSerialNumber && out.nFileIndexHigh == err.nFileIndexHigh &&
           out.nFileIndexLow == err.nFileIndexLow;
}

Error status_of_stream(Stream stream, FileStatus& status)
{
    const HANDLE handle = standard(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return Error(ERROR_INVALID_HANDLE, std::system_category());
    // The process's own handle: looked at, not taken over (and so not closed).
    Handle held(native_of(handle));
    const Error error = platform::status(held, status);
    held.release();
    return error;
}

Error create_output(const std::string& path, Handle& file, OutputRefusal& refusal)
{
    refusal = OutputRefusal::none;
    // As every path the tools hand the system: whole and extended-length.
    std::string extended;
    std::wstring wide;
    if (const Error error =
            system_path(path, current_folder(), windows_path::DriveAlone::current_folder, extended, wide))
        return error;
    // CREATE_NEW fails on any entry of the name; with the reparse-point
    // flag a link there is never followed, even one that leads nowhere.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        file = Handle(native_of(handle));
        return {};
    }
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
        return last_error();
    handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    Handle opened(native_of(handle));
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        refusal = OutputRefusal::not_regular;
        return {};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info) == 0)
        return last_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        refusal = OutputRefusal::link;
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        refusal = OutputRefusal::not_regular;
    else if (info.nNumberOfLinks != 1)
        refusal = OutputRefusal::other_links;
    if (refusal != OutputRefusal::none)
        return {};
    FILE_END_OF_FILE_INFO end{};
    if (SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) == 0)
        return last_error();
    file = std::move(opened);
    return {};
}

int terminal_columns()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(standard(Stream::error), &info) != 0 && info.srWindow.Right > info.srWindow.Left)
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 0;
}

bool console_is_own()
{
    DWORD processes[2] = {};
    return GetConsoleProcessList(processes, 2) == 1;
}

void watch_interrupts()
{
    SetConsoleCtrlHandler(note_interrupt, TRUE);
}

int interrupt_status()
{
    return interrupts.load() == 0 ? 0 : 1;
}

} // namespace platform
