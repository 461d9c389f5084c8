// out_of_memory_test.cpp -- memory that runs out anywhere after start-up: the run ends as a
// failure it can report, never by an abort, with the log's lines written out.
#include "support/hostile_wp.h"
#include "support/repair_expect.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

constexpr std::int32_t BASE = Y2000_01_01;

// Repairs, then a record that needs repair but has no identifier text: the failure that is
// being handled when memory runs out.
std::string records_failing_at_the_last() {
    std::string records;
    for (int index = 0; index < 12; ++index) {
        records += make_record("R" + std::to_string(index), BASE + index * DAY,
                               BASE + (index + (index % 2 == 0 ? 40 : 1)) * DAY);
    }
    return records + make_record("1234567", BASE, BASE + 40 * DAY);
}

std::string repaired_lines() {
    std::string lines;
    for (int index = 0; index < 12; index += 2) {
        lines += detail_line("R" + std::to_string(index), BASE + index * DAY,
                             BASE + (index + 40) * DAY, 40);
    }
    return lines;
}

RunOptions failing_allocations(long from) {
    RunOptions options;
    options.extra_env = {std::string("LD_PRELOAD=") + KRONFIX_FAULT_SHIM,
                         "KRONFIX_FAIL_ALLOCATION=" + std::to_string(from)};
    return options;
}

} // namespace

// Every allocation after start-up, from the first one on, fails: the caught failure is still
// told, the log keeps its lines and the status is the failure's. Before, the failure path
// allocated the line it prints, and std::bad_alloc ended the process with an abort.
TEST(OutOfMemory, allocations_failing_from_any_point_never_abort_the_run) {
    if (sanitized_build()) {
        GTEST_SKIP() << "the sanitizer runtime owns the allocator, so none can be preloaded";
    }
    if (!binary_takes_preload()) {
        GTEST_SKIP() << "the binary under test is static: no library can be preloaded into it";
    }
    std::string const records = records_failing_at_the_last();
    long allocations = 0;
    {
        TempDir dir;
        TempDir work;
        write_file(dir / "WP.SYS", records);
        RunOptions counting = failing_allocations(0);
        counting.extra_env.push_back("KRONFIX_ALLOCATION_COUNT=" + (work / "count").string());
        auto const result = run_kronfix(dir.path, counting);
        expect_stopped(result, 5, "WP.SYS record 13", "Illegal function call");
        allocations = std::stol(read_file(work / "count"));
    }
    for (long from = 1; from <= allocations + 1; ++from) {
        SCOPED_TRACE("allocations fail from the " + std::to_string(from) + "th on");
        TempDir dir;
        write_file(dir / "WP.SYS", records);

        auto const result = run_kronfix(dir.path, failing_allocations(from));

        // Either the failure at hand, or memory itself, is what ended the run.
        if (result.status == 7) {
            expect_stopped(result, 7, "memory", "Out of memory");
        } else {
            expect_stopped(result, 5, "WP.SYS record 13", "Illegal function call",
                           "taking the identifier: no NUL byte at offsets 2 to 6");
        }
        EXPECT_EQ(read_file(dir / "KRONFIX.LST"), repaired_lines());
    }
}

// The same with a small address space: from the smallest in which the program can be loaded
// at all, every run ends with its failure, never by a signal.
TEST(OutOfMemory, a_small_address_space_never_aborts_the_run) {
    if (sanitized_build()) {
        GTEST_SKIP() << "the sanitizer runtime reserves more address space than any such limit";
    }
    std::string const records = records_failing_at_the_last();
    int loaded = 0;
    for (rlim_t megabytes = 2; megabytes <= 12; ++megabytes) {
        SCOPED_TRACE(std::to_string(megabytes) + " MiB of address space");
        TempDir dir;
        write_file(dir / "WP.SYS", records);
        RunOptions options;
        options.limits = {{RLIMIT_AS, megabytes << 20}};

        auto const result = run_kronfix(dir.path, options);

        if (result.status == 127) {
            continue; // the loader could not map the program's libraries
        }
        ++loaded;
        EXPECT_LT(result.status, 128) << "ended by a signal: " << result.err;
        if (result.status == 7) {
            expect_stopped(result, 7, "memory", "Out of memory");
        } else {
            expect_stopped(result, 5, "WP.SYS record 13", "Illegal function call");
        }
        EXPECT_EQ(read_file(dir / "KRONFIX.LST"), repaired_lines());
    }
    EXPECT_GT(loaded, 0);
}

