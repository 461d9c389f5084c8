// baseline_loop.cpp -- the floor kronfix is measured against: the same positioned reads and
// writes of WP.SYS in the current directory, the same fdatasync at the end, and nothing else.
// With --no-sync it leaves out the fdatasync, so the benchmark can show what that costs.
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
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
            store_stamp(record + 24, second - RESET_SECONDS);
            if (::pwrite(descriptor, record + 24, 4, offset + 24) != 4) {
                std::perror("WP.SYS");
                return 1;
            }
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
