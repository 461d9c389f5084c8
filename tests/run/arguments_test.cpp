// arguments_test.cpp -- the command line: every accepted form, help, version and refusals,
// none of them touching a file.
#include "platform/failure.h"
#include "support/hostile_wp.h"
#include "support/kronfix_run.h"
#include "support/repair_expect.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace {

// Runs the built program as a child process and judges it by exit status, captured output and what
// is left in a temporary directory. Two tables carry most of the argument forms: REFUSED pairs a
// command line with its error text, ACCEPTED pairs one with the effect it must have. Loops walk
// these tables with fresh directories for each row, so no row sees files left by another. Further
// tests trace system calls, make standard output fail, and compare the exit statuses listed by the
// help, the README and the man page.
std::string const OLD_LOG = "an earlier run's log\r\n";

// One traced command line and the exit status it must end with.
struct Expectation {
    std::vector<std::string> args;
    int status;
};

// Every file of the directory with its bytes and modification time.
std::string directory_state(std::filesystem::path const& dir) {
    std::string state;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        // Zeroed first, so the time fields have defined values whatever stat returns. The
        // modification time is part of the snapshot because a file rewritten with the same bytes
        // would otherwise look untouched. Taking the snapshot only reads, so it does not alter
        // what it records.
        struct stat found {};
        stat(entry.path().c_str(), &found);
        state += entry.path().filename().string() + " " + std::to_string(found.st_mtim.tv_sec) +
                 "." + std::to_string(found.st_mtim.tv_nsec) + " " + read_file(entry.path()) + "\n";
    }
    return state;
}

// Holds no status, because the test that walks the table expects 2 for every row.
struct Refusal {
    std::vector<std::string> args;
    std::string line; // between "kronfix: " and " (try 'kronfix --help')"
};

// The first word not understood is named, control bytes shown as '?'.
std::vector<Refusal> const REFUSED{
    {{"--bogus"}, "unexpected argument '--bogus'"},
    {{"-x"}, "unexpected argument '-x'"},
    {{"-nx"}, "unexpected argument '-nx'"},
    {{"WP.SYS"}, "unexpected argument 'WP.SYS'"},
    {{""}, "unexpected argument ''"},
    {{"-"}, "unexpected argument '-'"},
    {{"a", "b"}, "unexpected argument 'a'"},
    {{"-n", "a"}, "unexpected argument 'a'"},
    {{"line\nbreak"}, "unexpected argument 'line?break'"},
    {{"--bo\x1b[2Jgus"}, "unexpected argument '--bo?[2Jgus'"},
    // No operand, not even after the options' end.
    {{"--", "WP.SYS"}, "unexpected argument 'WP.SYS'"},
    {{"--", "-n"}, "unexpected argument '-n'"},
    {{"--", "--"}, "unexpected argument '--'"},
    // --help and --version only alone.
    {{"--help", "--version"}, "'--help' takes no other argument: '--version'"},
    {{"--version", "x"}, "'--version' takes no other argument: 'x'"},
    {{"-n", "-h"}, "'-h' takes no other argument: '-n'"},
    {{"-nh"}, "'-h' takes no other argument: '-nh'"},
    {{"--help", "-C", "."}, "'--help' takes no other argument: '-C'"},
    {{"--help=yes"}, "'--help' takes no value"},
    {{"--dry-run=x"}, "'--dry-run' takes no value"},
    {{"--=x"}, "unexpected argument '--=x'"},
    // An abbreviation that fits two options.
    {{"--und", "undo.txt"}, "'--und' is ambiguous: '--undo-file' or '--undo'?"},
    {{"--d"}, "'--d' is ambiguous: '--dry-run' or '--directory'?"},
    // Never without a FILE or DIR: empty, or a next word that looks like an option.
    {{"--undo"}, "'--undo' needs a FILE"},
    {{"--undo-file"}, "'--undo-file' needs a FILE"},
    {{"--undo", ""}, "'--undo' needs a FILE"},
    {{"--undo", "-n"}, "'--undo' needs a FILE"},
    {{"--undo-file", "--"}, "'--undo-file' needs a FILE"},
    {{"--undo-file="}, "'--undo-file' needs a FILE"},
    {{"--undo="}, "'--undo' needs a FILE"},
    {{"-C"}, "'-C' needs a DIR"},
    {{"-C", ""}, "'-C' needs a DIR"},
    {{"-C", "-n"}, "'-C' needs a DIR"},
    {{"--directory="}, "'--directory' needs a DIR"},
    {{"--dir"}, "'--dir' needs a DIR"},
    // A preview or an undo only as they make sense; nothing twice.
    {{"-n", "--undo", "undo.txt"},
     "'-n' and '--undo' cannot be combined: a preview writes nothing"},
    {{"--dry-run", "--undo-file", "undo.txt"},
     "'--dry-run' and '--undo-file' cannot be combined: a preview writes nothing"},
    {{"--undo=undo.txt", "--dry"},
     "'--dry' and '--undo' cannot be combined: a preview writes nothing"},
    {{"--undo", "undo.txt", "--undo-file", "other.txt"},
     "'--undo-file' and '--undo' cannot be combined"},
    {{"--undo-f=a", "--undo-file", "b"}, "'--undo-file' given twice"},
    {{"--undo", "a", "--undo=a"}, "'--undo' given twice"},
    {{"-n", "-n"}, "'-n' given twice"},
    {{"-nn"}, "'-n' given twice"},
    {{"--dry", "-n"}, "'-n' given twice"},
    {{"-C", ".", "-C", "."}, "'-C' given twice"},
    {{"-C.", "--directory=."}, "'--directory' given twice"},
};

