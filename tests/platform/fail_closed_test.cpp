// fail_closed_test.cpp -- a check that cannot tell refuses the run, every error is told as
// what it is, interrupted calls are tried again, and the summary comes only after the repairs
// are on the medium. Faults come from strace's injection and a preloaded shim.
#include "platform/failure.h"
#include "support/kronfix_run.h"
#include "support/repair_expect.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <tuple>
#include <unistd.h>

namespace {

constexpr std::int32_t BASE = Y2000_01_01;

std::string needs_repair(std::string const& ident, int index) {
    return make_record(ident, BASE + index * DAY, BASE + (index + 40) * DAY);
}
std::string repaired_line(std::string const& ident, int index) {
    return detail_line(ident, BASE + index * DAY, BASE + (index + 40) * DAY, 40);
}

// Three records, two of them to repair.
std::string const RECORDS =
    needs_repair("R1", 0) + make_record("KEEP", BASE, BASE + DAY) + needs_repair("R3", 2);
std::string const DETAIL_LINES = repaired_line("R1", 0) + repaired_line("R3", 2);
std::string const OLD_LOG = "an earlier log\r\n";

// A run under strace with one injection, on the calls that reach `name` only (by name or
// by descriptor). strace's own note on how it resolved the name is taken off standard error.
RunResult run_injected(TempDir const& dir, std::string const& name, std::string const& injection) {
    RunResult result = run_kronfix(dir.path, under_strace({"-qqq", "-o", "/dev/null", "-P", name,
                                                           "-e", "inject=" + injection}));
    if (result.err.rfind("strace: Requested path", 0) == 0) {
        result.err.erase(0, result.err.find('\n') + 1);
    }
    return result;
}

} // namespace

// Each check that stands between the program and WP.SYS: when the check itself fails, the run
// is refused with that failure, nothing is written, and the earlier log is kept. Before, a
// failed ownership check let a log that is WP.SYS under another name be written over the
// records, and a failed F_GETFL set O_APPEND on WP.SYS.
TEST(FailClosed, a_check_that_cannot_tell_refuses_the_run_and_writes_nothing) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    struct Row {
        std::string name;
        bool log_is_a_link; // KRONFIX.LST a hard link to WP.SYS
        std::string path;   // the file whose calls are counted
        std::string injection;
        int number;
        std::string subject;
        std::string reason;
    };
    std::vector<Row> const rows{
        {"stat before opening WP.SYS", false, "WP.SYS", "newfstatat:error=EIO:when=1", 57, "WP.SYS",
         "opening the file: Input/output error"},
        // Not the open refusing: no lesser access is tried for it.
        {"stat before opening WP.SYS refused", false, "WP.SYS", "newfstatat:error=EACCES:when=1",
         75, "WP.SYS", "opening the file: Permission denied"},
        {"fstat after opening WP.SYS", false, "WP.SYS", "newfstatat:error=EIO:when=2", 57, "WP.SYS",
         "opening the file: Input/output error"},
        {"F_GETFL on WP.SYS", false, "WP.SYS", "fcntl:error=EIO:when=1", 57, "WP.SYS",
         "opening the file: Input/output error"},
        {"F_SETFL on WP.SYS", false, "WP.SYS", "fcntl:error=EACCES:when=2", 75, "WP.SYS",
         "opening the file: Permission denied"},
        {"fstat of WP.SYS in the sharing check", false, "WP.SYS", "newfstatat:error=EIO:when=3", 57,
         "WP.SYS", "checking who else writes the file: Input/output error"},
        {"fstat of the log in the sharing check, log linked to WP.SYS", true, "KRONFIX.LST",
         "newfstatat:error=EIO:when=3", 57, "KRONFIX.LST",
         "checking who else writes the log: Input/output error"},
        {"fstat of WP.SYS in the log's sharing check, log linked to WP.SYS", true, "WP.SYS",
         "newfstatat:error=EOVERFLOW:when=4", 75, "KRONFIX.LST",
         "checking who else writes the log: Value too large for defined data type"},
        {"the log's lock", false, "KRONFIX.LST", "flock:error=ENOLCK", 75, "KRONFIX.LST",
         "locking the log: No locks available"},
        {"a lease on WP.SYS", false, "WP.SYS", "openat:error=EAGAIN", 70, "WP.SYS",
         "opening the file: Resource temporarily unavailable"},
        {"memory for the open", false, "WP.SYS", "openat:error=ENOMEM", 7, "WP.SYS",
         "opening the file: Cannot allocate memory"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        write_file(dir / "WP.SYS", RECORDS);
        if (row.log_is_a_link) {
            ASSERT_EQ(link((dir / "WP.SYS").c_str(), (dir / "KRONFIX.LST").c_str()), 0);
        } else {
            write_file(dir / "KRONFIX.LST", OLD_LOG);
        }

        auto const result = run_injected(dir, row.path, row.injection);

        expect_stopped(result, row.number, row.subject,
                       std::string(failure_text(static_cast<std::uint16_t>(row.number))),
                       row.reason);
        EXPECT_EQ(read_file(dir / "WP.SYS"), RECORDS);
        if (!row.log_is_a_link) {
            EXPECT_EQ(read_file(dir / "KRONFIX.LST"), OLD_LOG);
        }
    }
}

