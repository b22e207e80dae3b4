// What a test needs of the machine beyond the build: root, other programs,
// a terminal, mounts of its own.  Each check returns "" when the facility is
// there, else a reason for the skip that names what is missing and how to
// get it, so that a run on a bare machine or in a chroot says what to fix.
#ifndef KESTRELFIX_TESTS_FACILITIES_HPP
#define KESTRELFIX_TESTS_FACILITIES_HPP

#include <string>

#include <gtest/gtest.h>

#ifndef _WIN32

// The test process runs as root.
std::string missing_root();

// /usr/bin/setpriv, which runs commands as an unprivileged user.
std::string missing_setpriv();

// strace is installed and may trace here.
std::string missing_strace();

// A pseudo-terminal can be opened (/dev/pts is mounted).
std::string missing_pseudo_terminal();

// tmux is installed and can give a shell a terminal.
std::string missing_tmux();

// python3 is installed.
std::string missing_python3();

// The program at path, of the Debian package named, is installed.
std::string missing_program(const char* path, const char* package);

// Loop devices can be made (/dev/loop-control), for filesystem images.
std::string missing_loop_devices();

// FUSE filesystems can be mounted (/dev/fuse).
std::string missing_fuse();

// Moves the calling process into a mount namespace of its own whose mounts
// do not propagate back, so that what the test mounts is seen by it and its
// children alone and goes when it ends.  Needs root.
std::string enter_private_mount_namespace();

#endif

// Skips the test, with the reason, unless check() found the facility.
#define REQUIRE_FACILITY(check)                                                                                        \
    do {                                                                                                               \
        if (const std::string& missing_facility_reason = (check); !missing_facility_reason.empty())                    \
            GTEST_SKIP() << missing_facility_reason;                                                                   \
    } while (0)

#endif
