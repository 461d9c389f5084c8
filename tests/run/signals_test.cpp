// signals_test.cpp -- Ctrl-C, Ctrl-\, a vanished output reader, terminate and hang-up sent
// to a run while it scans a large WP.SYS.
#include "support/hostile_wp.h"
#include "support/tmux_terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Long enough (most of a second) that signals sent after the first output find the scan going.
constexpr std::size_t SIGNAL_RECORDS = 300'000;

// The program has written its first console output, so it is past its start-up and scanning.
bool wait_for_output(pid_t pid, std::filesystem::path const& console) {
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    std::error_code ignored;
    while (std::chrono::steady_clock::now() < deadline && !has_ended(pid)) {
        auto const size = std::filesystem::file_size(console, ignored);
        if (!ignored && size > 0) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The record number on the progress row of a terminal, 0 when none is shown.
std::size_t progress_on_screen(TmuxTerminal& terminal) {
    auto const rows = terminal.screen();
    return rows.size() < 23 ? 0 : last_progress_shown(rows[22]);
}

// The program a tracer runs: its only child; 0 while it has none.
pid_t traced_program(pid_t tracer) {
    std::string const children = read_bytes("/proc/" + std::to_string(tracer) + "/task/" +
                                            std::to_string(tracer) + "/children");
    return children.empty() ? 0 : static_cast<pid_t>(std::stoi(children));
}

// The same, for a tracer that wrote its process id into `file`.
pid_t traced_program(std::filesystem::path const& file) {
    return traced_program(static_cast<pid_t>(std::stoi(read_bytes(file))));
}

bool tmux_and_strace_usable() {
    return have_program("tmux") && have_program("strace") &&
           std::system("strace -f -o /dev/null true >/dev/null 2>&1") == 0;
}

// A WP.SYS with a repair, then a record without identifier text, run on a terminal so that
// the log's cut fails while the program ends: the failure is printed and the key prompt
// waits. The tracer's process id goes to "strace.pid", standard error to "err", the status to
// "run-status"; `before` and `after` go round the run in the shell.
std::string key_prompt_command(TempDir const& dir, std::string const& before = {},
                               std::string const& after = {}) {
    std::int32_t const jan_1997 = 852076800;
    std::int32_t const mar_1997 = 857174400;
    write_file(dir / "WP.SYS",
               make_record("R1", jan_1997, mar_1997) + make_record("ABCDEFG", jan_1997, mar_1997));
    write_long_earlier_log(dir.path);
    return before +
           "sh -c 'echo $$ > strace.pid; exec \"$0\" \"$@\" 2>err' "
           "strace -f -o /dev/null -e trace=ftruncate -e inject=ftruncate:error=EIO "
           "env ASAN_OPTIONS=detect_leaks=0 '" +
           std::string(KRONFIX_PATH) + "'; echo $? > run-status" + after;
}

std::string without_finished_line(std::string const& log) {
    return log.substr(0, log.rfind("Finished: "));
}

} // namespace

class SignalledRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fixture_ = new WpFixture(make_wp_fixture(SIGNAL_RECORDS, 100, 4242));
        TempDir dir;
        write_file(dir / "WP.SYS", fixture_->original);
        ASSERT_EQ(wait_kronfix(start_kronfix(dir.path)), 0);
        ASSERT_TRUE(read_bytes(dir / "WP.SYS") == fixture_->repaired);
        reference_log_ = new std::string(without_finished_line(read_bytes(dir / "KRONFIX.LST")));
    }
    static void TearDownTestSuite() {
        delete fixture_;
        delete reference_log_;
    }

    void SetUp() override {
        ASSERT_NE(reference_log_, nullptr) << "the undisturbed reference run failed";
        write_file(dir_ / "WP.SYS", fixture_->original);
    }

    // What an undisturbed run leaves: every repair made, the log whole up to its clock time.
    void expect_complete_run() {
        EXPECT_TRUE(read_bytes(dir_ / "WP.SYS") == fixture_->repaired);
        std::string const log = read_bytes(dir_ / "KRONFIX.LST");
        EXPECT_TRUE(without_finished_line(log) == *reference_log_)
            << "a log of " << log.size() << " bytes, not the undisturbed run's";
        EXPECT_NE(log.find("Finished: "), std::string::npos);
    }

    static WpFixture* fixture_;
    static std::string* reference_log_;
    TempDir dir_;
};

