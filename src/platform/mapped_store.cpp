// mapped_store.cpp -- the mapping, the stores and the fault that a page past the end raises.
#include "platform/mapped_store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t storing = 0;
sigjmp_buf store_fault;
bool handler_installed = false;

// One window of the file stays mapped from one store to the next: repairs lie close together,
// and a mapping per store would cost more than the store. The pages of a window are mapped
// only when touched, so a cut by the owner meets a store exactly as it meets a fresh mapping.
constexpr off_t WINDOW_SIZE = 256 * 1024;
struct Window {
    int descriptor = -1;
    off_t start = 0;
    std::size_t length = 0;
    unsigned char* base = nullptr;
};
Window window;

// The bytes being stored: a fault elsewhere, or a SIGBUS that another process sent, is none
// of the store's.
unsigned char volatile* store_from = nullptr;
unsigned char volatile* store_to = nullptr;

// A fault while storing is the file's end (or a page the system could not give); any other
// is a fault of the program's own, which then ends it as it would have without us.
extern "C" void on_bus_error(int signal_number, siginfo_t* info, void* /*context*/) {
    bool const sent = info->si_code <= 0; // kill(2), sigqueue(3), tgkill(2)
    auto* const address = static_cast<unsigned char*>(info->si_addr);
    if (storing != 0 && !sent && address >= store_from && address < store_to) {
        siglongjmp(store_fault, 1);
    }
    if (storing != 0 && sent) {
        return; // the store goes on
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    if (sent) {
        raise(signal_number); // a fault comes back by itself when the handler returns
    }
}

void install_handler() {
    if (handler_installed) {
        return;
    }
    struct sigaction handler {};
    handler.sa_sigaction = on_bus_error;
    sigemptyset(&handler.sa_mask);
    // Not blocked in the handler: the jump out leaves the mask as it was, so a later fault is
    // caught again.
    handler.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGBUS, &handler, nullptr);
    // A fault while SIGBUS is blocked kills the process outright, whatever the handler.
    sigset_t bus{};
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    sigprocmask(SIG_UNBLOCK, &bus, nullptr);
    handler_installed = true;
}

// Out of line, so that no variable of the jump's caller changes after the jump point (at -O2
// g++ would otherwise keep the loop's counter in a register the jump may clobber). Within one
// page the bytes go in one store, so the owner never reads half of them new; across two, the
// last first, so a fault on the later page comes before any byte is stored.
// Stored without reading first: a read would fault the page in once more before the store's
// own fault.
[[gnu::noinline]] void copy_bytes(unsigned char volatile* target, char const* bytes,
                                  std::size_t size, bool one_page) {
    if (one_page && size == 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes, 4);
        std::memcpy(const_cast<unsigned char*>(target), &value, 4);
        return;
    }
    for (std::size_t index = size; index > 0; --index) {
        target[index - 1] = static_cast<unsigned char>(bytes[index - 1]);
    }
}

// Kept apart, with nothing to destroy, so the jump out of the handler skips nothing.
bool store_bytes(unsigned char volatile* target, char const* bytes, std::size_t size,
                 bool one_page) {
    store_from = target;
    store_to = target + size;
    storing = 1;
    if (sigsetjmp(store_fault, 0) != 0) {
        storing = 0;
        return false;
    }
    copy_bytes(target, bytes, size, one_page);
    storing = 0;
    return true;
}

bool in_window(int descriptor, off_t offset, off_t end) {
    return window.base != nullptr && window.descriptor == descriptor && offset >= window.start &&
           end <= window.start + static_cast<off_t>(window.length);
}

// 0, or the errno of the mapping.
int map_aligned(int descriptor, off_t offset, off_t end, off_t unit) {
    off_t const start = offset - offset % unit;
    auto const length = static_cast<std::size_t>((end - start + unit - 1) / unit * unit);
    void* base = MAP_FAILED;
    do {
        base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, start);
    } while (base == MAP_FAILED && errno == EINTR);
    if (base == MAP_FAILED) {
        return errno;
    }
    window = Window{descriptor, start, length, static_cast<unsigned char*>(base)};
    return 0;
}

int map_window(int descriptor, off_t offset, off_t end) {
    release_mapping();
    int const error = map_aligned(descriptor, offset, end, WINDOW_SIZE);
    if (error != ENOMEM) {
        return error;
    }
    // Short of address space: the pages of the bytes alone may still fit.
    static off_t const page = ::sysconf(_SC_PAGESIZE);
    return map_aligned(descriptor, offset, end, page);
}

} // namespace

MappedStore store_through_mapping(int descriptor, off_t offset, char const* bytes,
                                  std::size_t size) {
    install_handler();
    off_t const end = offset + static_cast<off_t>(size);
    if (!in_window(descriptor, offset, end)) {
        if (int const error = map_window(descriptor, offset, end); error != 0) {
            return MappedStore{MappedStoreResult::map_failed, error};
        }
    }
    static off_t const page = ::sysconf(_SC_PAGESIZE);
    bool const one_page = offset / page == (end - 1) / page;
    bool const stored = store_bytes(window.base + (offset - window.start), bytes, size, one_page);
    return MappedStore{stored ? MappedStoreResult::stored : MappedStoreResult::fault, 0};
}

void put_back_after_cut(int descriptor, off_t offset, char const* previous, std::size_t size,
                        off_t file_end) {
    off_t const end = offset + static_cast<off_t>(size);
    if (!in_window(descriptor, offset, end)) {
        return;
    }
    std::array<char, 4> restore{};
    std::size_t const count = std::min(size, restore.size());
    for (std::size_t index = 0; index < count; ++index) {
        restore[index] = offset + static_cast<off_t>(index) < file_end ? previous[index] : '\0';
    }
    // From the last byte: a page wholly past the end faults before anything is put back.
    store_bytes(window.base + (offset - window.start), restore.data(), count, false);
}

void release_mapping() {
    if (window.base != nullptr) {
        ::munmap(window.base, window.length);
        window = Window{};
    }
}
