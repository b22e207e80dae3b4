// Preloaded into the tool by the tests: malloc and operator new fail for the
// one request size named in KESTRELFIX_TEST_FAILING_MALLOC_SIZE, as they would
// with no memory left, and hand every other request to the allocator they
// stand in front of.  Both are needed: under AddressSanitizer operator new
// does not go through malloc.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <dlfcn.h>

namespace {

using Malloc = void* (*)(std::size_t);

std::size_t failing_size()
{
    const char* text = std::getenv("KESTRELFIX_TEST_FAILING_MALLOC_SIZE");
    return text == nullptr ? 0 : static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

} // namespace

extern "C" void* malloc(std::size_t size)
{
    static const Malloc next = reinterpret_cast<Malloc>(dlsym(RTLD_NEXT, "malloc"));
    // Not cached: a sanitizer's runtime allocates before the environment is set up.
    if (size != 0 && size == failing_size()) {
        errno = ENOMEM;
        return nullptr;
    }
    return next(size);
}

void* operator new(std::size_t size)
{
    using New = void* (*)(std::size_t);
    static const New next = reinterpret_cast<New>(dlsym(RTLD_NEXT, "_Znwm"));
    if (size != 0 && size == failing_size())
        throw std::bad_alloc();
    return next(size);
}
