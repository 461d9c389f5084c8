// crash_consistency_test.cpp -- a run killed at any moment leaves every record as it was or
// correctly repaired, and a later complete run finishes the work exactly.
#include "support/hostile_wp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <thread>
#include <unistd.h>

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

// How far, in records, a run can be past the last progress its reader has read: its console
// buffer of 64 KiB filled once more, and the pipe, at 10 bytes or more per progress item.
std::size_t records_ahead_at_most(std::size_t pipe_size) {
    return (2 * 64 * 1024 + pipe_size) / 10;
}

struct KilledRun {
    int status = -1;
    std::string console; // every byte the run wrote to standard output
};

// Killed at a moment chosen by the clock: standard output is a file, opened (and emptied)
// here, before the fork, so that a kill before the program starts finds it empty, never
// holding an earlier run's text.
KilledRun kill_after_delay(std::filesystem::path const& dir, std::filesystem::path const& console,
                           std::chrono::microseconds delay) {
    StartOptions options;
    options.out_descriptor = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (options.out_descriptor < 0) {
        return {};
    }
    pid_t const pid = start_kronfix(dir, options);
    close(options.out_descriptor);
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    int const status = wait_kronfix(pid);
    return {status, read_bytes(console)};
}

// Killed at a moment chosen by what it has shown: once its standard output, a pipe of one
// page, has shown record `target`. Past that it can get only so far before the full pipe
// stops it, so the kill lands inside the scan on any machine.
KilledRun kill_after_progress(std::filesystem::path const& dir, std::size_t target) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return {};
    }
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    StartOptions options;
    options.out_descriptor = ends[1];
    pid_t const pid = start_kronfix(dir, options);
    close(ends[1]);
    KilledRun run;
    bool killed = false;
    char chunk[4096];
    for (ssize_t count; (count = read(ends[0], chunk, sizeof chunk)) != 0;) {
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        run.console.append(chunk, static_cast<std::size_t>(count));
        // An item may be split by a read, or by a line end between label and number: the
        // last whole one in what came lately tells.
        std::size_t const from =
            run.console.size() - std::min<std::size_t>(run.console.size(), 8192);
        if (!killed && last_progress_shown(run.console.substr(from)) >= target) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    close(ends[0]);
    run.status = wait_kronfix(pid);
    return run;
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

    // Half the kills at a moment chosen by the clock, anywhere from the start to the end; the
    // other half at a record chosen over the scan, where a moment by the clock may miss it on a
    // machine slower or faster than the one measured.
    std::size_t const ahead = records_ahead_at_most(4096);
    ASSERT_GT(fixture.records, 2 * ahead) << "too few records to place kills inside the scan";
    std::mt19937 random(static_cast<std::uint32_t>(round));
    int placed = 0;
    for (int sequence = 0; sequence < SEQUENCES_PER_ROUND; ++sequence) {
        write_file(wp, fixture.original);
        std::size_t done = 0; // repairs in the file before the next run
        for (int attempt = 0; attempt < KILLS_PER_SEQUENCE; ++attempt) {
            std::filesystem::remove(log_path);
            bool const by_progress = attempt % 2 == 1;
            std::size_t const target = 1 + random() % (fixture.records - ahead - 1);
            auto const delay = std::chrono::duration_cast<std::chrono::microseconds>(
                duration * (static_cast<double>(random()) / 4294967296.0));
            KilledRun const killed = by_progress ? kill_after_progress(dir.path, target)
                                                 : kill_after_delay(dir.path, console, delay);

            SCOPED_TRACE("round " + std::to_string(round) + ", sequence " +
                         std::to_string(sequence) + ", kill " +
                         (by_progress ? "after record " + std::to_string(target) + " was shown"
                                      : "after " + std::to_string(delay.count()) + " us"));
            WpState const state = inspect_wp(fixture, read_bytes(wp));
            ASSERT_EQ(state.problem, "");
            ASSERT_TRUE(state.in_order) << "repairs were made out of record order";
            ASSERT_GE(state.repaired, done) << "a repair was undone";
            ASSERT_TRUE(log_is_truthful(read_bytes(log_path),
                                        expected_log(details, done, fixture.records)));
            if (!by_progress && killed.status == 0) {
                // The run was over before the kill: it cannot count as one.
                ASSERT_EQ(state.repaired, fixture.repairs.size());
                done = 0;
                write_file(wp, fixture.original);
                continue;
            }
            ASSERT_EQ(killed.status, 128 + SIGKILL);
            // Every record shown as passed was repaired before its number was shown.
            std::size_t const shown = last_progress_shown(killed.console);
            EXPECT_GE(state.repaired, repairs_before(fixture, shown));
            if (by_progress) {
                ++placed;
                EXPECT_GE(shown, target);
                EXPECT_LT(shown, fixture.records) << "the placed kill came after the scan";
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
    EXPECT_EQ(placed, SEQUENCES_PER_ROUND * KILLS_PER_SEQUENCE / 2);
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
        kills.push_back({"lseek", when});
    }
    for (int pick = 0; pick < 16; ++pick) {
        kills.push_back({"lseek", 1 + random() % repairs});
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
        // Each repair asks for the file's end once its stamp is stored: the kill on the
        // `when`-th such call comes just after the `when`-th store.
        std::size_t const call = when;
        options.wrapper.push_back("inject=" + syscall +
                                  ":signal=SIGKILL:when=" + std::to_string(call));
        options.extra_env = {LEAK_CHECK_OFF};
        auto const result = run_kronfix(dir.path, options);
        ASSERT_EQ(result.status, 128 + SIGKILL);

        std::size_t const made = syscall == "lseek" ? when : repairs_before(fixture, when - 1);
        // The detail line of a record is written before its rewrite.
        std::size_t const lines = syscall == "lseek" ? when : made;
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
