#include "tool/platform.hpp"

#include <cstdlib>

#include <windows.h>

// The manifest sets the process's active code page to UTF-8, so the narrow
// functions below take and give file names as UTF-8 byte strings.

char* executable_path()
{
    // GetModuleFileName cuts a path that does not fit and then fills the whole
    // buffer: grow it until the path leaves room to spare.
    for (DWORD size = MAX_PATH; size <= 1 << 20; size *= 2) {
        char* path = static_cast<char*>(std::malloc(size));
        if (path == nullptr)
            return nullptr;
        const DWORD length = GetModuleFileNameA(nullptr, path, size);
        if (length == 0) {
            std::free(path);
            return nullptr;
        }
        if (length < size)
            return path;
        std::free(path);
    }
    return nullptr;
}

bool rename_no_replace(const char* from, const char* to)
{
    // Without MOVEFILE_REPLACE_EXISTING the move fails when a file or a
    // directory of the new name exists.
    return MoveFileExA(from, to, 0) != 0;
}
