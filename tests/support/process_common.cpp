#include "process.hpp"

std::string kestrelfix_path()
{
    return KESTRELFIX_EXE;
}

RunResult run_kestrelfix(const std::vector<std::string>& args, const RunOptions& options)
{
    return run(kestrelfix_path(), args, options);
}
