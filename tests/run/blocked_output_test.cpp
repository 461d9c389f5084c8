// blocked_output_test.cpp -- a stopping signal sent while the program's output cannot go on: a
// pipe nobody reads, a reader that read a little and stopped, a terminal stopped with Ctrl-S.
// Each must end the run, the preview or the undo by that signal, not leave it blocked.
#include "support/hostile_wp.h"
#include "support/repair_expect.h"
#include "support/tmux_terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// How long a process may take to end once stopped: far above what it needs, so that a slow
// machine never fails the test and a blocked process always does.
constexpr auto END_BOUND = 30s;

std::string proc_file(pid_t pid, std::string const& name) {
    return read_bytes("/proc/" + std::to_string(pid) + "/" + name);
}

// Whether `pid` sleeps inside a write to what its `descriptor` names (the program may write
// through a copy of it) that waits for a pipe or a terminal: state S, the call in progress
// write(2), and the wait one of a pipe or of a terminal's output.
bool blocked_writing(pid_t pid, int descriptor) {
    std::string const stat = proc_file(pid, "stat");
    std::size_t const name_end = stat.rfind(") ");
    if (name_end == std::string::npos || stat.compare(name_end + 2, 1, "S") != 0) {
        return false;
    }
    unsigned number = 0;
    unsigned written = 0;
    if (std::sscanf(proc_file(pid, "syscall").c_str(), "%u 0x%x ", &number, &written) != 2 ||
        number != SYS_write) {
        return false;
    }
    std::string const fds = "/proc/" + std::to_string(pid) + "/fd/";
    std::error_code failed;
    auto const target = std::filesystem::read_symlink(fds + std::to_string(written), failed);
    if (failed ||
        target != std::filesystem::read_symlink(fds + std::to_string(descriptor), failed) ||
        failed) {
        return false;
    }
    std::string const wchan = proc_file(pid, "wchan");
    return wchan.find("pipe_write") != std::string::npos ||
           wchan.find("tty_write") != std::string::npos || wchan == "wait_woken";
}