// A lease another process holds on WP.SYS is a busy file: refused at once with 70, never
// taken as a reason to fall back to read-only access.
TEST(FailClosed, a_lease_held_on_wp_sys_is_a_busy_file_and_no_fallback) {
    if (!running_as_root()) {
        GTEST_SKIP() << "taking a lease on a file of the test needs root here";
    }
    TempDir dir;
    write_file(dir / "WP.SYS", RECORDS);
    // The holder is told of the attempt by SIGIO, whose default would end this test.
    auto const previous = signal(SIGIO, SIG_IGN);
    int const holder = open((dir / "WP.SYS").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(fcntl(holder, F_SETLEASE, F_RDLCK), 0) << "leases are not available here";

    auto const result = run_kronfix(dir.path);
    close(holder);
    signal(SIGIO, previous);

    expect_stopped(result, 70, "WP.SYS", "Permission denied",
                   "opening the file: Resource temporarily unavailable");
    EXPECT_EQ(read_file(dir / "WP.SYS"), RECORDS);
    EXPECT_FALSE(std::filesystem::exists(dir / "KRONFIX.LST"));
}

// An interrupted call is tried again (close apart), and the run ends as an undisturbed one.
TEST(FailClosed, every_interrupted_call_is_tried_again) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    struct Row {
        std::string path;
        std::string syscall;
    } const rows[]{
        {"WP.SYS", "openat"},
        {"KRONFIX.LST", "openat"},
        {"KRONFIX.LST", "flock"},
        {"WP.SYS", "pread64"},
        {"WP.SYS", "mmap"},
        {"WP.SYS", "fdatasync"},
        {"KRONFIX.LST", "ftruncate"},
        {"KRONFIX.LST", "write"},
        {"WP.SYS", "newfstatat"},
        {"WP.SYS", "fcntl"},
        {"KRONFIX.LST", "newfstatat"},
        {"KRONFIX.LST", "statx"}, // the name check of each write-out
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.syscall + " on " + row.path);
        TempDir dir;
        write_file(dir / "WP.SYS", RECORDS);
        if (row.syscall == "ftruncate") {
            write_long_earlier_log(dir.path); // only a log longer than the new one is cut
        }

        auto const result = run_injected(dir, row.path, row.syscall + ":error=EINTR:when=1");

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(dir / "WP.SYS"),
                  make_record("R1", BASE + 20 * DAY, BASE + 40 * DAY) +
                      make_record("KEEP", BASE, BASE + DAY) +
                      make_record("R3", BASE + 22 * DAY, BASE + 42 * DAY));
        EXPECT_TRUE(is_completed_log(read_file(dir / "KRONFIX.LST"), DETAIL_LINES, 3, 2));
    }
}

// Each write-out of the log first checks that KRONFIX.LST still names it; a check that fails
// writes nothing into it, and the repairs it lacks are named.
TEST(FailClosed, a_log_whose_name_cannot_be_checked_is_not_written) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    // The open log itself, then the lookup of its name: the run's statx calls 5 and 6, after
    // the checks at the log's lock and of WP.SYS before the summary.
    for (std::string const call : {"5", "6"}) {
        SCOPED_TRACE(call == "5" ? "the descriptor" : "the name");
        TempDir dir;
        write_file(dir / "WP.SYS", RECORDS);

        auto const result = run_kronfix(
            dir.path,
            under_strace({"-qqq", "-o", "/dev/null", "-e", "inject=statx:error=EIO:when=" + call}));

        EXPECT_EQ(result.status, 57);
        EXPECT_EQ(result.err, "kronfix: KRONFIX.LST: Device I/O error (checking the log is still "
                              "KRONFIX.LST: Input/output error)\n"
                              "kronfix: KRONFIX.LST lacks the lines of 2 repairs made: WP.SYS "
                              "records 1 to 3\n");
        EXPECT_EQ(read_file(dir / "KRONFIX.LST"), "");
        EXPECT_EQ(read_file(dir / "WP.SYS"),
                  make_record("R1", BASE + 20 * DAY, BASE + 40 * DAY) +
                      make_record("KEEP", BASE, BASE + DAY) +
                      make_record("R3", BASE + 22 * DAY, BASE + 42 * DAY));
    }
}

// A kernel without statx, or a sandbox that refuses it, still has the log's name checked,
// by the older calls.
TEST(FailClosed, a_system_without_statx_still_checks_the_log) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    for (std::string const error : {"ENOSYS", "EPERM"}) {
        SCOPED_TRACE(error);
        TempDir dir;
        write_file(dir / "WP.SYS", RECORDS);

        auto const result = run_kronfix(dir.path, under_strace({"-qqq", "-o", "/dev/null", "-e",
                                                                "inject=statx:error=" + error}));

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(is_completed_log(read_file(dir / "KRONFIX.LST"), DETAIL_LINES, 3, 2));
    }
}

