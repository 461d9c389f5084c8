// fault_shim.cpp -- preloaded into a run to make memory fail on purpose.
//
// KRONFIX_FAIL_ALLOCATION=N   from the N-th allocation after the program's first act (its
//                             first sigaction) on, every allocation fails with ENOMEM;
//                             N=0 only counts, and the count goes to KRONFIX_ALLOCATION_COUNT.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
// These are glibc's own names for its allocator. Calling them directly needs no dlsym lookup,
// which could itself allocate and re-enter malloc below. Blocks come from the ordinary heap, so
// free needs no replacement.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Stays false until the first sigaction call, so allocations made while the process starts up
// neither count nor fail.
bool counting = false;
long allocations = 0;
long fail_from = -1; // -1: not read yet

// Runs inside malloc, so it must not allocate; getenv and strtol do not. An unset variable gives
// 0, which fails nothing.
long fail_setting() {
    if (fail_from < 0) {
        char const* text = std::getenv("KRONFIX_FAIL_ALLOCATION");
        fail_from = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
    }
    return fail_from;
}

// With N=3, counted calls 1 and 2 succeed, and call 3 and every later one fail. Failed calls are
// counted too.
bool allocation_fails() {
    if (!counting) {
        return false;
    }
    ++allocations;
    long const from = fail_setting();
    if (from > 0 && allocations >= from) {
        // The real allocator is not called on this path, so errno has to be set here.
        errno = ENOMEM;
        return true;
    }
    return false;
}

// Registered with atexit, so a run that ends by a signal or _exit leaves no count. Plain open and
// write with a stack buffer avoid the allocation that a stdio stream would make.
void write_count() {
    char const* path = std::getenv("KRONFIX_ALLOCATION_COUNT");
    if (path == nullptr) {
        return;
    }
    int const descriptor = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (descriptor >= 0) {
        char text[32];
        int const length = std::snprintf(text, sizeof text, "%ld\n", allocations);
        (void)!::write(descriptor, text, static_cast<std::size_t>(length));
        ::close(descriptor);
    }
}

using SigactionFunction = int (*)(int, struct sigaction const*, struct sigaction*);

} // namespace

extern "C" {

void* malloc(std::size_t size) {
    return allocation_fails() ? nullptr : __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    return allocation_fails() ? nullptr : __libc_calloc(count, size);
}
// On a forced failure the old block is left as it was and still belongs to the caller, as realloc
// promises.
void* realloc(void* pointer, std::size_t size) {
    return allocation_fails() ? nullptr : __libc_realloc(pointer, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return allocation_fails() ? nullptr : __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    return allocation_fails() ? nullptr : __libc_memalign(alignment, size);
}
int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    if (allocation_fails()) {
        // This function reports errors through its return value; `*result` is not written on a
        // forced failure.
        return ENOMEM;
    }
    *result = __libc_memalign(alignment, size);
    return *result == nullptr ? ENOMEM : 0;
}

int sigaction(int number, struct sigaction const* action, struct sigaction* old) {
    // RTLD_NEXT finds the next definition after this one, normally the C library's. The lookup
    // comes before counting starts, so whatever it allocates is not counted.
    static auto const next = reinterpret_cast<SigactionFunction>(dlsym(RTLD_NEXT, "sigaction"));
    if (!counting) {
        counting = true;
        std::atexit(write_count);
    }
    return next(number, action, old);
}

} // extern "C"