// Polls until `pid` is blocked writing to `descriptor`; false when it ended or the bound passed.
bool wait_until_blocked(pid_t pid, int descriptor, bool child = true) {
    auto const deadline = std::chrono::steady_clock::now() + END_BOUND;
    while (std::chrono::steady_clock::now() < deadline && !(child && has_ended(pid))) {
        if (blocked_writing(pid, descriptor)) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The status of our child once it ended, or -1 after killing it when it was still running
// after the bound.
int wait_for_end(pid_t pid) {
    auto const deadline = std::chrono::steady_clock::now() + END_BOUND;
    while (!has_ended(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    if (!has_ended(pid)) {
        kill(pid, SIGKILL);
        wait_kronfix(pid);
        return -1;
    }
    return wait_kronfix(pid);
}

std::size_t bytes_in_pipe(int descriptor) {
    int count = 0;
    ioctl(descriptor, FIONREAD, &count);
    return static_cast<std::size_t>(count);
}

void read_some(int descriptor, std::size_t size) {
    std::string chunk(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        ssize_t const count = read(descriptor, chunk.data() + done, size - done);
        ASSERT_GT(count, 0);
        done += static_cast<std::size_t>(count);
    }
}

struct Pipe {
    Pipe() {
        if (pipe2(ends, O_CLOEXEC) != 0) {
            ends[0] = ends[1] = -1;
        }
    }
    ~Pipe() {
        close_writer();
        if (ends[0] >= 0) {
            close(ends[0]);
        }
    }
    Pipe(Pipe const&) = delete;
    Pipe& operator=(Pipe const&) = delete;
    void close_writer() {
        if (ends[1] >= 0) {
            close(ends[1]);
            ends[1] = -1;
        }
    }
    int reader() const { return ends[0]; }
    int writer() const { return ends[1]; }
    int ends[2] = {-1, -1};
};

struct Stop {
    int number;
    std::string name;
};

// The stderr line of a stopped program; the record it names, or -1 when it is not that line.
long stopped_at(std::string const& err, std::string const& name) {
    std::string const start = "kronfix: stopped by " + name + " after checking WP.SYS record ";
    if (err.rfind(start, 0) != 0 || err.empty() || err.back() != '\n' ||
        err.find('\n') != err.size() - 1) {
        return -1;
    }
    return std::stol(err.substr(start.size()));
}

} // namespace

class BlockedOutput : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The console stream writes about 12 bytes per record, the log a line per repair: both
        // far more than a pipe holds.
        scan_ = new WpFixture(make_wp_fixture(200'000, 50, 1414));
        TempDir dir;
        write_file(dir / "WP.SYS", scan_->original);
        ASSERT_EQ(wait_kronfix(start_kronfix(dir.path)), 0);
        reference_lines_ =
            new std::vector<std::string>(detail_lines(read_bytes(dir / "KRONFIX.LST")));
        ASSERT_EQ(reference_lines_->size(), scan_->repairs.size());
        // Every record repaired: the undo tells each entry, over a megabyte of report.
        every_ = new WpFixture(make_wp_fixture(20'000, 1, 1415));
    }
    static void TearDownTestSuite() {
        delete scan_;
        delete reference_lines_;
        delete every_;
    }

    // A directory holding WP.SYS as a run with an undo file left it, and that undo file.
    void prepare_undo(std::string const& extra_lines = {}) {
        write_file(dir_ / "WP.SYS", every_->original);
        StartOptions options;
        options.wrapper = {"sh", "-c", "exec \"$0\" --undo-file undo.txt"};
        ASSERT_EQ(wait_kronfix(start_kronfix(dir_.path, options)), 0);
        ASSERT_TRUE(read_bytes(dir_ / "WP.SYS") == every_->repaired);
        if (!extra_lines.empty()) {
            write_file(dir_ / "undo.txt", read_bytes(dir_ / "undo.txt") + extra_lines);
        }
    }

    void SetUp() override {
        ASSERT_NE(reference_lines_, nullptr) << "the undisturbed reference run failed";
    }

    static WpFixture* scan_;
    static std::vector<std::string>* reference_lines_;
    static WpFixture* every_;
    TempDir dir_;
};

WpFixture* BlockedOutput::scan_ = nullptr;
std::vector<std::string>* BlockedOutput::reference_lines_ = nullptr;
WpFixture* BlockedOutput::every_ = nullptr;

// Fault: SIGTERM to a run blocked on standard output interrupted a write that had stored part
// of its bytes; the rest was written in a loop, that write blocked, and the run lived on.
TEST_F(BlockedOutput, a_run_into_a_pipe_that_stopped_taking_bytes_ends_by_the_signal) {
    // Bytes the reader takes once the run is blocked, and then reads no more: enough to free
    // pages of the pipe (less frees none, and the run stays blocked as it was).
    for (std::size_t const taken : {std::size_t{0}, std::size_t{20'000}}) {
        SCOPED_TRACE("the reader took " + std::to_string(taken) + " bytes");
        write_file(dir_ / "WP.SYS", scan_->original);
        std::filesystem::remove(dir_ / "KRONFIX.LST");
        Pipe out;
        StartOptions options;
        options.out_descriptor = out.writer();
        options.err = dir_ / "err";
        pid_t const pid = start_kronfix(dir_.path, options);
        out.close_writer();
        ASSERT_TRUE(wait_until_blocked(pid, STDOUT_FILENO)) << "never blocked on its output";
        if (taken > 0) {
            std::size_t const full = bytes_in_pipe(out.reader());
            read_some(out.reader(), taken);
            // Once a page of the pipe is free the run stores more and blocks again, so that
            // the signal finds a write that has stored part of its bytes.
            auto const deadline = std::chrono::steady_clock::now() + END_BOUND;
            while (taken >= 4096 && std::chrono::steady_clock::now() < deadline &&
                   !(bytes_in_pipe(out.reader()) + taken > full &&
                     blocked_writing(pid, STDOUT_FILENO))) {
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_TRUE(wait_until_blocked(pid, STDOUT_FILENO));
        }
        kill(pid, SIGTERM);
        ASSERT_EQ(wait_for_end(pid), 128 + SIGTERM) << "still running after the stop";

        long const checked = stopped_at(read_bytes(options.err), "SIGTERM");
        ASSERT_GT(checked, 0) << read_bytes(options.err);
        WpState const state = inspect_wp(*scan_, read_bytes(dir_ / "WP.SYS"));
        EXPECT_EQ(state.problem, "");
        EXPECT_TRUE(state.in_order);
        std::size_t made = 0; // the repairs of the records up to the one named
        while (made < scan_->repairs.size() &&
               scan_->repairs[made] < static_cast<std::size_t>(checked)) {
            ++made;
        }
        EXPECT_EQ(state.repaired, made);
        EXPECT_LT(made, scan_->repairs.size()) << "the signal came after the scan";
        std::string expected;
        for (std::size_t index = 0; index < made; ++index) {
            expected += (*reference_lines_)[index];
        }
        EXPECT_TRUE(read_bytes(dir_ / "KRONFIX.LST") == expected)
            << "the log is not the detail lines of the repairs made, without a summary";
    }
}

// Fault: a preview or an undo with standard output into a pipe nobody reads tried every
// interrupted write again, so no stopping signal ended it; the undo held the lock meanwhile.
// Then, started with SIGALRM blocked, it wrote out its last lines after the signal and waited
// for a clock that never got through.
TEST_F(BlockedOutput, a_preview_and_an_undo_into_a_pipe_nobody_reads_end_by_the_signal) {
    struct Case {
        bool undo;
        Stop stop;
        bool alarm_held = false; // the caller started it with SIGALRM blocked
    };
    std::vector<Case> cases;
    for (bool const undo : {false, true}) {
        for (Stop const& stop :
             {Stop{SIGTERM, "SIGTERM"}, Stop{SIGHUP, "SIGHUP"}, Stop{SIGUSR1, "SIGUSR1"}}) {
            cases.push_back({undo, stop});
        }
        cases.push_back({undo, Stop{SIGTERM, "SIGTERM"}, true});
    }
    for (Case const& item : cases) {
        bool const undo = item.undo;
        Stop const& stop = item.stop;
        SCOPED_TRACE((undo ? "--undo, " : "--dry-run, ") + stop.name +
                     (item.alarm_held ? ", SIGALRM held" : ""));
        std::filesystem::remove(dir_ / "KRONFIX.LST");
        std::filesystem::remove(dir_ / "undo.txt");
        if (undo) {
            prepare_undo();
        } else {
            write_file(dir_ / "WP.SYS", scan_->original);
        }
        Pipe out;
        StartOptions options;
        options.out_descriptor = out.writer();
        options.err = dir_ / "err";
        options.wrapper = {"sh", "-c",
                           undo ? "exec \"$0\" --undo undo.txt" : "exec \"$0\" --dry-run"};
        if (item.alarm_held) {
            options.held_signals = {SIGALRM};
        }
        pid_t const pid = start_kronfix(dir_.path, options);
        out.close_writer();
        ASSERT_TRUE(wait_until_blocked(pid, STDOUT_FILENO)) << "never blocked on its output";
        kill(pid, stop.number);
        ASSERT_EQ(wait_for_end(pid), 128 + stop.number) << "still running after the stop";
        EXPECT_GT(stopped_at(read_bytes(options.err), stop.name), 0) << read_bytes(options.err);

        if (undo) {
            // Each record given back or as the run left it, and the lock released.
            EXPECT_EQ(inspect_wp(*every_, read_bytes(dir_ / "WP.SYS")).problem, "");
            RunResult const next = run_kronfix(dir_.path);
            EXPECT_EQ(next.status, 0) << next.err;
            EXPECT_TRUE(read_bytes(dir_ / "WP.SYS") == every_->repaired);
        } else {
            EXPECT_TRUE(read_bytes(dir_ / "WP.SYS") == scan_->original);
            EXPECT_FALSE(std::filesystem::exists(dir_ / "KRONFIX.LST"));
        }
    }
}

// Fault: an undo telling bad lines on a standard error nobody reads tried each interrupted
// write again, so SIGTERM left it blocked with the lock held.
TEST_F(BlockedOutput, an_undo_whose_standard_error_nobody_reads_ends_by_the_signal) {
    std::string bad_lines;
    for (int line = 0; line < 5'000; ++line) {
        bad_lines += "not an entry\n";
    }
    prepare_undo(bad_lines);
    Pipe err;
    StartOptions options;
    options.out = dir_ / "out";
    options.err_descriptor = err.writer();
    options.wrapper = {"sh", "-c", "exec \"$0\" --undo undo.txt"};
    pid_t const pid = start_kronfix(dir_.path, options);
    err.close_writer();
    ASSERT_TRUE(wait_until_blocked(pid, STDERR_FILENO)) << "never blocked on standard error";
    kill(pid, SIGTERM);
    ASSERT_EQ(wait_for_end(pid), 128 + SIGTERM) << "still running after the stop";
    // The entries came before the bad lines: all given back before it blocked.
    EXPECT_TRUE(read_bytes(dir_ / "WP.SYS") == every_->original);
    EXPECT_EQ(run_kronfix(dir_.path).status, 0) << "the lock was not released";
}

namespace {

bool tmux_and_strace_usable() {
    return have_program("tmux") && have_program("strace") &&
           std::system("strace -f -o /dev/null true >/dev/null 2>&1") == 0;
}

// The program a tracer runs: its only child; 0 while it has none.
pid_t traced_program(std::filesystem::path const& pid_file) {
    std::string const tracer = read_bytes(pid_file);
    if (tracer.empty()) {
        return 0;
    }
    std::string const id = std::to_string(std::stoi(tracer));
    std::string const children = read_bytes("/proc/" + id + "/task/" + id + "/children");
    return children.empty() ? 0 : static_cast<pid_t>(std::stoi(children));
}

// Whether output to the terminal is stopped: a write that may not wait finds no room.
bool output_stopped(std::filesystem::path const& tty_name_file) {
    std::string name = read_bytes(tty_name_file);
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    int const descriptor = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    char const nothing_shown = '\0';
    bool const stopped = write(descriptor, &nothing_shown, 1) < 0 && errno == EAGAIN;
    close(descriptor);
    return stopped;
}

struct TerminalCase {
    std::string name;
    std::string program;      // what the pane runs under the tracer, after the binary
    std::string injection;    // strace's options
    std::string shown;        // on the screen once it is mid-way
    int blocked_on = -1;      // the descriptor its output blocks on after Ctrl-S, or -1
    bool prompt_file = false; // WP.SYS made for the key prompt
};

} // namespace

// Fault: on a terminal stopped with Ctrl-S, the screen's ending, the preview's counter and the
// key prompt wrote to it after the signal and blocked there until Ctrl-Q.
TEST(BlockedOutputOnTerminal, a_stopping_signal_ends_work_on_a_terminal_stopped_with_ctrl_s) {
    if (!tmux_and_strace_usable()) {
        GTEST_SKIP() << "tmux and strace (able to trace here) are needed";
    }
    std::string const slow_reads =
        "-P WP.SYS -e trace=pread64 -e inject=pread64:delay_enter=300000";
    std::vector<TerminalCase> const cases{
        {"a run on the screen", "", slow_reads, "Record:  2 ", STDOUT_FILENO},
        {"the preview's counter", " -n > out", slow_reads, "Preview: record 2", STDERR_FILENO},
        // The log's cut fails while ending, so the failure is printed and the prompt waits.
        {"the key prompt", "", "-e trace=ftruncate -e inject=ftruncate:error=EIO",
         "Hit any key to return to system", -1, true},
    };
    for (TerminalCase const& item : cases) {
        SCOPED_TRACE(item.name);
        TempDir dir;
        if (item.prompt_file) {
            std::int32_t const jan_1997 = 852076800;
            std::int32_t const mar_1997 = 857174400;
            write_file(dir / "WP.SYS", make_record("R1", jan_1997, mar_1997) +
                                           make_record("ABCDEFG", jan_1997, mar_1997));
            write_long_earlier_log(dir.path);
        } else {
            // Records that need no repair, each read slowly: the work lasts minutes.
            write_file(dir / "WP.SYS", "");
            ASSERT_EQ(truncate((dir / "WP.SYS").c_str(), 400 * 194), 0);
        }
        // The shell's own standard error goes to a file: its note that the job was terminated
        // would block on the stopped terminal too. The program gets the terminal's.
        std::string const command =
            "exec 3>&2 2>shell-err; stty ixon; tty > tty-name; stty -a > stty-before; "
            "sh -c 'echo $$ > strace.pid; exec \"$0\" \"$@\" 2>&3 3>&-' strace -f -o /dev/null " +
            item.injection + " env " + NO_LEAK_CHECK + " '" + KRONFIX_PATH + "'" + item.program +
            "; echo $? > run-status; stty -a > stty-after";
        TmuxTerminal terminal(dir.path, command);
        ASSERT_TRUE(terminal.wait_for_text(item.shown, END_BOUND));
        pid_t const program = traced_program(dir / "strace.pid");
        ASSERT_NE(program, 0);
        std::string const before = read_bytes(dir / "stty-before");
        EXPECT_NE(before.find(" ixon"), std::string::npos) << before;

        terminal.send_keys("C-s");
        auto deadline = std::chrono::steady_clock::now() + END_BOUND;
        while (!output_stopped(dir / "tty-name") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(output_stopped(dir / "tty-name")) << "Ctrl-S did not stop the output";
        if (item.blocked_on >= 0) {
            ASSERT_TRUE(wait_until_blocked(program, item.blocked_on, false))
                << "never blocked on the stopped terminal";
        }
        ASSERT_FALSE(std::filesystem::exists(dir / "run-status"));
        kill(program, SIGTERM);

        std::optional<int> const ended = terminal.wait_for_exit(END_BOUND);
        if (!ended) {
            kill(program, SIGKILL);
        }
        terminal.send_keys("C-q");
        ASSERT_TRUE(ended.has_value()) << "still running after the stop";
        EXPECT_EQ(std::stoi(read_bytes(dir / "run-status")), 128 + SIGTERM);
        EXPECT_EQ(read_bytes(dir / "stty-after"), before);
    }
}
