/*
 * Prints a fatal error, then exits without running callers' local destructors.
 */
#include "format/report.hpp"

#include <cstdio>
#include <cstdlib>

void fail(const char* message, const char* path)
{
    std::fflush(stdout);
    std::fprintf(stderr, message, path);
    std::exit(EXIT_FAILURE);
}
