// undo_kill_test.cpp -- a run with --undo-file killed at any moment leaves an undo file that
// covers every repair it made: --undo then gives back WP.SYS byte for byte.
#include "support/hostile_wp.h"
#include "support/kronfix_run.h"
#include "support/repair_expect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int KILLS = 60;

RunResult undo(std::filesystem::path const& dir) {
    RunOptions options;
    options.args = {"--undo", "undo.txt"};
    return run_kronfix(dir, options);
}

} // namespace

TEST(UndoAfterKill, gives_back_the_original_after_a_sigkill_at_any_moment) {
    WpFixture const fixture = make_wp_fixture(SANITIZER_BUILD ? 50'000 : 150'000, 100, 4242);
    TempDir dir;
    auto const wp = dir / "WP.SYS";
    StartOptions options;
    options.wrapper = {"sh", "-c", "exec \"$0\" --undo-file undo.txt"};
    auto clean = [&] {
        write_file(wp, fixture.original);
        std::filesystem::remove(dir / "undo.txt");
        std::filesystem::remove(dir / "KRONFIX.LST");
    };

    auto duration = Clock::duration::max();
    for (int run = 0; run < 2; ++run) {
        clean();
        auto const started = Clock::now();
        ASSERT_EQ(wait_kronfix(start_kronfix(dir.path, options)), 0);
        duration = std::min(duration, Clock::now() - started);
    }
    ASSERT_TRUE(read_bytes(wp) == fixture.repaired);

    std::mt19937 random(17);
    int mid_scan = 0;
    for (int kill_number = 0; kill_number < KILLS; ++kill_number) {
        clean();
        auto const delay = std::chrono::duration_cast<std::chrono::microseconds>(
            duration * (static_cast<double>(random()) / 4294967296.0));
        pid_t const pid = start_kronfix(dir.path, options);
        std::this_thread::sleep_for(delay);
        kill(pid, SIGKILL);
        int const status = wait_kronfix(pid);
        SCOPED_TRACE("kill " + std::to_string(kill_number) + " after " +
                     std::to_string(delay.count()) + " us, status " + std::to_string(status));
        std::string const left = read_bytes(wp);
        WpState const state = inspect_wp(fixture, left);
        ASSERT_EQ(state.problem, "");
        bool const some_repaired = left != fixture.original;
        mid_scan += some_repaired && left != fixture.repaired ? 1 : 0;

        std::string const undo_text = read_bytes(dir / "undo.txt");
        if (undo_text.find('\n') == std::string::npos) {
            // Killed before the first line was whole: no repair may have been made yet.
            ASSERT_FALSE(some_repaired);
            continue;
        }
        auto const undone = undo(dir.path);
        // Only a kill inside the write of the last line may leave it cut, and then that
        // line's repair was never made.
        bool const cut = undo_text.back() != '\n';
        EXPECT_EQ(undone.status, cut ? 4 : 0) << undone.err;
        ASSERT_TRUE(read_bytes(wp) == fixture.original)
            << "repairs made " << state.repaired << ", undo: " << undone.out.substr(0, 300);
    }
    // Most kills must land inside the scan, or the test proves little.
    EXPECT_GE(mid_scan, KILLS / 3);
}

// Killed on entering a chosen write: of the undo file's first line, of an entry, or of a
// rewrite. A line written after its rewrite, not before, fails here every time.
TEST(UndoAfterKill, gives_back_the_original_after_a_sigkill_at_a_chosen_write) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    WpFixture const fixture = make_wp_fixture(2000, 50, 99);
    std::size_t const repairs = fixture.repairs.size();
    struct Placement {
        std::string file;
        std::string call;
        std::size_t when;
    };
    std::vector<Placement> const placements{
        {"undo.txt", "write", 1},
        {"undo.txt", "write", 2},
        {"undo.txt", "write", 3},
        {"undo.txt", "write", repairs + 1},
        // A repair asks for the file's end once its stamp is stored.
        {"undo.txt", "fdatasync", 1},
        {"WP.SYS", "lseek", 1},
        {"WP.SYS", "lseek", 2},
        {"WP.SYS", "lseek", repairs},
        {"WP.SYS", "fdatasync", 1},
    };
    for (auto const& placement : placements) {
        SCOPED_TRACE(placement.call + " " + std::to_string(placement.when) + " of " +
                     placement.file);
        TempDir dir;
        write_file(dir / "WP.SYS", fixture.original);
        RunOptions options =
            under_strace({"-o", "/dev/null", "-P", (dir / placement.file).string(), "-e",
                          "inject=" + placement.call +
                              ":signal=SIGKILL:when=" + std::to_string(placement.when)});
        options.args = {"--undo-file", "undo.txt"};
        auto const killed = run_kronfix(dir.path, options);
        ASSERT_EQ(killed.status, 128 + SIGKILL);
        ASSERT_EQ(inspect_wp(fixture, read_bytes(dir / "WP.SYS")).problem, "");
        // Killed before the header: an empty undo file, which gives back nothing and fails not.
        auto const undone = undo(dir.path);
        EXPECT_EQ(undone.status, 0) << undone.err;
        EXPECT_TRUE(read_bytes(dir / "WP.SYS") == fixture.original) << undone.out;
    }
}
