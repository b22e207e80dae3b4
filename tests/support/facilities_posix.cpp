/*
 * Probes the machine for what some tests need and turns each lack into a sentence for the skip
 * message; an empty string means the test can go on. The probes try the real thing where they can,
 * such as opening a terminal, and otherwise check access to a path. Making a private mount
 * namespace is the exception: it changes the calling process for good.
 */
#include "support/facilities.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.hpp"

namespace {

bool executable(const char* path)
{
    return access(path, X_OK) == 0;
}

std::string missing_package(const char* program, const char* package)
{
    return std::string(program) + " is missing: install the package " + package +
           " (scripts/install-deps tests installs everything the tests use)";
}

} // namespace

std::string missing_root()
{
    if (geteuid() == 0)
        return {};
    return "it needs root (the tests of other users' folders, mounts and ownership run as root: "
           "sudo ctest --test-dir build/test)";
}

std::string missing_setpriv()
{
    if (!executable("/usr/bin/setpriv"))
        return missing_package("setpriv", "util-linux");
    return {};
}

std::string missing_strace()
{
    // Being installed is checked first, so that a missing program is not reported as a kernel or
    // container that forbids tracing.
    if (!executable(strace_installed.c_str()))
        return missing_package("strace", "strace");
    if (!strace_works())
        return "strace may not trace here: the kernel or a container forbids ptrace (allow it, e.g. "
               "sysctl kernel.yama.ptrace_scope=0, or a container with CAP_SYS_PTRACE)";
    return {};
}

std::string missing_pseudo_terminal()
{
    // O_NOCTTY keeps the probe from making this terminal the controlling terminal of the test
    // process.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0)
        return std::string("no pseudo-terminal can be opened (") + std::strerror(errno) +
               "): /dev/pts is not mounted here; in a chroot, mount it first: mount --bind /dev/pts CHROOT/dev/pts";
    close(terminal);
    return {};
}

std::string missing_tmux()
{
    if (!executable("/usr/bin/tmux"))
        return missing_package("tmux", "tmux");
    // tmux gives its shell a pseudo-terminal, so the program alone is not enough.
    return missing_pseudo_terminal();
}

std::string missing_python3()
{
    if (!executable("/usr/bin/python3"))
        return missing_package("python3", "python3");
    return {};
}

std::string missing_program(const char* path, const char* package)
{
    if (!executable(path))
        return missing_package(path, package);
    return {};
}

std::string missing_loop_devices()
{
    if (access("/dev/loop-control", R_OK | W_OK) != 0)
        return std::string("no loop devices (/dev/loop-control: ") + std::strerror(errno) +
               "): a container must be given them, e.g. docker run --privileged, or load the loop module";
    return {};
}

std::string missing_fuse()
{
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return std::string("no FUSE (/dev/fuse: ") + std::strerror(errno) +
               "): a container must be given /dev/fuse (docker run --device /dev/fuse --cap-add SYS_ADMIN), "
               "or load the fuse module";
    return {};
}

std::string enter_private_mount_namespace()
{
    if (std::string missing = missing_root(); !missing.empty())
        return missing;
    // This comes before the mount call below, so that the change of propagation touches only the
    // new namespace and not the one the process came from.
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("no mount namespace of its own can be made (") + std::strerror(errno) +
               "): a container must allow unshare(CLONE_NEWNS), e.g. with CAP_SYS_ADMIN";
    // A new namespace copies the mounts with their sharing, so without this a test's mounts could
    // still spread back; MS_REC covers the mounts below / too.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        // Kept at once, since building the message could change errno. A failure here leaves the
        // process in its new namespace.
        const int error = errno;
        if (error == EINVAL)
            return "mounts cannot be made private because / is not a mount point (a chroot whose folder was not "
                   "mounted): bind-mount the chroot's folder on itself before entering it: mount --bind DIR DIR";
        return std::string("mounts cannot be made private: ") + std::strerror(error);
    }
    return {};
}