// A stamp is stored through a mapping of its page; when the system refuses the mapping, the
// run stops there with that refusal's failure, and the record is as it was.
TEST(FailClosed, a_rewrite_the_system_cannot_map_fails_closed) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    for (auto const& [injection, number, text, reason] :
         {std::tuple{"mmap:error=ENOMEM", 7, "Out of memory",
                     "writing the record: Cannot allocate memory"},
          std::tuple{"mmap:error=ENODEV", 75, "Path/File access error",
                     "writing the record: the file system cannot map WP.SYS for writing"},
          std::tuple{"mmap:error=EIO", 57, "Device I/O error",
                     "writing the record: Input/output error"}}) {
        SCOPED_TRACE(injection);
        TempDir dir;
        write_file(dir / "WP.SYS", RECORDS);

        auto const result = run_injected(dir, "WP.SYS", injection);

        expect_stopped(result, number, "WP.SYS record 1", text, reason);
        EXPECT_EQ(read_file(dir / "WP.SYS"), RECORDS);
        EXPECT_EQ(read_file(dir / "KRONFIX.LST"), repaired_line("R1", 0));
    }
}

// The summary means that the repairs are on the medium: when making them durable, or closing
// WP.SYS, fails, that is the run's failure and the log has its detail lines but no summary.
TEST(FailClosed, no_summary_unless_the_repairs_are_durable_and_wp_sys_closed) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    for (auto const& [injection, reason] :
         {std::pair{"fdatasync:error=EIO", "making the repairs durable: Input/output error"},
          std::pair{"close:error=EIO", "closing the file: Input/output error"}}) {
        SCOPED_TRACE(injection);
        TempDir dir;
        write_file(dir / "WP.SYS", RECORDS);

        auto const result = run_injected(dir, "WP.SYS", injection);

        expect_stopped(result, 57, "WP.SYS", "Device I/O error", reason);
        EXPECT_EQ(read_file(dir / "KRONFIX.LST"), DETAIL_LINES);
    }
}

// Console text that standard output could not take is told once at the end, with the reason,
// unless its reader simply went away; the status stays the run's own.
TEST(FailClosed, console_text_lost_to_a_full_device_is_told_at_the_end) {
    TempDir dir;
    write_file(dir / "WP.SYS", RECORDS);
    RunOptions options;
    options.wrapper = {"sh", "-c", "exec \"$0\" >/dev/full"};

    auto const result = run_kronfix(dir.path, options);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err,
              "kronfix: standard output: the console text was lost (No space left on device)\n");
    EXPECT_TRUE(is_completed_log(read_file(dir / "KRONFIX.LST"), DETAIL_LINES, 3, 2));
}

// A device error on a read is named as one, with the record.
TEST(FailClosed, a_read_error_names_the_record_and_the_system_reason) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    TempDir dir;
    write_file(dir / "WP.SYS", RECORDS);

    auto const result = run_injected(dir, "WP.SYS", "pread64:error=EIO:when=2");

    expect_stopped(result, 57, "WP.SYS record 2", "Device I/O error",
                   "reading the record: Input/output error");
    EXPECT_EQ(read_file(dir / "KRONFIX.LST"), repaired_line("R1", 0));
}

// WP.SYS renamed over or removed while the run repairs it: the repairs went to a file that is
// no longer WP.SYS, so there is no summary and the run fails.
TEST(FailClosed, no_summary_when_wp_sys_was_replaced_during_the_run) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    for (bool const removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "renamed over");
        TempDir dir;
        TempDir work;
        write_file(dir / "WP.SYS", RECORDS);
        write_file(work / "other", RECORDS);
        // Every read held back, so the test changes the name while the run goes on.
        RunOptions options = under_strace(
            {"-qqq", "-o", "/dev/null", "-P", "WP.SYS", "-e", "inject=pread64:delay_enter=300000"});
        std::string const change =
            removed ? "rm WP.SYS" : "mv '" + (work / "other").string() + "' WP.SYS";
        options.wrapper.insert(options.wrapper.begin(),
                               {"sh", "-c", "(sleep 0.5; " + change + ") & exec \"$@\"", "sh"});

        auto result = run_kronfix(dir.path, options);
        if (result.err.rfind("strace: ", 0) == 0) {
            result.err.erase(0, result.err.find('\n') + 1);
        }

        expect_stopped(result, 75, "WP.SYS", "Path/File access error",
                       "checking WP.SYS is still the file repaired: WP.SYS was replaced or "
                       "removed during the run");
        EXPECT_EQ(read_file(dir / "KRONFIX.LST"), DETAIL_LINES);
    }
}
