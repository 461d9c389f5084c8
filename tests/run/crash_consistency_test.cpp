// crash_consistency_test.cpp -- a run killed at any moment leaves every record as it was or
// correctly repaired, and a later complete run finishes the work exactly.
#include "support/hostile_wp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 10;
constexpr int SEQUENCES_PER_ROUND = 2;
constexpr int KILLS_PER_SEQUENCE = 10; // 10 x 2 x 10 = 200 kills at random moments

// Large enough that a kill at a random moment lands in the scan; smaller under the
// sanitizers, which slow the binary down, or as chosen.
std::size_t crash_records() {
    if (char const* chosen = std::getenv("KRONFIX_CRASH_RECORDS")) {
        return std::stoul(chosen);
    }
    return SANITIZER_BUILD ? 100'000 : 300'000;
}

std::string number_item(std::size_t value) {
    return " " + std::to_string(value) + " ";
}

// What the log of a run over a file whose first `done` repairs are made already must hold,
// up to its last line, whose time is the clock's.
std::string expected_log(std::vector<std::string> const& details, std::size_t done,
                         std::size_t records) {
    std::string log;
    for (std::size_t index = done; index < details.size(); ++index) {
        log += details[index];
    }
    log += "-----------------------------------------\r\n";
    log += "Number of records checked: " + number_item(records) + "\r\n";
    log += "Number of records updated: " + number_item(details.size() - done) + "\r\n";
    log += "Finished: ";
    return log;
}

// A killed run's log holds whole 512-byte write-outs of the right lines, or, killed after
// closing it, the whole log.
::testing::AssertionResult log_is_truthful(std::string const& log, std::string const& expected) {
    bool const whole_write_outs =
        log.size() % 512 == 0 && expected.compare(0, log.size(), log) == 0;
    bool const complete = log.compare(0, expected.size(), expected) == 0;
    if (whole_write_outs || complete) {
        return ::testing::AssertionSuccess();
    }
    std::size_t same = 0;
    while (same < log.size() && same < expected.size() && log[same] == expected[same]) {
        ++same;
    }
    return ::testing::AssertionFailure() << "log of " << log.size() << " bytes departs at byte "
                                         << same << " from what the run had to write";
}

std::size_t repairs_before(WpFixture const& fixture, std::size_t record_index) {
    return static_cast<std::size_t>(
        std::lower_bound(fixture.repairs.begin(), fixture.repairs.end(), record_index) -
        fixture.repairs.begin());
}

} // namespace

class KilledAtRandomMoments : public ::testing::TestWithParam<int> {};

TEST_P(KilledAtRandomMoments, leave_every_record_as_it_was_or_correctly_repaired) {
    int const round = GetParam();
    WpFixture const fixture =
        make_wp_fixture(crash_records(), 100, 7000 + static_cast<std::uint32_t>(round));
    TempDir dir;
    auto const wp = dir / "WP.SYS";
    auto const log_path = dir / "KRONFIX.LST";
    auto const console = dir / "console.out";

    // One uninterrupted run: the result every interrupted series must reach, and the
    // duration over which the kills are spread.
    // The shorter of two runs, so that a slow first one on a busy machine does not spread the
    // kills past the end of most runs.
    auto duration = Clock::duration::max();
    for (int run = 0; run < 2; ++run) {
        write_file(wp, fixture.original);
        auto const started = Clock::now();
        ASSERT_EQ(wait_kronfix(start_kronfix(dir.path)), 0);
        duration = std::min(duration, Clock::now() - started);
    }
    ASSERT_TRUE(read_bytes(wp) == fixture.repaired) << "the uninterrupted run";
    std::vector<std::string> const details = detail_lines(read_bytes(log_path));
    ASSERT_EQ(details.size(), fixture.repairs.size());

    StartOptions to_console;
    to_console.out = console;
    std::mt19937 random(static_cast<std::uint32_t>(round));
    int landed = 0;
    int during_scan = 0;
    for (int sequence = 0; sequence < SEQUENCES_PER_ROUND; ++sequence) {
        write_file(wp, fixture.original);
        std::size_t done = 0; // repairs in the file before the next run
        int kills = 0;
        for (int attempt = 0; kills < KILLS_PER_SEQUENCE && attempt < 6 * KILLS_PER_SEQUENCE;
             ++attempt) {
            std::filesystem::remove(log_path);
            // The child cuts the console file only once it runs: a kill before that would
            // leave the last completed run's progress in it.
            std::filesystem::remove(console);
            auto const delay = std::chrono::duration_cast<std::chrono::microseconds>(
                duration * (static_cast<double>(random()) / 4294967296.0));
            pid_t const pid = start_kronfix(dir.path, to_console);
            std::this_thread::sleep_for(delay);
            kill(pid, SIGKILL);
            int const status = wait_kronfix(pid);

            SCOPED_TRACE("round " + std::to_string(round) + ", sequence " +
                         std::to_string(sequence) + ", kill after " +
                         std::to_string(delay.count()) + " us");
            WpState const state = inspect_wp(fixture, read_bytes(wp));
            ASSERT_EQ(state.problem, "");
            ASSERT_TRUE(state.in_order) << "repairs were made out of record order";
            ASSERT_GE(state.repaired, done) << "a repair was undone";
            ASSERT_TRUE(log_is_truthful(read_bytes(log_path),
                                        expected_log(details, done, fixture.records)));
            if (status == 0) {
                // The run was over before the kill: it cannot count as one.
                ASSERT_EQ(state.repaired, fixture.repairs.size());
                done = 0;
                write_file(wp, fixture.original);
                continue;
            }
            ASSERT_EQ(status, 128 + SIGKILL);
            ++kills;
            ++landed;
            // Every record shown as passed was repaired before its number was shown.
            std::size_t const shown = last_progress_shown(read_bytes(console));
            EXPECT_GE(state.repaired, repairs_before(fixture, shown));
            if (shown > 0 && shown < fixture.records) {
                ++during_scan;
            }
            done = state.repaired;
        }

        // A complete run after the kills leaves what one uninterrupted run leaves.
        std::filesystem::remove(log_path);
        ASSERT_EQ(wait_kronfix(start_kronfix(dir.path)), 0);
        ASSERT_TRUE(read_bytes(wp) == fixture.repaired)
            << "the complete run after the kills of sequence " << sequence;
        std::string const log = read_bytes(log_path);
        std::string const expected = expected_log(details, done, fixture.records);
        EXPECT_TRUE(log.compare(0, expected.size(), expected) == 0)
            << "the log of the complete run after the kills of sequence " << sequence;
    }
    EXPECT_EQ(landed, SEQUENCES_PER_ROUND * KILLS_PER_SEQUENCE);
    // Shown progress proves a kill came after the scan had begun and before its end.
    EXPECT_GE(during_scan, landed / 2);
}

