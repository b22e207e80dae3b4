// The few services of the operating system that the C library does not offer.
// One implementation file per platform: platform_posix.cpp, platform_windows.cpp.
#ifndef KESTRELFIX_TOOL_PLATFORM_HPP
#define KESTRELFIX_TOOL_PLATFORM_HPP

// The full path of the running executable, in storage from malloc, or a null
// pointer where the system cannot tell it.
char* executable_path();

// Renames from to to.  Never replaces: fails, and changes nothing, when an
// entry named to exists (a file, a directory or a symbolic link).
bool rename_no_replace(const char* from, const char* to);

#endif
