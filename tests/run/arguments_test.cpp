// arguments_test.cpp -- the command line: help, version and refusals, none touching a file.
#include "platform/failure.h"
#include "support/hostile_wp.h"
#include "support/kronfix_run.h"
#include "support/repair_expect.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

namespace {

// The statuses a document lists, in its order: "0", "1", ..., "255", "128+N".
std::vector<std::string> statuses_in_help(std::string const& help) {
    std::vector<std::string> found;
    std::istringstream lines(help.substr(help.find("Exit status:\n")));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::size_t const start = line.find_first_not_of(' ');
        if (start == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[start]))) {
            continue;
        }
        // "  5, 7, 53" or "  255    text": the statuses end at two spaces or the line's end.
        std::istringstream words(line.substr(start, line.find("  ", start) - start));
        std::string word;
        while (std::getline(words, word, ',')) {
            found.push_back(word.substr(word.find_first_not_of(' ')));
        }
    }
    return found;
}

std::vector<std::string> statuses_in_readme(std::string const& readme) {
    std::vector<std::string> found;
    std::size_t const section = readme.find("\n## Exit status\n");
    std::istringstream lines(readme.substr(section, readme.find("\n## ", section + 1) - section));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("| ", 0) == 0 && std::isdigit(static_cast<unsigned char>(line[2]))) {
            found.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    return found;
}

std::vector<std::string> statuses_in_man_page(std::string const& page) {
    std::vector<std::string> found;
    std::size_t const section = page.find("\n.SH EXIT STATUS\n");
    std::istringstream lines(page.substr(section, page.find("\n.SH ", section + 1) - section));
    std::string line;
    bool after_tag = false;
    while (std::getline(lines, line)) {
        if (after_tag && line.rfind(".B ", 0) == 0) {
            found.push_back(line.substr(3));
        }
        after_tag = line == ".TP";
    }
    return found;
}

} // namespace

TEST(Arguments, help_readme_and_man_page_list_the_same_exit_statuses) {
    TempDir dir;
    auto const help = run_kronfix(dir.path, with_args({"--help"})).out;
    std::filesystem::path const source = KRONFIX_SOURCE_DIR;
    auto const from_help = statuses_in_help(help);
    EXPECT_EQ(from_help,
              (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "7", "52", "53", "57", "61",
                                        "63", "67", "68", "70", "75", "76", "255", "128+N"}))
        << help;
    EXPECT_EQ(statuses_in_readme(read_file(source / "README.md")), from_help);
    EXPECT_EQ(statuses_in_man_page(read_file(source / "doc" / "kronfix.1")), from_help);
    // Each failure the help names has its text in the catalogue.
    for (std::string const& status : from_help) {
        int const number = std::atoi(status.c_str());
        if (number >= 5 && number <= 76) {
            EXPECT_NE(failure_text(static_cast<std::uint16_t>(number)), "Unprintable error")
                << number;
        }
    }
}
