// bench_wp.cpp -- makes, restores and checks the benchmark's WP.SYS files.
//
//   bench_wp generate FILE N            writes N records, every 100th one needing repair
//   bench_wp restore FILE N             puts the broken stamps back, then syncs the file
//   bench_wp verify FILE N original     the file is exactly what generate wrote
//   bench_wp verify FILE N repaired     the file is what one repair run must leave
//   bench_wp restore-each N EVERY FILE...            restore for many files of N records
//   bench_wp verify-each N original|repaired EVERY FILE...   verify for many files
//
// generate, restore and verify take EVERY, the record interval of repairs (default 100), as
// an optional last argument; a file must be restored and verified with the EVERY it was made
// with. The many-file forms serve the small-directory row, where a process per file would
// cost more than the runs it prepares.
//
// Every record is a function of its number alone, so restoring rewrites only the 4 bytes
// of each repaired record instead of copying the whole file back.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t RECORD_SIZE = 194;
std::int64_t repair_every = 100;
constexpr std::int32_t SECONDS_PER_DAY = 86'400;
constexpr std::int32_t LIMIT_SECONDS = 30 * SECONDS_PER_DAY;
constexpr std::int32_t RESET_SECONDS = 20 * SECONDS_PER_DAY;
constexpr std::int32_t EARLIEST_STAMP = 852'076'800; // 1997-01-01
constexpr std::size_t CHUNK_RECORDS = 8192;

std::uint32_t mix(std::uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    value ^= value >> 33;
    return static_cast<std::uint32_t>(value);
}

bool needs_repair(std::int64_t number) {
    return number % repair_every == 0;
}

struct Stamps {
    std::int32_t first;
    std::int32_t second;
};