// Only the arguments are set; the other run options keep their defaults, and a caller may still
// change them on the returned copy, as the /dev/full test does with the wrapper.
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
    // rfind with position 0 can match only at the start, so this is a prefix test; a usage text
    // further down would not pass.
    EXPECT_EQ(result.out.rfind("Usage: kronfix", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("--version"), std::string::npos);
    // Must stay an ASSERT: back() on an empty string is undefined, so the test has to stop here.
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n');
    // A repairing run ends its output with a bell, as the accepted forms check; the help must not
    // ring one.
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
    for (auto const& [args, line] : REFUSED) {
        SCOPED_TRACE(testing::PrintToString(args));
        TempDir dir;
        auto const result = run_kronfix(dir.path, with_args(args));
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        // Compared whole, so a second line or a missing newline fails too. For {"-nn"} the
        // expected text is "kronfix: '-n' given twice (try 'kronfix --help')" and a newline.
        EXPECT_EQ(result.err, "kronfix: " + line + " (try 'kronfix --help')\n");
    }
}

namespace {

// The effect expected of an accepted command line; it selects the checks in the switch below, and
// for undo also the run that prepares the directory.
enum class Does { help, version, run, run_with_undo_file, preview, undo };

struct Accepted {
    std::vector<std::string> args;
    Does does;
    // Rows that leave this out use "u", so their arguments must name that same file. The row with
    // "--undo-file=-u" sets "-u" instead.
    std::string file = "u"; // the undo file a run writes or an undo reads
};

// Each form as getopt_long(3) takes it: a value as the next word or after '=', short options
// together, long ones shortened while unambiguous, "--" ending the options.
std::vector<Accepted> const ACCEPTED{
    {{"-h"}, Does::help},
    {{"--help"}, Does::help},
    {{"--he"}, Does::help},
    {{"--version"}, Does::version},
    {{"--v"}, Does::version},
    {{}, Does::run},
    {{"--"}, Does::run},
    {{"-n"}, Does::preview},
    {{"--dry-run"}, Does::preview},
    {{"--dry"}, Does::preview},
    {{"-n", "--"}, Does::preview},
    {{"-C.", "-n"}, Does::preview},
    {{"-nC", "."}, Does::preview},
    {{"--undo-file", "u"}, Does::run_with_undo_file},
    {{"--undo-file=u"}, Does::run_with_undo_file},
    {{"--undo-f=u"}, Does::run_with_undo_file},
    {{"--undo-", "u"}, Does::run_with_undo_file},
    // Joined to its option, a value that starts with '-' is what the user wrote.
    {{"--undo-file=-u"}, Does::run_with_undo_file, "-u"},
    {{"--undo", "u"}, Does::undo},
    {{"--undo=u"}, Does::undo},
    {{"--undo", "u", "--"}, Does::undo},
    {{"--directory", ".", "--undo", "u"}, Does::undo},
};

// The two stamps lie 40 days apart, which gives a run something to repair. The test recognises the
// repair by a stamp 20 days after the first, halfway between them.
std::string const RECORD = make_record("AB12", Y2000_01_01, Y2000_01_01 + 40 * DAY);

// A set makes the comparison independent of the order in which the directory is listed.
std::set<std::string> names_in(std::filesystem::path const& dir) {
    std::set<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

} // namespace

TEST(Arguments, every_accepted_form_does_what_it_names) {
    for (auto const& [args, does, file] : ACCEPTED) {
        SCOPED_TRACE(testing::PrintToString(args));
        TempDir dir;
        write_file(dir / "WP.SYS", RECORD);
        // An undo needs a repaired WP.SYS and a matching undo file, so an ordinary run creates
        // both first. The ASSERT ends the whole test if that run fails, since the undo would then
        // have nothing to work on.
        if (does == Does::undo) {
            ASSERT_EQ(run_kronfix(dir.path, with_args({"--undo-file", file})).status, 0);
        }
        // Taken after the preparing run: for an undo, the state before is the repaired file, and
        // the names already include the log and the undo file.
        std::string const before = read_file(dir / "WP.SYS");
        std::set<std::string> const names_before = names_in(dir.path);

        auto const result = run_kronfix(dir.path, with_args(args));

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        std::string const after = read_file(dir / "WP.SYS");
        // Computed for every form but checked only for the runs; help, version and preview must
        // leave the bytes equal to the earlier ones instead.
        bool const repaired = stamp_at(after, 0, 24) == Y2000_01_01 + 20 * DAY;
        // Starts as the names found before; only the run cases add to it. Help, version, preview
        // and undo must therefore neither create nor remove a file.
        std::set<std::string> names = names_before;
        switch (does) {
        case Does::help:
            EXPECT_EQ(result.out.rfind("Usage: kronfix", 0), 0u) << result.out;
            EXPECT_EQ(after, before);
            break;
        case Does::version:
            EXPECT_EQ(result.out, "KRONFIX version 1.21 (17 Feb, 1997)\n");
            EXPECT_EQ(after, before);
            break;
        case Does::preview:
            EXPECT_EQ(result.out.rfind("AB12  ", 0), 0u) << result.out;
            EXPECT_EQ(after, before);
            break;
        // Both kinds of run share these checks; the inner condition adds those for the undo file.
        case Does::run:
        case Does::run_with_undo_file:
            EXPECT_TRUE(repaired);
            EXPECT_EQ(result.out.back(), '\a');
            names.insert("KRONFIX.LST");
            if (does == Does::run_with_undo_file) {
                names.insert(file);
                EXPECT_EQ(read_file(dir / file).rfind("KRONFIX-UNDO 1 ", 0), 0u);
            }
            break;
        case Does::undo:
            // Compared with RECORD and not with the earlier bytes, which here are the repaired
            // ones. An undo that did nothing would pass the latter.
            EXPECT_EQ(after, RECORD);
            EXPECT_EQ(result.out.rfind("restored  record 1: ", 0), 0u) << result.out;
            break;
        }
        EXPECT_EQ(names_in(dir.path), names);
    }
}

TEST(Arguments, no_command_line_but_a_run_touches_the_directory) {
    // The refused forms are added from the table, so a new row there is covered here without
    // further work.
    std::vector<std::vector<std::string>> all{{"--help"}, {"-h"}, {"--version"}};
    for (auto const& refusal : REFUSED) {
        all.push_back(refusal.args);
    }
    for (auto const& args : all) {
        SCOPED_TRACE(testing::PrintToString(args));
        // One directory without WP.SYS, one with a record that a run would repair.
        TempDir bare;
        // The old log makes a truncated, replaced or extended KRONFIX.LST show up in the snapshot,
        // even where WP.SYS is absent.
        write_file(bare / "KRONFIX.LST", OLD_LOG);
        TempDir full;
        write_file(full / "KRONFIX.LST", OLD_LOG);
        write_file(full / "WP.SYS", make_record("AB12", Y2000_01_01, Y2000_01_01 + 40 * DAY));
        std::string const bare_before = directory_state(bare.path);
        std::string const full_before = directory_state(full.path);

        // The statuses are ignored here, as other tests check them; only the effect on the two
        // directories counts.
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
    // The trace goes to a directory of its own, so it never lies beside the files the program
    // works on.
    TempDir traces;
    std::string const trace = (traces / "trace").string();
    // None of these arguments may contain WP.SYS or KRONFIX.LST: the trace also shows the argument
    // list of the program's start, so the searches below would find the name there. "nowhere" does
    // not exist in the fresh directory, hence a status other than 2.
    for (auto const& [args, status] :
         {Expectation{{"--help"}, 0}, Expectation{{"--version"}, 0}, Expectation{{"--bogus"}, 2},
          Expectation{{"--und", "x"}, 2}, Expectation{{"-C", "nowhere"}, 76}}) {
        SCOPED_TRACE(args[0]);
        TempDir dir;
        write_file(dir / "WP.SYS", "");
        auto const result = run_kronfix(
            dir.path, under_strace({"-o", trace, "-e", "trace=%file,%desc"}, with_args(args)));
        EXPECT_EQ(result.status, status);
        std::string const calls = read_file(trace);
        // An empty trace would let both searches below pass without proving anything.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.find("WP.SYS"), std::string::npos) << calls;
        EXPECT_EQ(calls.find("KRONFIX.LST"), std::string::npos) << calls;
    }
}

TEST(Arguments, help_and_version_fail_with_status_1_when_their_text_cannot_be_written) {
    for (std::string const option : {"--help", "--version"}) {
        TempDir dir;
        RunOptions options = with_args({option});
        // The shell only redirects standard output to /dev/full, where writes fail for lack of
        // space. Because exec replaces the shell, the status seen is the program's own.
        options.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
        auto const result = run_kronfix(dir.path, options);
        EXPECT_EQ(result.status, 1) << option;
        EXPECT_FALSE(std::filesystem::exists(dir / "WP.SYS")) << option;
    }
}

TEST(Arguments, help_into_a_pipe_nobody_reads_fails_with_status_1_instead_of_dying) {
    TempDir dir;
    StartOptions options;
    // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process. The
    // expected status 1 shows that the program reported the failed write itself.
    options.out_closed_pipe = true; // the reader is gone before the program starts
    options.wrapper = {"sh", "-c", "exec \"$0\" --help"};
    EXPECT_EQ(wait_kronfix(start_kronfix(dir.path, options)), 1);
}

namespace {

// The statuses a document lists, in its order: "0", "1", ..., "255", "128+N".
std::vector<std::string> statuses_in_help(std::string const& help) {
    std::vector<std::string> found;
    // A help text without this heading makes substr throw, because find then returns npos, so the
    // test fails instead of comparing an empty list.
    std::istringstream lines(help.substr(help.find("Exit status:\n")));
    std::string line;
    // Drops the heading itself. Reading then goes on to the end of the help, so any later line
    // that begins with a digit would count as a status.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::size_t const start = line.find_first_not_of(' ');
        // Skips blank lines and wrapped descriptions. "128+N" passes because it starts with a
        // digit. The cast is needed because isdigit is undefined for negative char values.
        if (start == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[start]))) {
            continue;
        }
        // "  5, 7, 53" or "  255    text": the statuses end at two spaces or the line's end.
        std::istringstream words(line.substr(start, line.find("  ", start) - start));
        std::string word;
        // "5, 7, 53" splits into "5", " 7" and " 53", and the leading blank is then cut off.
        // Without two spaces in the line, the length passed to substr above is huge and simply
        // reaches the line's end.
        while (std::getline(words, word, ',')) {
            found.push_back(word.substr(word.find_first_not_of(' ')));
        }
    }
    return found;
}