WpFixture* SignalledRun::fixture_ = nullptr;
std::string* SignalledRun::reference_log_ = nullptr;

TEST_F(SignalledRun, interrupt_and_quit_sent_again_and_again_change_nothing) {
    StartOptions options;
    options.out = dir_ / "console.out";
    options.err = dir_ / "console.err";
    pid_t const pid = start_kronfix(dir_.path, options);
    ASSERT_TRUE(wait_for_output(pid, options.out));

    int landed = 0; // signals after which the program was still running
    for (int sent = 0; !has_ended(pid); ++sent) {
        kill(pid, sent % 2 == 0 ? SIGINT : SIGQUIT);
        if (!has_ended(pid)) {
            ++landed;
        }
        std::this_thread::sleep_for(500us);
    }
    EXPECT_EQ(wait_kronfix(pid), 0);
    EXPECT_GE(landed, 20) << "too few signals reached the running program";
    EXPECT_EQ(read_bytes(options.err), "");
    EXPECT_EQ(read_bytes(options.out).back(), '\a');
    expect_complete_run();
}

// The moments after the last file is closed are widened by holding every change of a signal
// action for a while: an interrupt then must not turn a completed run into an interrupted one.
TEST_F(SignalledRun, interrupt_while_it_ends_leaves_the_status_of_a_completed_run) {
    if (!have_program("strace") || std::system("strace -qq -o /dev/null true 2>/dev/null") != 0) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    StartOptions options;
    options.out = dir_ / "console.out";
    // Only the calls that change a signal action stop the program, each for 0.2 s.
    options.wrapper = {"strace", "-f", "--seccomp-bpf", "-qq", "-o", "/dev/null"};
    for (std::string const option :
         {"trace=rt_sigaction", "inject=rt_sigaction:delay_exit=200000"}) {
        options.wrapper.push_back("-e");
        options.wrapper.push_back(option);
    }
    options.extra_env = {LEAK_CHECK_OFF};
    pid_t const pid = start_kronfix(dir_.path, options);
    ASSERT_TRUE(wait_for_output(pid, options.out));
    pid_t const program = traced_program(pid);
    ASSERT_NE(program, 0);
    while (!has_ended(pid)) {
        kill(program, SIGINT);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(wait_kronfix(pid), 0);
    expect_complete_run();
}

// On a sparse file of 100 million records, which no machine reads before the keys come, so
// they always land on a run that is going on; it is ended with SIGTERM afterwards.
TEST_F(SignalledRun, ctrl_c_and_ctrl_backslash_on_its_terminal_do_not_stop_it) {
    if (!have_program("tmux")) {
        GTEST_SKIP() << "tmux is needed for a real terminal";
    }
    constexpr off_t RECORDS = 100'000'000;
    write_file(dir_ / "WP.SYS", "");
    ASSERT_EQ(truncate((dir_ / "WP.SYS").c_str(), RECORDS * 194), 0);
    TmuxTerminal terminal(dir_.path, "sh -c 'echo $$ > run.pid; exec \"$0\"' '" +
                                         std::string(KRONFIX_PATH) + "'");
    ASSERT_TRUE(terminal.wait_for_text("Record:"));
    for (int press = 0; press < 3; ++press) {
        terminal.send_keys("C-c");
        terminal.send_keys("'C-\\'");
        std::this_thread::sleep_for(20ms);
    }
    // Still counting after the keys.
    std::size_t const shown_after_keys = progress_on_screen(terminal);
    bool counting = false;
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (!counting && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        counting = progress_on_screen(terminal) > shown_after_keys;
    }
    EXPECT_TRUE(counting) << "the count stopped at " << shown_after_keys;
    ASSERT_FALSE(terminal.wait_for_exit(0ms).has_value()) << "the keys ended the run";
    for (auto const& row : terminal.screen()) {
        EXPECT_EQ(row.find("^C"), std::string::npos) << row;
        EXPECT_EQ(row.find("^\\"), std::string::npos) << row;
    }

    pid_t const program = static_cast<pid_t>(std::stoi(read_bytes(dir_ / "run.pid")));
    ASSERT_EQ(kill(program, SIGTERM), 0);
    EXPECT_EQ(terminal.wait_for_exit(20s), 128 + SIGTERM);
}

TEST_F(SignalledRun, completes_when_the_reader_of_its_output_is_gone) {
    for (bool const gone_before_start : {true, false}) {
        SCOPED_TRACE(gone_before_start ? "reader gone before the start"
                                       : "reader gone after the first output");
        write_file(dir_ / "WP.SYS", fixture_->original);
        std::filesystem::remove(dir_ / "KRONFIX.LST");
        StartOptions options;
        options.err = dir_ / "console.err";
        int ends[2] = {-1, -1};
        if (gone_before_start) {
            options.out_closed_pipe = true;
        } else {
            ASSERT_EQ(pipe(ends), 0);
            options.out_descriptor = ends[1];
        }
        pid_t const pid = start_kronfix(dir_.path, options);
        if (!gone_before_start) {
            close(ends[1]);
            char first = 0;
            ASSERT_EQ(read(ends[0], &first, 1), 1);
            close(ends[0]);
            ASSERT_FALSE(has_ended(pid));
        }
        EXPECT_EQ(wait_kronfix(pid), 0);
        EXPECT_EQ(read_bytes(options.err), "");
        expect_complete_run();
    }
}

// Every signal whose default would end the process stops the run between two records: the
// log has every detail line made so far and no summary, standard error names the signal and
// the last record checked, and the process ends by that signal. Before, all but SIGTERM and
// SIGHUP ended it at once, and all of them lost the log's last lines.
TEST_F(SignalledRun, a_stopping_signal_ends_it_at_a_record_boundary_with_the_log_written) {
    struct Stop {
        int number;
        std::string name;
    };
    for (Stop const& stop :
         {Stop{SIGTERM, "SIGTERM"}, Stop{SIGHUP, "SIGHUP"}, Stop{SIGUSR1, "SIGUSR1"},
          Stop{SIGUSR2, "SIGUSR2"}, Stop{SIGALRM, "SIGALRM"}, Stop{SIGVTALRM, "SIGVTALRM"},
          Stop{SIGPROF, "SIGPROF"}, Stop{SIGXCPU, "SIGXCPU"}, Stop{SIGPWR, "SIGPWR"},
          Stop{SIGRTMIN + 2, "SIGRTMIN+2"}, Stop{SIGSTKFLT, "SIGSTKFLT"}, Stop{SIGIO, "SIGIO"},
          Stop{SIGSYS, "SIGSYS"}, Stop{SIGTRAP, "SIGTRAP"},
          Stop{SIGRTMAX, "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)}}) {
        int const signal_number = stop.number;
        SCOPED_TRACE(stop.name);
        write_file(dir_ / "WP.SYS", fixture_->original);
        StartOptions options;
        options.limits = {{RLIMIT_CORE, 0}}; // SIGXCPU's default dumps core
        options.out = dir_ / ("console.out." + std::to_string(signal_number));
        options.err = dir_ / ("console.err." + std::to_string(signal_number));
        pid_t const pid = start_kronfix(dir_.path, options);
        ASSERT_TRUE(wait_for_output(pid, options.out));
        kill(pid, signal_number);
        EXPECT_EQ(wait_kronfix(pid), 128 + signal_number);

        WpState const state = inspect_wp(*fixture_, read_bytes(dir_ / "WP.SYS"));
        EXPECT_EQ(state.problem, "");
        EXPECT_TRUE(state.in_order);
        EXPECT_LT(state.repaired, fixture_->repairs.size()) << "the signal came after the scan";
        // Stopped between two records: every repair made has its line, and there is no summary.
        std::vector<std::string> const lines = detail_lines(*reference_log_);
        std::string made;
        for (std::size_t index = 0; index < state.repaired; ++index) {
            made += lines[index];
        }
        EXPECT_TRUE(read_bytes(dir_ / "KRONFIX.LST") == made);
        // No beep: that ends a run that was not stopped.
        EXPECT_EQ(read_bytes(options.out).find('\a'), std::string::npos);
        std::string const err = read_bytes(options.err);
        std::string const start =
            "kronfix: stopped by " + stop.name + " after checking WP.SYS record ";
        ASSERT_EQ(err.rfind(start, 0), 0u) << err;
        std::size_t const checked = std::stoul(err.substr(start.size()));
        EXPECT_EQ(err, start + std::to_string(checked) + "\n");
        // The last record checked lies between the last one repaired and the next to repair.
        ASSERT_GT(state.repaired, 0u);
        EXPECT_GT(checked, fixture_->repairs[state.repaired - 1]);
        EXPECT_LE(checked, fixture_->repairs[state.repaired]);

        // A later run finishes the work.
        ASSERT_EQ(wait_kronfix(start_kronfix(dir_.path)), 0);
        EXPECT_TRUE(read_bytes(dir_ / "WP.SYS") == fixture_->repaired);
    }
}

// Standard output a pipe nobody reads, filled: the program waits in its write, and a stopping
// signal still ends it, for a run, a preview and an undo alike.
TEST_F(SignalledRun, a_stopping_signal_ends_a_run_a_preview_and_an_undo_whose_output_is_not_read) {
    write_file(dir_ / "WP.SYS", fixture_->original);
    StartOptions made;
    made.args = {"--undo-file", "run.undo"};
    ASSERT_EQ(wait_kronfix(start_kronfix(dir_.path, made)), 0);
    std::string const repaired = read_bytes(dir_ / "WP.SYS");
    struct Mode {
        std::string name;
        std::vector<std::string> args;
    };
    for (Mode const& mode :
         {Mode{"run", {}}, Mode{"preview", {"-n"}}, Mode{"undo", {"--undo", "run.undo"}}}) {
        SCOPED_TRACE(mode.name);
        // The undo starts from the run's result, the others from the original.
        write_file(dir_ / "WP.SYS", mode.name == "undo" ? repaired : fixture_->original);
        int ends[2] = {-1, -1};
        ASSERT_EQ(pipe(ends), 0);
        int const capacity = fcntl(ends[0], F_SETPIPE_SZ, 4096);
        ASSERT_GT(capacity, 0);
        StartOptions options;
        options.args = mode.args;
        options.out_descriptor = ends[1];
        options.err = dir_ / ("console.err." + mode.name);
        pid_t const pid = start_kronfix(dir_.path, options);
        close(ends[1]);
        int held = 0;
        auto const deadline = std::chrono::steady_clock::now() + 60s;
        while ((ioctl(ends[0], FIONREAD, &held) != 0 || held < capacity) && !has_ended(pid) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(held, capacity) << "the output never filled the pipe";
        kill(pid, SIGTERM);
        EXPECT_EQ(wait_kronfix(pid), 128 + SIGTERM);
        close(ends[0]);
        EXPECT_EQ(read_bytes(options.err).rfind("kronfix: stopped by SIGTERM ", 0), 0u)
            << read_bytes(options.err);
    }
}

TEST_F(SignalledRun, terminate_and_hang_up_on_its_terminal_leave_the_keyboard_as_found) {
    if (!have_program("tmux")) {
        GTEST_SKIP() << "tmux is needed for a real terminal";
    }
    for (int const signal_number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        write_file(dir_ / "WP.SYS", fixture_->original);
        std::filesystem::remove(dir_ / "run-status");
        std::string const command =
            "stty -a > stty-before; sh -c 'echo $$ > kronfix.pid; exec \"$0\"' " +
            std::string(KRONFIX_PATH) + "; echo $? > run-status; stty -a > stty-after";
        TmuxTerminal terminal(dir_.path, command);
        ASSERT_TRUE(terminal.wait_for_text("Record:"));
        ASSERT_FALSE(std::filesystem::exists(dir_ / "run-status"));
        kill(std::stoi(read_bytes(dir_ / "kronfix.pid")), signal_number);

        ASSERT_EQ(terminal.wait_for_exit(), 0);
        EXPECT_EQ(std::stoi(read_bytes(dir_ / "run-status")), 128 + signal_number);
        std::string const before = read_bytes(dir_ / "stty-before");
        EXPECT_NE(before.find(" echo "), std::string::npos) << before;
        EXPECT_EQ(read_bytes(dir_ / "stty-after"), before);
        EXPECT_EQ(inspect_wp(*fixture_, read_bytes(dir_ / "WP.SYS")).problem, "");
    }
}

// While the key prompt after a printed failure waits, a stopping signal ends the wait and the
// process by that signal, with the terminal as found and standard error naming the signal.
TEST(SignalledPrompt, a_stopping_signal_ends_the_key_prompt_with_the_terminal_as_found) {
    if (!tmux_and_strace_usable()) {
        GTEST_SKIP() << "tmux and strace (able to trace here) are needed";
    }
    for (int const signal_number : {SIGTERM, SIGUSR1}) {
        SCOPED_TRACE(strsignal(signal_number));
        TempDir dir;
        std::string const command =
            key_prompt_command(dir, "stty -a > stty-before; ", "; stty -a > stty-after");
        TmuxTerminal terminal(dir.path, command);
        ASSERT_TRUE(terminal.wait_for_text("Hit any key to return to system"));
        pid_t const program = traced_program(dir / "strace.pid");
        ASSERT_NE(program, 0);
        std::this_thread::sleep_for(300ms); // past the prompt's pause, into its wait
        kill(program, signal_number);

        ASSERT_EQ(terminal.wait_for_exit(), 0);
        EXPECT_EQ(std::stoi(read_bytes(dir / "run-status")), 128 + signal_number);
        EXPECT_EQ(read_bytes(dir / "stty-after"), read_bytes(dir / "stty-before"));
        std::string const err = read_bytes(dir / "err");
        EXPECT_NE(err.find("kronfix: WP.SYS record 2: Illegal function call"), std::string::npos)
            << err;
        EXPECT_NE(err.find(std::string("kronfix: stopped by ") +
                           (signal_number == SIGTERM ? "SIGTERM" : "SIGUSR1") +
                           " after checking WP.SYS record 1\n"),
                  std::string::npos)
            << err;
    }
}

// A stopping signal that comes once the summary is being written finds a completed run: it
// ends with status 0 and its whole log, not as a run stopped by the signal.
TEST(SignalledEnding, a_signal_after_the_last_record_boundary_leaves_a_completed_run) {
    if (!have_program("strace") ||
        std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace (able to trace here) is needed";
    }
    TempDir dir;
    std::int32_t const jan_1997 = 852076800;
    std::int32_t const mar_1997 = 857174400;
    write_file(dir / "WP.SYS", make_record("R1", jan_1997, mar_1997) +
                                   make_record("R2", jan_1997, jan_1997 + 86400));
    // Longer than this run's log, so its only write-out, after the summary is in its buffer,
    // cuts the file first; and there for strace to follow by name.
    write_file(dir / "KRONFIX.LST", std::string(400, '-') + "\r\n");
    StartOptions options;
    options.err = dir / "err";
    options.wrapper = {"strace",      "-f",        "-qqq",
                       "-o",          "/dev/null", "-P",
                       "KRONFIX.LST", "-e",        "inject=ftruncate:delay_enter=1500000"};
    options.extra_env = {LEAK_CHECK_OFF};
    pid_t const strace_pid = start_kronfix(dir.path, options);
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (traced_program(strace_pid) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(500ms); // into the held cut
    pid_t const program = traced_program(strace_pid);
    ASSERT_NE(program, 0);
    kill(program, SIGTERM);

    EXPECT_EQ(wait_kronfix(strace_pid), 0);
    std::string err = read_bytes(dir / "err");
    while (err.rfind("strace: ", 0) == 0) {
        err.erase(0, err.find('\n') + 1);
    }
    EXPECT_EQ(err, "");
    std::string const log = read_bytes(dir / "KRONFIX.LST");
    EXPECT_NE(log.find("Number of records updated:  1 \r\nFinished: "), std::string::npos) << log;
}

// Stopped and continued while the key prompt waits, the prompt still takes a single key.
TEST(SignalledPrompt, a_stop_and_continue_in_the_key_prompt_keeps_it_taking_one_key) {
    if (!tmux_and_strace_usable()) {
        GTEST_SKIP() << "tmux and strace (able to trace here) are needed";
    }
    TempDir dir;
    std::string const command = key_prompt_command(dir);
    TmuxTerminal terminal(dir.path, command);
    ASSERT_TRUE(terminal.wait_for_text("Hit any key to return to system"));
    pid_t const pid = traced_program(dir / "strace.pid");
    ASSERT_NE(pid, 0);
    std::this_thread::sleep_for(300ms); // past the prompt's pause, into its wait
    kill(pid, SIGTSTP);
    std::this_thread::sleep_for(300ms);
    kill(pid, SIGCONT);
    std::this_thread::sleep_for(300ms);

    terminal.send_keys("x", true);
    ASSERT_EQ(terminal.wait_for_exit(std::chrono::seconds(5)), 0);
    EXPECT_EQ(std::stoi(read_bytes(dir / "run-status")), 255);
}