// Just above the address space the program needs to start, the C++ runtime cannot put memory
// by for the exceptions it throws; the failure at hand then cannot be thrown. Swept over that
// edge in steps of one page: every run ends as out of memory or with its failure, its log
// holding the lines of the repairs made, never by an abort.
TEST(OutOfMemory, the_edge_of_the_address_space_needed_to_start_never_aborts) {
    if (sanitized_build()) {
        GTEST_SKIP() << "the sanitizer runtime reserves more address space than any such limit";
    }
    std::string const records = records_failing_at_the_last();
    std::string const lines = repaired_lines();
    auto run_with = [&](rlim_t bytes, TempDir const& dir) {
        write_file(dir / "WP.SYS", records);
        std::filesystem::remove(dir / "KRONFIX.LST");
        RunOptions options;
        options.limits = {{RLIMIT_AS, bytes}};
        return run_kronfix(dir.path, options);
    };
    // Refused before the program's first instruction: by the loader, or, in a static binary,
    // by the C library's own start, which crashes on the memory it cannot have.
    bool const is_static = !binary_takes_preload();
    auto never_started = [&](RunResult const& result) {
        return result.status == 127 ||
               (is_static && result.status == 128 + SIGSEGV && result.out.empty());
    };
    // The smallest limit, in pages, at which the program gets going.
    constexpr rlim_t PAGE = 4096;
    rlim_t low = (1u << 20) / PAGE;   // nothing starts here
    rlim_t high = (64u << 20) / PAGE; // the run completes its work here
    {
        TempDir dir;
        ASSERT_TRUE(never_started(run_with(low * PAGE, dir)));
        ASSERT_FALSE(never_started(run_with(high * PAGE, dir)));
        while (high - low > 1) {
            rlim_t const middle = (low + high) / 2;
            (never_started(run_with(middle * PAGE, dir)) ? low : high) = middle;
        }
    }
    int ended_by_memory = 0;
    for (rlim_t pages = high; pages < high + 64; ++pages) {
        SCOPED_TRACE(std::to_string(pages * PAGE) + " bytes of address space");
        TempDir dir;
        auto const result = run_with(pages * PAGE, dir);
        if (never_started(result)) {
            continue; // the start, on a page that it needs after all
        }
        EXPECT_TRUE(result.status == 5 || result.status == 7)
            << "status " << result.status << ": " << result.err;
        ended_by_memory += result.status == 7 ? 1 : 0;
        EXPECT_EQ(count_bytes(result.err, '\n'), 1u) << result.err;
        // The lines of the repairs made: each repair's line comes just before its rewrite.
        std::string const log = read_file(dir / "KRONFIX.LST");
        EXPECT_EQ(lines.substr(0, log.size()), log);
        std::size_t const logged = count_bytes(log, '\n');
        std::string const now = read_file(dir / "WP.SYS");
        std::size_t made = 0;
        for (std::size_t index = 0; index < 12; index += 2) {
            made += now.substr(index * 194, 194) != records.substr(index * 194, 194) ? 1u : 0u;
        }
        EXPECT_TRUE(made == logged || made + 1 == logged) << made << " made, " << logged;
    }
    // The band where the runtime has no reserve lies within the sweep.
    EXPECT_GT(ended_by_memory, 0);

    // The same band with a log that cannot be written at all: the ending's own failure, raised
    // without memory, still says which repairs the log lacks.
    for (rlim_t pages = high; pages < high + 64; ++pages) {
        SCOPED_TRACE(std::to_string(pages * PAGE) + " bytes of address space, no room for the log");
        TempDir dir;
        write_file(dir / "WP.SYS", records);
        RunOptions options;
        options.limits = {{RLIMIT_AS, pages * PAGE}, {RLIMIT_FSIZE, 0}};
        options.ignore_sigxfsz = true;
        auto const result = run_kronfix(dir.path, options);
        if (never_started(result)) {
            continue;
        }
        EXPECT_TRUE(result.status == 7 || result.status == 255)
            << "status " << result.status << ": " << result.err;
        std::string const now = read_file(dir / "WP.SYS");
        std::size_t made = 0;
        for (std::size_t index = 0; index < 12; index += 2) {
            made += now.substr(index * 194, 194) != records.substr(index * 194, 194) ? 1u : 0u;
        }
        if (made > 0) {
            std::string const lacking = made == 1
                                            ? "line of 1 repair made"
                                            : "lines of " + std::to_string(made) + " repairs made";
            EXPECT_NE(result.err.find("kronfix: KRONFIX.LST lacks the " + lacking),
                      std::string::npos)
                << result.err;
        }
    }
}

// Memory refused to a system call is memory that ran out.
TEST(OutOfMemory, a_call_refused_for_want_of_memory_is_out_of_memory) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    TempDir dir;
    write_file(dir / "WP.SYS", records_failing_at_the_last());
    write_long_earlier_log(dir.path); // strace follows a name that exists
    auto result =
        run_kronfix(dir.path, under_strace({"-qqq", "-o", "/dev/null", "-P", "KRONFIX.LST", "-e",
                                            "inject=ftruncate:error=ENOMEM"}));
    while (result.err.rfind("strace: ", 0) == 0) {
        result.err.erase(0, result.err.find('\n') + 1);
    }
    // The log's only write-out, while ending after the caught failure, fails for want of
    // memory: printed as the ending's failures are.
    EXPECT_EQ(result.status, 255);
    EXPECT_NE(result.out.find("\a\r\nOut of memory in line No line number in module KRONFIX  at "
                              "address 0004:0003\r\n"),
              std::string::npos);
}

// A refused command line, or a DIR that cannot be entered, is told without memory too.
TEST(OutOfMemory, a_refused_command_line_is_told_without_memory) {
    if (sanitized_build()) {
        GTEST_SKIP() << "the sanitizer runtime owns the allocator, so none can be preloaded";
    }
    if (!binary_takes_preload()) {
        GTEST_SKIP() << "the binary under test is static: no library can be preloaded into it";
    }
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    for (auto const& [args, status] : {
             Case{{"--bogus-argument-with-a-long-name"}, 2},
             Case{{"--undo", "x", "--undo-file", "y"}, 2},
             Case{{"--dry-run", "--undo", "x"}, 2},
             Case{{"--und", "x"}, 2},
             Case{{"--undo-file="}, 2},
             Case{{"-C", "nowhere", "--undo", "x"}, 76},
         }) {
        SCOPED_TRACE(args.front());
        TempDir dir;
        RunOptions options = failing_allocations(1);
        options.args = args;
        auto const result = run_kronfix(dir.path, options);
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.err.rfind("kronfix: ", 0), 0u) << result.err;
        EXPECT_EQ(count_bytes(result.err, '\n'), 1u) << result.err;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    }
}
