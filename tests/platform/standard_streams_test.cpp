// standard_streams_test.cpp -- a run started with standard streams closed.
#include "support/kronfix_run.h"
#include "support/repair_expect.h"

#include <gtest/gtest.h>

namespace {

constexpr std::int32_t JAN_1997 = 852076800;
constexpr std::int32_t MAR_1997 = 857174400;

} // namespace

TEST(StandardStreams, closed_streams_never_send_console_output_into_the_record_file) {
    for (std::string const closing : {">&-", "<&- >&- 2>&-"}) {
        TempDir dir;
        // Enough records that console output is written out while WP.SYS is still open.
        std::string original = make_record("AB12", JAN_1997, MAR_1997);
        for (int record = 0; record < 5000; ++record) {
            original += make_record("CD34", JAN_1997, JAN_1997 + 86400);
        }
        write_file(dir / "WP.SYS", original);

        RunOptions options;
        options.wrapper = {"sh", "-c", "exec \"$0\" " + closing};
        auto const result = run_kronfix(dir.path, options);

        EXPECT_EQ(result.status, 0) << closing;
        std::string const repaired = read_file(dir / "WP.SYS");
        EXPECT_EQ(repaired.size(), original.size()) << closing;
        EXPECT_EQ(stamp_at(repaired, 0, 24), MAR_1997 - 1728000) << closing;
        EXPECT_EQ(repaired.substr(28), original.substr(28)) << closing;
        EXPECT_EQ(repaired.substr(0, 24), original.substr(0, 24)) << closing;
        EXPECT_NE(read_file(dir / "KRONFIX.LST").find("Number of records updated:  1 "),
                  std::string::npos)
            << closing;
    }
}

TEST(StandardStreams, a_closed_stream_that_cannot_be_refilled_still_keeps_output_out_of_wp_sys) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    TempDir dir;
    std::string original = make_record("AB12", JAN_1997, MAR_1997);
    for (int record = 0; record < 5000; ++record) {
        original += make_record("CD34", JAN_1997, JAN_1997 + 86400);
    }
    write_file(dir / "WP.SYS", original);
    // /dev/null refused, so standard output stays closed for the whole run.
    RunOptions options = under_strace({"-P", "/dev/null", "-e", "inject=openat:error=EACCES"});
    options.wrapper.insert(options.wrapper.begin(), {"sh", "-c", "exec \"$0\" \"$@\" >&-"});

    auto const result = run_kronfix(dir.path, options);

    EXPECT_EQ(result.status, 0) << result.err;
    std::string const repaired = read_file(dir / "WP.SYS");
    ASSERT_EQ(repaired.size(), original.size());
    EXPECT_EQ(stamp_at(repaired, 0, 24), MAR_1997 - 1728000);
    EXPECT_EQ(repaired.substr(28), original.substr(28));
}

TEST(StandardStreams, output_that_writes_into_wp_sys_or_the_log_is_refused_and_writes_nothing) {
    struct Case {
        std::string redirection;
        std::string subject;
        bool error_line; // standard error is not the refused file, so it names the failure
        std::string rule = {};
    };
    for (Case const& entry :
         {Case{">>WP.SYS", "WP.SYS", true, "WP.SYS is standard output"},
          Case{"1<>WP.SYS", "WP.SYS", true, "WP.SYS is standard output"},
          Case{"2>>WP.SYS", "WP.SYS", false}, Case{"2<>WP.SYS", "WP.SYS", false},
          Case{"1<>KRONFIX.LST", "KRONFIX.LST", true, "the log is standard output"}}) {
        SCOPED_TRACE(entry.redirection);
        TempDir dir;
        std::string const original = make_record("AB12", JAN_1997, MAR_1997);
        write_file(dir / "WP.SYS", original);
        std::string const old_log = "an earlier log\r\n";
        write_file(dir / "KRONFIX.LST", old_log);
        RunOptions options;
        options.wrapper = {"sh", "-c", "exec \"$0\" " + entry.redirection};

        auto const result = run_kronfix(dir.path, options);

        EXPECT_EQ(result.status, 70);
        // Not even the banner, the beep or the failure line may land in the shared file.
        EXPECT_EQ(read_file(dir / "WP.SYS"), original);
        EXPECT_EQ(read_file(dir / "KRONFIX.LST"), old_log);
        EXPECT_EQ(result.err, entry.error_line
                                  ? "kronfix: " + entry.subject +
                                        ": Permission denied (checking who else writes the file: " +
                                        entry.rule + ")\n"
                                  : "");
    }
}

