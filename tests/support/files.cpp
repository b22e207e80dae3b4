/*
 * Gives the tests a folder of their own, whole-file input and output, and a look at what a file's
 * metadata holds. ScratchDir owns its folder from constructor to destructor, so paths built from
 * it are good only while the object lives. The file helpers report failure by throwing, the
 * Windows security helpers by an empty string or false. On POSIX systems snapshot_of joins
 * list_dir and read_untouched into parallel vectors in name order, so two snapshots can be
 * compared with ==.
 */
#include "files.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

ScratchDir::ScratchDir()
{
    std::random_device entropy;
    // create_directory returns false when a folder of that name exists already, so a clash just
    // draws another number; other errors throw at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("kestrelfix-test-" + std::to_string(entropy()));
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no scratch folder could be made");
}

ScratchDir::~ScratchDir()
{
    // Tests take rights away from files and folders; give them back first.
    std::error_code ignored;
    // The top folder comes first, since the walk below cannot list it without rights. The
    // error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    // The iterator enters a folder only when it is incremented, after the body has given that
    // folder its rights back, so locked folders nested in each other open one by one.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // permissions() follows links, so changing a link would alter its target, which may lie
        // outside this folder.
        if (!it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, const Bytes& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    // The flush brings out errors of bytes still buffered, which the stream's destructor would
    // swallow. A failed open shows here too, as the stream stays in its failed state.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

Bytes write_encrypted(const fs::path& path, const Bytes& plain)
{
    Bytes encrypted = encipher(plain);
    write_file(path, encrypted);
    return encrypted;
}

Bytes read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    // Stream buffer iterators take the bytes raw, white space included; an empty file gives empty
    // Bytes.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> list_dir(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // u8string() is UTF-8 on each platform but made of char8_t, which std::string does not
        // take directly, hence the copy by iterators.
        const std::u8string name = entry.path().filename().u8string();
        names.emplace_back(name.begin(), name.end());
    }
    // Directory iteration has no set order; sorting makes lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

#ifndef _WIN32
Bytes read_untouched(const fs::path& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path.string());
    Bytes content;
    std::uint8_t buffer[65536];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        content.insert(content.end(), buffer, buffer + got);
    close(fd);
    return content;
}

FolderSnapshot snapshot_of(const fs::path& folder)
{
    FolderSnapshot snapshot;
    snapshot.names = list_dir(folder);
    for (const std::string& name : snapshot.names) {
        const fs::path path = folder / fs::u8path(name);
        struct stat st {};
        // lstat describes a link itself, not its target. The times are noted before the entry is
        // opened for its content.
        if (lstat(path.c_str(), &st) != 0)
            throw std::runtime_error("cannot look at " + path.string());
        // One number for each time: 2 s and 5 ns become 2'000'000'005.
        const auto ns = [](const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
        snapshot.times.push_back({ns(st.st_atim), ns(st.st_mtim), ns(st.st_ctim)});
        snapshot.contents.push_back(read_untouched(path));
    }
    return snapshot;
}
#endif

#ifdef _WIN32
std::string dacl_of(const fs::path& path)
{
    // FILE_FLAG_BACKUP_SEMANTICS lets this open folders as well as files, and READ_CONTROL is the
    // right needed to read the DACL.
    const HANDLE file = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "";
    DWORD needed = 0;
    // This call has no buffer and only asks for the size. If needed stays 0, the condition below
    // goes no further and the result is "".
    GetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<unsigned char> descriptor(needed);
    std::string dacl;
    wchar_t* text = nullptr;
    if (needed != 0 &&
        GetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, descriptor.data(), needed, &needed) != 0 &&
        ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text, nullptr) != 0)
        dacl = fs::path(text).string();
    // The conversion allocates text, which the caller must free; LocalFree accepts null where it
    // never ran.
    LocalFree(text);
    CloseHandle(file);
    return dacl;
}

bool set_dacl(const fs::path& path, const std::string& sddl)
{
    // SetKernelObjectSecurity sets the descriptor as it is; SetSecurityInfo
    // would have Wine add what the folder passes on, protected or not.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(fs::path(sddl).wstring().c_str(), SDDL_REVISION_1,
                                                             &descriptor, nullptr) == 0)
        return false;
    const HANDLE file =
        CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // The handle is tested first, so a failed open gives false without a call on it; the
    // descriptor is freed either way.
    const bool set =
        file != INVALID_HANDLE_VALUE && SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, descriptor) != 0;
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    LocalFree(descriptor);
    return set;
}

std::string user_sid()
{
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0)
        return "";
    // The buffer takes the TOKEN_USER and the SID behind it: at most 16 + 68 bytes in a 64-bit
    // process. User.Sid points into this buffer, so it must live until the SID has been converted.
    std::vector<unsigned char> buffer(256);
    DWORD size = 0;
    std::string sid;
    wchar_t* text = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size) != 0 &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text) != 0)
        sid = fs::path(text).string();
    LocalFree(text);
    CloseHandle(token);
    return sid;
}
#endif
