/*
 * Finds the built programs and starts the tool through run(), which each platform implements
 * itself. A wrapper from the environment becomes the program, with the tool as its argument.
 */
#include "process.hpp"

#include <cstdlib>
#include <sstream>

std::string kestrelfix_path()
{
    return built_program(KESTRELFIX_EXE);
}

std::string built_program(std::string path)
{
#ifdef _WIN32
    // Cross-built and run under Wine: the build folder's Unix path lies on
    // drive Z:.
    if (!path.empty() && path[0] == '/') {
        for (char& c : path)
            if (c == '/')
                c = '\\';
        path = "Z:" + path;
    }
#endif
    return path;
}

const char* kestrelfix_wrapper()
{
    return std::getenv("KESTRELFIX_TEST_WRAPPER");
}

RunResult run_kestrelfix(const std::vector<std::string>& args, const RunOptions& options)
{
    const char* wrapper = kestrelfix_wrapper();
    // A variable set to nothing counts as unset.
    if (wrapper == nullptr || *wrapper == '\0')
        return run(kestrelfix_path(), args, options);

    // Words are split at white space, with no quoting: "/usr/bin/valgrind -q" runs valgrind with
    // -q, the tool's path and then args.
    std::istringstream words(wrapper);
    std::string program;
    words >> program;
    std::vector<std::string> wrapped_args;
    for (std::string word; words >> word;)
        wrapped_args.push_back(word);
    wrapped_args.push_back(kestrelfix_path());
    wrapped_args.insert(wrapped_args.end(), args.begin(), args.end());
    return run(program, wrapped_args, options);
}