INSTANTIATE_TEST_SUITE_P(TenRounds, KilledAtRandomMoments, ::testing::Range(0, ROUNDS));

namespace {

bool strace_can_trace() {
    return have_program("strace") && std::system("strace -qq -o /dev/null true 2>/dev/null") == 0;
}

struct PlacedKill {
    std::string syscall; // killed on entering this call on WP.SYS for the `when`-th time
    std::size_t when;
};

} // namespace

// Exact placement: killed on entering the n-th read or rewrite of WP.SYS, the file holds
// exactly the repairs made before it, and the log exactly the write-outs made before it.
TEST(KilledAtChosenCalls, leave_exactly_the_repairs_made_before_the_kill) {
    if (!strace_can_trace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    constexpr std::size_t RECORDS = 2000;
    WpFixture const fixture = make_wp_fixture(RECORDS, 10, 99);
    std::size_t const repairs = fixture.repairs.size();
    TempDir dir;
    write_file(dir / "WP.SYS", fixture.original);
    ASSERT_EQ(run_kronfix(dir.path).status, 0);
    std::vector<std::string> const details = detail_lines(read_bytes(dir / "KRONFIX.LST"));
    ASSERT_EQ(details.size(), repairs);

    std::vector<PlacedKill> kills;
    std::mt19937 random(5);
    for (std::size_t when : {std::size_t{1}, std::size_t{2}, repairs - 1, repairs}) {
        kills.push_back({"mmap", when});
    }
    for (int pick = 0; pick < 16; ++pick) {
        kills.push_back({"mmap", 1 + random() % repairs});
    }
    // The read after the last record is the one that finds the end.
    for (std::size_t when : {std::size_t{1}, std::size_t{2}, RECORDS, RECORDS + 1}) {
        kills.push_back({"pread64", when});
    }
    for (int pick = 0; pick < 16; ++pick) {
        kills.push_back({"pread64", 1 + random() % RECORDS});
    }

    for (auto const& [syscall, when] : kills) {
        SCOPED_TRACE(syscall + " number " + std::to_string(when));
        write_file(dir / "WP.SYS", fixture.original);
        std::filesystem::remove(dir / "KRONFIX.LST");
        RunOptions options;
        // Counted over the calls on WP.SYS only, whatever the loader and the runtime read.
        options.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-P", "WP.SYS", "-e"};
        options.wrapper.push_back("trace=" + syscall);
        options.wrapper.push_back("-e");
        options.wrapper.push_back("inject=" + syscall +
                                  ":signal=SIGKILL:when=" + std::to_string(when));
        options.extra_env = {LEAK_CHECK_OFF};
        auto const result = run_kronfix(dir.path, options);
        ASSERT_EQ(result.status, 128 + SIGKILL);

        std::size_t const made = syscall == "mmap" ? when - 1 : repairs_before(fixture, when - 1);
        // The detail line of a record is written before its rewrite.
        std::size_t const lines = syscall == "mmap" ? when : made;
        WpState const state = inspect_wp(fixture, read_bytes(dir / "WP.SYS"));
        ASSERT_EQ(state.problem, "");
        EXPECT_TRUE(state.in_order);
        EXPECT_EQ(state.repaired, made);

        std::string handed;
        for (std::size_t index = 0; index < lines; ++index) {
            handed += details[index];
        }
        EXPECT_EQ(read_bytes(dir / "KRONFIX.LST"), handed.substr(0, handed.size() / 512 * 512));
    }

    // A complete run afterwards finishes the work.
    ASSERT_EQ(run_kronfix(dir.path).status, 0);
    EXPECT_TRUE(read_bytes(dir / "WP.SYS") == fixture.repaired);
}
