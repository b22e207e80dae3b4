// Runs a command with its standard output thrown away and prints the CPU
// time it took, user + system, in seconds to a tenth of a millisecond, and
// its peak resident memory in KiB, both from wait4.  GNU time rounds the time
// to hundredths, which is too coarse for a ratio near 1.
// Usage: cpu_time COMMAND [ARGUMENT...]   prints: SECONDS PEAK_KIB
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: cpu_time COMMAND [ARGUMENT...]\n");
        return EXIT_FAILURE;
    }
    const pid_t child = fork();
    if (child == -1) {
        std::perror("cpu_time: fork");
        return EXIT_FAILURE;
    }
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null == -1 || dup2(null, STDOUT_FILENO) == -1)
            _exit(126);
        execvp(argv[1], argv + 1);
        std::perror("cpu_time: exec");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) == -1) {
        std::perror("cpu_time: wait4");
        return EXIT_FAILURE;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "cpu_time: %s failed\n", argv[1]);
        return EXIT_FAILURE;
    }
    const double seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("%.4f %ld\n", seconds, usage.ru_maxrss);
    return EXIT_SUCCESS;
}
