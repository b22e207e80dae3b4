// The smallest C++ program linked as the tool is (the C++ and C runtime
// libraries loaded, one line printed): its peak resident memory is what any
// such program costs before it does any work, the baseline for the tool's.
#include <cstdio>
#include <string>

int main(int argc, char* argv[])
{
    const std::string name = argc > 0 ? argv[0] : "";
    std::printf("%s\n", name.c_str());
    return 0;
}