// Reads a table with one status per row, in row order.
std::vector<std::string> statuses_in_readme(std::string const& readme) {
    std::vector<std::string> found;
    std::size_t const section = readme.find("\n## Exit status\n");
    // The search for the next heading starts one character later, or it would find this one again.
    // If the section is the last, the length is cut at the end of the text.
    std::istringstream lines(readme.substr(section, readme.find("\n## ", section + 1) - section));
    std::string line;
    while (std::getline(lines, line)) {
        // Accepts "| 52 | text" but not the header or the rule below it. A line of just "| " is no
        // problem: index 2 is then its terminating null character.
        if (line.rfind("| ", 0) == 0 && std::isdigit(static_cast<unsigned char>(line[2]))) {
            // For "| 52 | text" the next blank is at 4, so 4 - 2 = 2 characters are taken: "52".
            found.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    return found;
}

// Takes a status only from a ".B " line that directly follows ".TP"; bold text elsewhere in the
// section is ignored.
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
        // Set after the check, so that it describes the previous line when the next one is read.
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
    // The literal list fixes both the values and their order; a new exit status must be added here
    // as well as in the three documents.
    EXPECT_EQ(from_help,
              (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "7", "52", "53", "57", "61",
                                        "63", "67", "68", "70", "75", "76", "255", "128+N"}))
        << help;
    EXPECT_EQ(statuses_in_readme(read_file(source / "README.md")), from_help);
    EXPECT_EQ(statuses_in_man_page(read_file(source / "doc" / "kronfix.1")), from_help);
    // Each failure the help names has its text in the catalogue.
    for (std::string const& status : from_help) {
        // atoi stops at the first character that is not a digit, so "128+N" becomes 128 and falls
        // outside the range below, as do 255 and the statuses from 0 to 4.
        int const number = std::atoi(status.c_str());
        if (number >= 5 && number <= 76) {
            EXPECT_NE(failure_text(static_cast<std::uint16_t>(number)), "Unprintable error")
                << number;
        }
    }
}
