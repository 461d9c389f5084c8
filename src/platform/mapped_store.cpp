// mapped_store.cpp -- the mapping, the stores and the fault that a page past the end raises.
#include "platform/mapped_store.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t storing = 0;
sigjmp_buf store_fault;
bool handler_installed = false;

// A fault while storing is the file's end (or a page the system could not give); any other
// is a fault of the program's own, which then ends it as it would have without us.
extern "C" void on_bus_error(int signal_number) {
    if (storing != 0) {
        siglongjmp(store_fault, 1);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
}

void install_handler() {
    if (handler_installed) {
        return;
    }
    struct sigaction handler {};
    handler.sa_handler = on_bus_error;
    sigemptyset(&handler.sa_mask);
    // Not blocked in the handler: the jump out leaves the mask as it was, so a later fault is
    // caught again.
    handler.sa_flags = SA_NODEFER;
    sigaction(SIGBUS, &handler, nullptr);
    handler_installed = true;
}

// Kept apart, with nothing to destroy, so the jump out of the handler skips nothing.
bool store_bytes(volatile unsigned char* target, char const* bytes, std::size_t size) {
    storing = 1;
    if (sigsetjmp(store_fault, 0) != 0) {
        storing = 0;
        return false;
    }
    for (std::size_t index = size; index > 0; --index) {
        target[index - 1] = static_cast<unsigned char>(bytes[index - 1]);
    }
    storing = 0;
    return true;
}

} // namespace

MappedStore store_through_mapping(int descriptor, off_t offset, char const* bytes,
                                  std::size_t size) {
    static long const page = ::sysconf(_SC_PAGESIZE);
    install_handler();
    off_t const first_page = offset - offset % page;
    off_t const end = offset + static_cast<off_t>(size);
    auto const length = static_cast<std::size_t>((end - first_page + page - 1) / page * page);
    void* base = MAP_FAILED;
    do {
        base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, first_page);
    } while (base == MAP_FAILED && errno == EINTR);
    if (base == MAP_FAILED) {
        return MappedStore{MappedStoreResult::map_failed, errno};
    }
    auto* const target = static_cast<volatile unsigned char*>(base) + (offset - first_page);
    bool const stored = store_bytes(target, bytes, size);
    ::munmap(base, length);
    return MappedStore{stored ? MappedStoreResult::stored : MappedStoreResult::fault, 0};
}
