// Scratch folders and whole-file reads and writes for the tests.
#ifndef KESTRELFIX_TESTS_FILES_HPP
#define KESTRELFIX_TESTS_FILES_HPP

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "cipher.hpp"

namespace fs = std::filesystem;

// A new empty folder, removed with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / fs::u8path(name); }

private:
    fs::path path_;
};

void write_file(const fs::path& path, const Bytes& content);

// Writes plain, enciphered behind the marker, to path; returns what was written.
Bytes write_encrypted(const fs::path& path, const Bytes& plain);
Bytes read_file(const fs::path& path);

#ifndef _WIN32
// The content of a file, read without changing its access time (O_NOATIME:
// the tests own their files, or run as root).
Bytes read_untouched(const fs::path& path);

// The names, contents and times (access, modification, change, in ns) of
// every entry of a folder, read without changing them.
struct FolderSnapshot {
    std::vector<std::string> names;
    std::vector<Bytes> contents;
    std::vector<std::array<long long, 3>> times;

    bool operator==(const FolderSnapshot&) const = default;
};
FolderSnapshot snapshot_of(const fs::path& folder);
#endif

#ifdef _WIN32
// The DACL of the file at path, as SDDL text ("" where the system tells none).
std::string dacl_of(const fs::path& path);

// Gives the file at path the DACL in SDDL text, exactly as it is (nothing
// of the folder's is added).
bool set_dacl(const fs::path& path, const std::string& sddl);

// The SID of the user the tests run as, as text.
std::string user_sid();
#endif

// The names in folder, sorted, as UTF-8 text.
std::vector<std::string> list_dir(const fs::path& folder);

#endif
