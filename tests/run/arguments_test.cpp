// arguments_test.cpp -- the command line: help, version and refusals, none touching a file.
#include "support/hostile_wp.h"
#include "support/kronfix_run.h"
#include "support/repair_expect.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

std::string const OLD_LOG = "an earlier run's log\r\n";

struct Expectation {
    std::vector<std::string> args;
    int status;
};

// Every file of the directory with its bytes and modification time.
std::string directory_state(std::filesystem::path const& dir) {
    std::string state;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        struct stat found {};
        stat(entry.path().c_str(), &found);
        state += entry.path().filename().string() + " " + std::to_string(found.st_mtim.tv_sec) +
                 "." + std::to_string(found.st_mtim.tv_nsec) + " " + read_file(entry.path()) + "\n";
    }
    return state;
}

std::vector<std::vector<std::string>> const REFUSED{
    {"--bogus"},
    {"WP.SYS"},
    {""},
    {"-h"},
    {"--"},
    {"--help", "--version"},
    {"--version", "x"},
    {"a", "b"},
    {"line\nbreak"},
    // A preview or an undo only as they make sense, and never without a FILE.
    {"--undo"},
    {"--undo-file"},
    {"--undo", ""},
    {"--undo", "-n"},
    {"-n", "--undo", "undo.txt"},
    {"--dry-run", "--undo-file", "undo.txt"},
    {"--undo", "undo.txt", "--undo-file", "other.txt"},
    {"-n", "-n"},
};

RunOptions with_args(std::vector<std::string> const& args) {
    RunOptions options;
    options.args = args;
    return options;
}

} // namespace

TEST(Arguments, help_shows_the_usage_on_standard_output) {
    TempDir dir;
    auto const result = run_kronfix(dir.path, with_args({"--help"}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind("Usage: kronfix", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("--version"), std::string::npos);
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_EQ(result.out.find('\a'), std::string::npos);
}

TEST(Arguments, version_shows_the_version_line_alone) {
    TempDir dir;
    auto const result = run_kronfix(dir.path, with_args({"--version"}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "KRONFIX version 1.21 (17 Feb, 1997)\n");
    EXPECT_EQ(result.err, "");
}

TEST(Arguments, anything_else_is_refused_with_one_line_naming_it) {
    for (auto const& args : REFUSED) {
        SCOPED_TRACE(testing::PrintToString(args));
        TempDir dir;
        auto const result = run_kronfix(dir.path, with_args(args));
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        ASSERT_FALSE(result.err.empty());
        EXPECT_EQ(result.err.rfind("kronfix: ", 0), 0u) << result.err;
        EXPECT_EQ(count_bytes(result.err, '\n'), 1u) << result.err;
        EXPECT_EQ(result.err.back(), '\n');
        // The offending word is named: the first one not understood.
        std::string const& offending =
            args[0] == "--help" || args[0] == "--version" ? args[1] : args[0];
        if (offending.find('\n') == std::string::npos) {
            EXPECT_NE(result.err.find("'" + offending + "'"), std::string::npos) << result.err;
        }
    }
}

TEST(Arguments, no_command_line_but_a_run_touches_the_directory) {
    std::vector<std::vector<std::string>> all = REFUSED;
    all.push_back({"--help"});
    all.push_back({"--version"});
    for (auto const& args : all) {
        SCOPED_TRACE(testing::PrintToString(args));
        // One directory without WP.SYS, one with a record that a run would repair.
        TempDir bare;
        write_file(bare / "KRONFIX.LST", OLD_LOG);
        TempDir full;
        write_file(full / "KRONFIX.LST", OLD_LOG);
        write_file(full / "WP.SYS", make_record("AB12", Y2000_01_01, Y2000_01_01 + 40 * DAY));
        std::string const bare_before = directory_state(bare.path);
        std::string const full_before = directory_state(full.path);

        run_kronfix(bare.path, with_args(args));
        run_kronfix(full.path, with_args(args));

        EXPECT_EQ(directory_state(bare.path), bare_before);
        EXPECT_EQ(directory_state(full.path), full_before);
    }
}

TEST(Arguments, no_command_line_but_a_run_opens_either_file) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    TempDir traces;
    std::string const trace = (traces / "trace").string();
    for (auto const& [args, status] :
         {Expectation{{"--help"}, 0}, Expectation{{"--version"}, 0}, Expectation{{"--bogus"}, 2}}) {
        SCOPED_TRACE(args[0]);
        TempDir dir;
        write_file(dir / "WP.SYS", "");
        auto const result = run_kronfix(
            dir.path, under_strace({"-o", trace, "-e", "trace=%file,%desc"}, with_args(args)));
        EXPECT_EQ(result.status, status);
        std::string const calls = read_file(trace);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.find("WP.SYS"), std::string::npos) << calls;
        EXPECT_EQ(calls.find("KRONFIX.LST"), std::string::npos) << calls;
    }
}

TEST(Arguments, help_and_version_fail_with_status_1_when_their_text_cannot_be_written) {
    for (std::string const option : {"--help", "--version"}) {
        TempDir dir;
        RunOptions options = with_args({option});
        options.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
        auto const result = run_kronfix(dir.path, options);
        EXPECT_EQ(result.status, 1) << option;
        EXPECT_FALSE(std::filesystem::exists(dir / "WP.SYS")) << option;
    }
}

TEST(Arguments, help_into_a_pipe_nobody_reads_fails_with_status_1_instead_of_dying) {
    TempDir dir;
    StartOptions options;
    options.out_closed_pipe = true; // the reader is gone before the program starts
    options.wrapper = {"sh", "-c", "exec \"$0\" --help"};
    EXPECT_EQ(wait_kronfix(start_kronfix(dir.path, options)), 1);
}
