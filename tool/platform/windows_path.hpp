// Windows paths as the system takes them: the extended-length form
// (\\?\C:\..., \\?\UNC\server\share\...) of what a person typed.  An
// extended-length path passes no limit of 260 characters, and the system
// hands it on as it is: it resolves no "." or "..", turns no "/" into "\",
// and maps no device name.  So that work is done here, as the system does
// it for an ordinary path.
//
// The rules are string work alone, without a system call, so that they can
// be tested on any system; platform_windows.cpp gives them the current
// folders.
#ifndef KESTRELFIX_TOOL_PLATFORM_WINDOWS_PATH_HPP
#define KESTRELFIX_TOOL_PLATFORM_WINDOWS_PATH_HPP

#include <functional>
#include <string>

namespace windows_path {

// Where a path that is not whole is resolved from.
struct Base {
    // The current folder, a whole path ("C:\work", "\\server\share\work",
    // or one in the extended-length form).
    std::string current;
    // The current folder of a drive other than current's, for a path such
    // as "D:x"; "" for the drive's root.  Unset: every drive's root.
    std::function<std::string(char drive)> drive_current;
};

// What a drive given alone ("D:") names.  Windows takes it for the drive's
// current folder; a whole disk given as "D:" means its root.
enum class DriveAlone { current_folder, root };

// The extended-length form of path, resolved from base as Windows resolves
// an ordinary path: relative to the current folder, "D:x" to the current
// folder of drive D, "\x" to the root of the current drive (or share);
// either slash separates, runs of them count as one, "." and ".." are taken
// away (".." never above the root).  Separators at the end become one
// backslash, so that "dir\" still names a folder only.  Components keep
// their trailing dots and spaces.  A path already in the extended-length
// form (\\?\ or \??\) and one of the device namespace (\\.\) are taken as
// they are.  Returns false, leaving extended alone, when path names no
// file: it is empty, a share without its server or name, or not whole and
// base cannot make it whole.
bool to_extended(const std::string& path, const Base& base, std::string& extended,
                 DriveAlone drive_alone = DriveAlone::current_folder);

// Whether path, in the extended-length form, is the root of a drive, a
// share or a volume: nothing below the root.
bool is_root(const std::string& path);

// Whether name (a single component) is one of the devices that Windows
// finds under that name in every folder: CON, PRN, AUX, NUL, COM1 to COM9,
// LPT1 to LPT9, CONIN$, CONOUT$, in any case.
bool is_device_name(const std::string& name);

} // namespace windows_path

#endif
