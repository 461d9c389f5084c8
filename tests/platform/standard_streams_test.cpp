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

TEST(StandardStreams, output_that_writes_into_wp_sys_or_the_log_is_refused) {
    struct Case {
        std::string redirection;
        std::string subject;
    };
    for (Case const& entry : {Case{">>WP.SYS", "WP.SYS"}, Case{"2>>WP.SYS", "WP.SYS"},
                              Case{">KRONFIX.LST", "KRONFIX.LST"}}) {
        TempDir dir;
        std::string const original = make_record("AB12", JAN_1997, MAR_1997);
        write_file(dir / "WP.SYS", original);
        RunOptions options;
        options.wrapper = {"sh", "-c", "exec \"$0\" " + entry.redirection};

        auto const result = run_kronfix(dir.path, options);

        EXPECT_EQ(result.status, 70) << entry.redirection;
        std::string const now = read_file(dir / "WP.SYS");
        if (entry.subject == "WP.SYS") {
            // Only what the shell's redirection appended: the banner and the beep, no record
            // rewritten and nothing read back as a record.
            EXPECT_EQ(now.substr(0, original.size()), original) << entry.redirection;
            EXPECT_EQ(now.find("Record:"), std::string::npos) << entry.redirection;
        } else {
            EXPECT_EQ(now, original) << entry.redirection;
        }
    }
}
