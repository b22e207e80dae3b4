// Preloaded into the tool by the tests: malloc and operator new fail, as they
// would with no memory left, for the requests that the environment picks,
// and hand every other request to the allocator they stand in front of.
// Both are needed: under AddressSanitizer operator new does not go through
// malloc.
//
//   KESTRELFIX_TEST_FAILING_MALLOC_SIZE     the one request size that fails;
//                                           unset or 0: any size, once one of
//                                           the others below is set
//   KESTRELFIX_TEST_FAILING_MALLOC_THREAD   only on the Nth thread that the
//                                           process starts (1 is the first)
//   KESTRELFIX_TEST_FAILING_MALLOC_ARM      only on a thread that asked for a
//                                           block of this size before (that
//                                           request itself is served)
//   KESTRELFIX_TEST_FAILING_MALLOC_SKIP     the first N requests that would
//                                           fail are served
//   KESTRELFIX_TEST_FAILING_MALLOC_TIMES    only N requests fail (after those
//                                           skipped); the later ones are served
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <dlfcn.h>
#include <pthread.h>

namespace {

using Malloc = void* (*)(std::size_t);

std::size_t setting(const char* name)
{
    const char* text = std::getenv(name);
    return text == nullptr ? 0 : static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

// Which thread this is: 0 for the first, then 1, 2, ... in the order the
// threads were started.
__attribute__((tls_model("initial-exec"))) thread_local std::size_t thread_number = 0;
std::atomic<std::size_t> threads_started{0};
// The thread asked for a block of the arming size.
__attribute__((tls_model("initial-exec"))) thread_local bool armed = false;
std::atomic<std::size_t> matched{0}; // requests that would fail, so far
// In operator new, whose request the allocator behind it may hand on to
// malloc: that one is the same request, looked at once.
__attribute__((tls_model("initial-exec"))) thread_local bool in_new = false;

// Whether a request of size fails.  Not cached: a sanitizer's runtime
// allocates before the environment is set up.
bool fails(std::size_t size)
{
    if (size == 0)
        return false;
    const std::size_t failing = setting("KESTRELFIX_TEST_FAILING_MALLOC_SIZE");
    const std::size_t thread = setting("KESTRELFIX_TEST_FAILING_MALLOC_THREAD");
    const std::size_t arm = setting("KESTRELFIX_TEST_FAILING_MALLOC_ARM");
    if (failing == 0 && thread == 0 && arm == 0)
        return false;
    if (failing != 0 && size != failing)
        return false;
    if (thread != 0 && thread_number != thread)
        return false;
    if (arm != 0 && !armed)
        return false;
    const std::size_t skip = setting("KESTRELFIX_TEST_FAILING_MALLOC_SKIP");
    const std::size_t times = setting("KESTRELFIX_TEST_FAILING_MALLOC_TIMES");
    if (skip == 0 && times == 0)
        return true;
    const std::size_t seen = matched.fetch_add(1);
    return seen >= skip && (times == 0 || seen - skip < times);
}

// A request of the arming size, served, arms the thread that made it.
void note(std::size_t size)
{
    if (!armed && size != 0 && size == setting("KESTRELFIX_TEST_FAILING_MALLOC_ARM"))
        armed = true;
}

struct Start {
    void* (*routine)(void*);
    void* argument;
    std::size_t number;
};

void* started(void* start_argument)
{
    Start start = *static_cast<Start*>(start_argument);
    std::free(start_argument);
    thread_number = start.number;
    return start.routine(start.argument);
}

} // namespace

extern "C" void* malloc(std::size_t size)
{
    static const Malloc next = reinterpret_cast<Malloc>(dlsym(RTLD_NEXT, "malloc"));
    if (in_new)
        return next(size);
    if (fails(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    note(size);
    return next(size);
}

// Each thread started learns its number.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the names of the system header are reserved
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    static const Malloc plain = reinterpret_cast<Malloc>(dlsym(RTLD_NEXT, "malloc"));
    auto* start = static_cast<Start*>(plain(sizeof(Start)));
    if (start == nullptr)
        return EAGAIN;
    *start = {routine, argument, threads_started.fetch_add(1) + 1};
    const int error = next(thread, attributes, started, start);
    if (error != 0)
        std::free(start);
    return error;
}

// The allocator that this one stands in front of frees what it gave.
void* operator new(std::size_t size) // NOLINT(misc-new-delete-overloads,cert-dcl54-cpp)
{
    using New = void* (*)(std::size_t);
    static const New next = reinterpret_cast<New>(dlsym(RTLD_NEXT, "_Znwm"));
    if (fails(size))
        throw std::bad_alloc();
    note(size);
    in_new = true;
    void* const block = next(size);
    in_new = false;
    return block;
}