TEST(StandardStreams, a_closed_stream_at_the_open_file_limit_gives_too_many_files) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    if (sanitized_build()) {
        GTEST_SKIP() << "the sanitizer runtime needs a free descriptor of its own before main";
    }
    TempDir dir;
    std::string const original = make_record("AB12", JAN_1997, MAR_1997);
    write_file(dir / "WP.SYS", original);
    // Standard output closed and not refillable, and no descriptor free above the streams.
    RunOptions options =
        under_strace({"-o", "/dev/null", "-P", "/dev/null", "-e", "inject=openat:error=EACCES"});
    options.wrapper.insert(options.wrapper.end(),
                           {"sh", "-c", "exec >&-; ulimit -n 3; exec \"$0\" \"$@\""});

    auto const result = run_kronfix(dir.path, options);

    EXPECT_EQ(result.status, 67);
    EXPECT_EQ(result.err,
              "kronfix: WP.SYS: Too many files (opening the file: Too many open files)\n");
    EXPECT_EQ(read_file(dir / "WP.SYS"), original);
}

// When the check that standard output is not WP.SYS (or the log) cannot be made, a standard
// output that is a regular file gets nothing: appended to WP.SYS, the banner and the beep
// would be bytes its owner never wrote. Standard error still says why. A regular file shown
// at the end to be neither gets the console text as usual.
TEST(StandardStreams, output_into_a_file_that_may_be_wp_sys_gets_nothing_when_a_check_fails) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    struct Case {
        std::string redirection;
        std::string injection; // on the calls on WP.SYS, by name or descriptor
        int status;
        std::string reason;
        bool console_text_written;
    };
    std::string const stat_failed = "kronfix: WP.SYS: Device I/O error (opening the file: ";
    for (Case const& entry : {
             // The first status asked for is standard output's own, the second WP.SYS's by
             // its name before the open.
             Case{">>WP.SYS", "inject=newfstatat:error=EIO:when=2", 57, stat_failed, false},
             Case{">>WP.SYS", "inject=newfstatat,statx:error=EIO", 57, stat_failed, false},
             // Standard output's status unknown: held until the check after the open refuses.
             Case{">>WP.SYS", "inject=newfstatat:error=EIO:when=1", 70,
                  "kronfix: WP.SYS: Permission denied (checking who else writes the file: "
                  "WP.SYS is standard output)",
                  false},
             // Shown at the end not to be WP.SYS or the log: written.
             Case{">out.txt", "inject=newfstatat:error=EIO:when=1", 57, stat_failed, true},
             // Never shown: not written.
             Case{">out.txt", "inject=newfstatat,statx:error=EIO", 57, stat_failed, false},
         }) {
        SCOPED_TRACE(entry.redirection + " " + entry.injection);
        TempDir dir;
        std::string const original = make_record("AB12", JAN_1997, MAR_1997);
        write_file(dir / "WP.SYS", original);
        RunOptions options =
            under_strace({"-qqq", "-o", "/dev/null", "-P", "WP.SYS", "-e", entry.injection});
        options.wrapper.insert(options.wrapper.begin(),
                               {"sh", "-c", "exec \"$0\" \"$@\" " + entry.redirection});

        auto const result = run_kronfix(dir.path, options);

        EXPECT_EQ(result.status, entry.status);
        EXPECT_NE(result.err.find(entry.reason), std::string::npos) << result.err;
        // Not a byte appended.
        EXPECT_EQ(read_file(dir / "WP.SYS"), original);
        if (entry.redirection == ">out.txt") {
            std::string const out = read_file(dir / "out.txt");
            if (entry.console_text_written) {
                EXPECT_EQ(out.rfind("KRONFIX version 1.21 (17 Feb, 1997)\r\n", 0), 0u) << out;
                EXPECT_EQ(out.back(), '\a');
            } else {
                EXPECT_EQ(out, "");
            }
        }
    }
}

// The same for standard error: the run's failure line is not appended to WP.SYS when the check
// that would have refused it could not be made; into another regular file it is written.
TEST(StandardStreams, error_lines_into_a_file_that_may_be_wp_sys_are_not_written) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    for (std::string const redirection : {"2>>WP.SYS", "2>err.txt"}) {
        SCOPED_TRACE(redirection);
        TempDir dir;
        std::string const original = make_record("AB12", JAN_1997, MAR_1997);
        write_file(dir / "WP.SYS", original);
        // The open of WP.SYS fails, before the check that standard error is not WP.SYS.
        RunOptions options = under_strace(
            {"-qqq", "-o", "/dev/null", "-P", "WP.SYS", "-e", "inject=openat:error=EIO:when=1"});
        options.wrapper.insert(options.wrapper.begin(),
                               {"sh", "-c", "exec \"$0\" \"$@\" " + redirection});

        auto const result = run_kronfix(dir.path, options);

        EXPECT_EQ(result.status, 57);
        // strace's own note shares the redirection; the program's line must not.
        std::string const line =
            "kronfix: WP.SYS: Device I/O error (opening the file: Input/output error)\n";
        std::string const wp = read_file(dir / "WP.SYS");
        EXPECT_EQ(wp.substr(0, original.size()), original);
        EXPECT_EQ(wp.find("kronfix: "), std::string::npos);
        if (redirection == "2>err.txt") {
            EXPECT_NE(read_file(dir / "err.txt").find(line), std::string::npos);
        }
    }
}
