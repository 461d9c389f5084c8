// baseline_loop.cpp -- the floor kronfix is measured against: the same positioned reads of
// WP.SYS in the current directory, the same stamp stores through a mapped 256 KiB window of
// the file, the same fdatasync at the end, and nothing else. With --no-sync it leaves out the
// fdatasync, so the benchmark can show what that costs.
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t RECORD_SIZE = 194;
constexpr std::int64_t LIMIT_SECONDS = 30 * 86'400;
constexpr std::int32_t RESET_SECONDS = 20 * 86'400;

std::int32_t load_stamp(unsigned char const* at) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
        static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24);
}

void store_stamp(unsigned char* at, std::int32_t stamp) {
    auto const value = static_cast<std::uint32_t>(stamp);
    for (int index = 0; index < 4; ++index) {
        at[index] = static_cast<unsigned char>(value >> (8 * index) & 0xFF);
    }
}

} // namespace

int main(int argc, char** argv) {
    bool const sync = !(argc == 2 && std::string_view(argv[1]) == "--no-sync");
    int const descriptor = ::open("WP.SYS", O_RDWR);
    if (descriptor < 0) {
        std::perror("WP.SYS");
        return 1;
    }
    unsigned char record[RECORD_SIZE];
    // One page longer than the step it moves by, so a stamp across a step's end still fits.
    constexpr off_t WINDOW = 256 * 1024;
    constexpr off_t MAPPED = WINDOW + 4096;
    unsigned char* window = nullptr;
    off_t window_start = 0;
    std::int64_t number = 0;
    std::int64_t rewritten = 0;
    for (;;) {
        ++number;
        off_t const offset = static_cast<off_t>(number - 1) * static_cast<off_t>(RECORD_SIZE);
        if (::pread(descriptor, record, RECORD_SIZE, offset) != static_cast<ssize_t>(RECORD_SIZE)) {
            break;
        }
        std::int32_t const first = load_stamp(record + 24);
        std::int32_t const second = load_stamp(record + 28);
        if (std::int64_t{second} - first > LIMIT_SECONDS) {
            off_t const at = offset + 24;
            if (window == nullptr || at < window_start || at + 4 > window_start + MAPPED) {
                if (window != nullptr) {
                    ::munmap(window, static_cast<std::size_t>(MAPPED));
                }
                window_start = at - at % WINDOW;
                void* const mapped =
                    ::mmap(nullptr, static_cast<std::size_t>(MAPPED), PROT_READ | PROT_WRITE,
                           MAP_SHARED, descriptor, window_start);
                if (mapped == MAP_FAILED) {
                    std::perror("WP.SYS");
                    return 1;
                }
                window = static_cast<unsigned char*>(mapped);
            }
            store_stamp(window + (at - window_start), second - RESET_SECONDS);
            ++rewritten;
        }
    }
    if (sync && ::fdatasync(descriptor) != 0) {
        std::perror("WP.SYS");
        return 1;
    }
    ::close(descriptor);
    // Once, after the loop: the benchmark checks that every run did the same work.
    std::fprintf(stderr, "checked %lld rewritten %lld\n", static_cast<long long>(number - 1),
                 static_cast<long long>(rewritten));
    return 0;
}