Stamps original_stamps(std::int64_t number) {
    std::uint32_t const hash = mix(static_cast<std::uint64_t>(number));
    auto const first = static_cast<std::int32_t>(EARLIEST_STAMP + hash % 500'000'000U);
    std::int32_t span = 0;
    if (needs_repair(number)) {
        // 30 days and 1 second up to about 430 days: the log's day field stays 3 wide.
        span = LIMIT_SECONDS + 1 + static_cast<std::int32_t>((hash >> 4) % (400U * 86'400U));
    } else {
        // Up to exactly 30 days, and now and then a second stamp before the first.
        span =
            static_cast<std::int32_t>((hash >> 4) % static_cast<std::uint32_t>(LIMIT_SECONDS + 1));
        if ((hash & 0xF) == 0) {
            span = -span;
        }
    }
    return Stamps{first, first + span};
}

void store_stamp(char* at, std::int32_t stamp) {
    auto const value = static_cast<std::uint32_t>(stamp);
    for (int index = 0; index < 4; ++index) {
        at[index] = static_cast<char>(value >> (8 * index) & 0xFF);
    }
}

void make_record(std::int64_t number, bool repaired, char* record) {
    // The ident: "R" and five base-36 digits, ended by a NUL at offset 6.
    std::uint64_t rest = static_cast<std::uint64_t>(number);
    record[0] = 'R';
    for (int index = 5; index >= 1; --index) {
        record[index] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[rest % 36];
        rest /= 36;
    }
    record[6] = '\0';
    std::uint32_t filler = mix(static_cast<std::uint64_t>(number) + 0x9e3779b97f4a7c15ULL);
    for (std::size_t index = 7; index < RECORD_SIZE; ++index) {
        filler = filler * 1'664'525U + 1'013'904'223U;
        record[index] = static_cast<char>(filler >> 24);
    }
    Stamps stamps = original_stamps(number);
    if (repaired && needs_repair(number)) {
        stamps.first = stamps.second - RESET_SECONDS;
    }
    store_stamp(record + 24, stamps.first);
    store_stamp(record + 28, stamps.second);
}

[[noreturn]] void fail(std::string const& what) {
    std::fprintf(stderr, "bench_wp: %s\n", what.c_str());
    std::exit(1);
}

[[noreturn]] void fail_errno(std::string const& what) {
    fail(what + ": " + std::strerror(errno));
}

void write_all(int descriptor, char const* data, std::size_t size, std::string const& path) {
    while (size > 0) {
        ssize_t const count = ::write(descriptor, data, size);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            fail_errno(path);
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
}

void generate(std::string const& path, std::int64_t records) {
    std::string const temporary = path + ".tmp";
    int const descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (descriptor < 0) {
        fail_errno(temporary);
    }
    std::vector<char> chunk(CHUNK_RECORDS * RECORD_SIZE);
    for (std::int64_t first = 1; first <= records;) {
        std::size_t filled = 0;
        for (; filled < CHUNK_RECORDS && first <= records; ++filled, ++first) {
            make_record(first, false, chunk.data() + filled * RECORD_SIZE);
        }
        write_all(descriptor, chunk.data(), filled * RECORD_SIZE, temporary);
    }
    if (::fdatasync(descriptor) != 0 || ::close(descriptor) != 0) {
        fail_errno(temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        fail_errno(path);
    }
}

void restore(std::string const& path, std::int64_t records) {
    int const descriptor = ::open(path.c_str(), O_WRONLY);
    if (descriptor < 0) {
        fail_errno(path);
    }
    for (std::int64_t number = repair_every; number <= records; number += repair_every) {
        char stamp[4];
        store_stamp(stamp, original_stamps(number).first);
        off_t const offset = static_cast<off_t>(number - 1) * static_cast<off_t>(RECORD_SIZE) + 24;
        if (::pwrite(descriptor, stamp, sizeof stamp, offset) !=
            static_cast<ssize_t>(sizeof stamp)) {
            fail_errno(path);
        }
    }
    // Every timed run then starts from clean pages in the cache, not from a varying
    // amount of writeback still pending.
    if (::fdatasync(descriptor) != 0 || ::close(descriptor) != 0) {
        fail_errno(path);
    }
}

void verify(std::string const& path, std::int64_t records, bool repaired) {
    int const descriptor = ::open(path.c_str(), O_RDONLY);
    if (descriptor < 0) {
        fail_errno(path);
    }
    std::vector<char> chunk(CHUNK_RECORDS * RECORD_SIZE);
    char expected[RECORD_SIZE];
    std::int64_t number = 1;
    for (;;) {
        ssize_t count = 0;
        std::size_t filled = 0;
        while (filled < chunk.size() &&
               (count = ::read(descriptor, chunk.data() + filled, chunk.size() - filled)) > 0) {
            filled += static_cast<std::size_t>(count);
        }
        if (count < 0) {
            fail_errno(path);
        }
        if (filled % RECORD_SIZE != 0) {
            fail(path + ": length is not a whole number of records");
        }
        for (std::size_t at = 0; at < filled; at += RECORD_SIZE, ++number) {
            make_record(number, repaired, expected);
            if (number > records || std::memcmp(chunk.data() + at, expected, RECORD_SIZE) != 0) {
                fail(path + ": record " + std::to_string(number) + " is not as expected");
            }
        }
        if (filled < chunk.size()) {
            break;
        }
    }
    ::close(descriptor);
    if (number != records + 1) {
        fail(path + ": holds " + std::to_string(number - 1) + " records, not " +
             std::to_string(records));
    }
}

std::int64_t whole_number(char const* text, std::string const& what) {
    char* end = nullptr;
    std::int64_t const value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value < 1) {
        fail(what + " must be a whole number of at least 1");
    }
    return value;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 4) {
        fail("usage: bench_wp generate|restore|verify FILE RECORDS [original|repaired] [EVERY]");
    }
    std::string const command = argv[1];
    if (command == "restore-each" && argc >= 5) {
        std::int64_t const records = whole_number(argv[2], "the number of records");
        repair_every = whole_number(argv[3], "the repair interval");
        for (int index = 4; index < argc; ++index) {
            restore(argv[index], records);
        }
        return 0;
    }
    if (command == "verify-each" && argc >= 6) {
        std::int64_t const records = whole_number(argv[2], "the number of records");
        bool const repaired = std::string(argv[3]) == "repaired";
        repair_every = whole_number(argv[4], "the repair interval");
        for (int index = 5; index < argc; ++index) {
            verify(argv[index], records, repaired);
        }
        return 0;
    }
    std::string const path = argv[2];
    std::int64_t const records = whole_number(argv[3], "the number of records");
    int const every_at = command == "verify" ? 5 : 4;
    if (argc == every_at + 1) {
        repair_every = whole_number(argv[every_at], "the repair interval");
    } else if (argc > every_at + 1) {
        fail("too many arguments");
    }
    if (command == "generate") {
        generate(path, records);
    } else if (command == "restore") {
        restore(path, records);
    } else if (command == "verify" && argc >= 5) {
        verify(path, records, std::string(argv[4]) == "repaired");
    } else {
        fail("unknown command " + command);
    }
    return 0;
}
