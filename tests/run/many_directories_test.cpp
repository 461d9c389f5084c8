// many_directories_test.cpp -- the README's recipes for many directories, run as written on a
// tree with awkward names and directories that fail each their own way.
#include "support/kronfix_run.h"
#include "support/repair_expect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Cuts the shell recipes out of the README and the man page, runs them on a throwaway tree and
// checks what they leave behind. One table of directories drives both the building of the tree and
// the checks, giving the status, undo file and standard error expected for each. A pass leaves
// statuses.txt and a name of its own; that name leads to the undo files and is handed to a second
// shell, which takes the pass back. The order is therefore fixed: the pass, its checks, then the
// taking back, which uses the README's second block for both recipes.
constexpr std::int32_t JAN_1_1997 = 852076800;
// 59 days after the first stamp: 857174400 - 852076800 = 5097600 = 59 * 86400. That is past the 30
// days a record may span, so a record with this pair gets repaired.
constexpr std::int32_t MAR_1_1997 = 857174400;

// The ```sh blocks of the README's "Many directories", with /data made the test's tree.
std::vector<std::string> recipes(std::string const& tree) {
    std::string const readme = read_file(std::filesystem::path(KRONFIX_SOURCE_DIR) / "README.md");
    std::size_t const start = readme.find("\n### Many directories\n");
    // The section ends at the next second-level heading; "\n## " cannot match a "###" line, so
    // subsections stay in. With no later heading the count is huge and substr stops at the end of
    // the text. A missing section makes substr throw, which fails the test.
    std::istringstream lines(readme.substr(start, readme.find("\n## ", start + 1) - start));
    std::vector<std::string> found;
    std::string line;
    bool in_block = false;
    while (std::getline(lines, line)) {
        // A fence toggles the state whatever language follows it, so opening and closing lines are
        // told apart only by their order.
        if (line.rfind("```", 0) == 0) {
            in_block = !in_block;
            if (in_block) {
                found.emplace_back();
            }
        } else if (in_block) {
            // The search resumes after the inserted text because the tree's own path ends in
            // "/data": resuming at the match would find it again in "/tmp/x/data" and grow the
            // line forever.
            for (std::size_t at = line.find("/data"); at != std::string::npos;
                 at = line.find("/data", at + tree.size())) {
                line.replace(at, 5, tree);
            }
            found.back() += line + "\n";
        }
    }
    return found;
}

// The man page's recipe, in the same way, its roff escapes read.
std::string man_page_recipe(std::string const& tree) {
    std::string const page =
        read_file(std::filesystem::path(KRONFIX_SOURCE_DIR) / "doc" / "kronfix.1");
    // The 4 skips ".nf\n", so the text begins at "pass=".
    std::size_t const start = page.find(".nf\npass=") + 4;
    // The + 1 keeps the newline before ".fi": the caller appends another command straight after
    // this text.
    std::string text = page.substr(start, page.find("\n.fi\n", start) + 1 - start);
    // The order matters. "\e" comes after the other escapes, so that a backslash it yields is not
    // read as the start of one: "\e-" must end as "\-", not "-". The tree's path goes in last, so
    // nothing in it is taken for an escape.
    for (auto const& [escape, meant] : {std::pair<std::string, std::string>{"\\-", "-"},
                                        {"\\(aq", "'"},
                                        {"\\e", "\\"},
                                        {"/data", tree}}) {
        for (std::size_t at = text.find(escape); at != std::string::npos;
             at = text.find(escape, at + meant.size())) {
            text.replace(at, escape.size(), meant);
        }
    }
    return text;
}

// The directory as `printf %q` quotes it.
std::string quoted(std::string const& text) {
    // The text travels as $1 and is never parsed as shell code. The full path is given because the
    // printf built into sh need not know %q.
    std::string const command = "/usr/bin/printf %q \"$1\"";
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    pid_t const pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execl("/bin/sh", "sh", "-c", command.c_str(), "sh", text.c_str(), nullptr);
        // Reached only when the exec fails. _exit leaves the test's exit handlers and its copied
        // output buffers alone, which exit would run and flush a second time.
        _exit(127);
    }
    // Without this the parent would hold a write end itself and the read loop would never see the
    // end of the output.
    close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t count; (count = read(fds[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(count));
    }
    close(fds[0]);
    // Waits after the reading, not before: a child blocked on a full pipe would never end.
    waitpid(pid, nullptr, 0);
    return out;
}

// One row of the table: how a directory is set up and what the pass must leave for it. undo_file
// also picks the directories whose WP.SYS is compared again once the pass is taken back.
struct Directory {
    std::string name;
    std::string records;
    int status;            // 0, 5, 70, 75, 255; -1: no line
    bool undo_file;        // one made by the pass
    std::string err_start; // the start of its quoted standard error
};

} // namespace

TEST(ManyDirectories, the_documents_recipes_give_one_line_per_directory_and_an_undo_file_each) {
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root, to run the recipe as an unprivileged user beside root's "
                        "directories";
    }
    if (!strace_usable() || !have_program("flock")) {
        GTEST_SKIP() << "needs strace and flock";
    }
    // The README's recipe, then the man page's, each taken back by the README's.
    for (bool const from_man_page : {false, true}) {
        SCOPED_TRACE(from_man_page ? "the man page's recipe" : "the README's recipe");
        // A fresh tree for each recipe, so the second does not meet the first one's undo files,
        // logs or repaired records.
        TempDir dir;
        std::filesystem::path const tree = dir / "data";
        // AB12 spans 59 days and is repaired, CD34 spans one day and is left alone; the repair
        // gives the undo something to restore.
        std::string const good = make_record("AB12", JAN_1_1997, MAR_1_1997) +
                                 make_record("CD34", JAN_1_1997, JAN_1_1997 + 86400);
        // Seven characters leave no NUL where the identifier should end, so the run stops here
        // with AB12 already repaired.
        std::string const damaged = good + make_record("1234567", JAN_1_1997, MAR_1_1997);
        std::vector<Directory> const directories{
            {"with space", good, 0, true, "''"},
            {"new\nline", good, 0, true, "''"},
            {" -lead", good, 0, true, "''"},
            // 5 after the first repair, which the undo file covers.
            {"damaged", damaged, 5, true, "'kronfix: "},
            // Listed, but not to be entered by the unprivileged user.
            {"not entered", good, 70, false, "'kronfix: "},
            // WP.SYS a directory: refused before an undo file is made.
            {"wp is a dir", "", 75, false, "'kronfix: "},
            // The log's cut fails while the run ends after the damaged record.
            {"ends 255", damaged, 255, true, "'kronfix: "},
            // Not even readable: find names it on its standard error.
            {"closed", good, -1, false, ""},
        };
        std::filesystem::create_directory(tree);
        // chmod, unlike the mode given to mkdir, is not narrowed by the umask.
        chmod(tree.c_str(), 0777);
        for (Directory const& entry : directories) {
            std::filesystem::path const path = tree / entry.name;
            std::filesystem::create_directory(path);
            if (entry.name == "wp is a dir") {
                std::filesystem::create_directory(path / "WP.SYS");
            } else {
                write_file(path / "WP.SYS", entry.records);
                // Root owns the file, while the recipe's user has to write to it.
                chmod((path / "WP.SYS").c_str(), 0666);
            }
            if (entry.name == "ends 255") {
                // The log is cut only when the earlier one is longer than what the run writes, so
                // without this the injected ftruncate failure would have nothing to hit.
                write_long_earlier_log(path);
                chmod((path / "KRONFIX.LST").c_str(), 0666);
            }
            // For other users 0744 leaves the names readable but nothing inside reachable, and
            // 0700 leaves not even the names.
            chmod(path.c_str(), entry.name == "not entered" ? 0744
                                : entry.name == "closed"    ? 0700
                                                            : 0777);
        }
        // The 255 ending: on the run of that directory, the log's cut fails.
        std::filesystem::create_directory(dir / "bin");
        write_file(dir / "bin" / "kronfix",
                   "#!/bin/sh\n"
                   "case \"$*\" in\n"
                   "*'ends 255'*--undo-file*) exec strace -f -o /dev/null -e trace=ftruncate "
                   "-e inject=ftruncate:error=EIO '" +
                       std::string(KRONFIX_PATH) +
                       "' \"$@\";;\n"
                       "esac\n"
                       "exec '" +
                       KRONFIX_PATH + "' \"$@\"\n");
        chmod((dir / "bin" / "kronfix").c_str(), 0755);
        std::vector<std::string> const blocks = recipes(tree.string());
        ASSERT_EQ(blocks.size(), 2u);
        std::string const pass_recipe = from_man_page ? man_page_recipe(tree.string()) : blocks[0];

        RunOptions options;
        options.user = UNPRIVILEGED_USER;
        // The test's bin comes first, so the recipe's plain "kronfix" finds the script above.
        options.extra_env = {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin", NO_LEAK_CHECK};
        // $pass dies with this shell, so it is saved to a file: the checks build the undo files'
        // names from it and the second shell sets it again.
        options.wrapper = {"sh", "-c", pass_recipe + "printf %s \"$pass\" >pass\n", "recipe"};
        RunResult const pass = run_kronfix(dir.path, options);

        // Failing directories do not fail the pass; their outcomes stand in statuses.txt.
        EXPECT_EQ(pass.status, 0) << pass.err;
        std::string const name = read_file(dir / "pass");
        ASSERT_FALSE(name.empty());
        std::string const statuses = read_file(dir / "statuses.txt");
        std::size_t lines = 0;
        for (Directory const& entry : directories) {
            std::string const start =
                std::to_string(entry.status) + " " + quoted((tree / entry.name).string()) + " ";
            // Matched only at the start of a line, or an expected status 5 would also be found
            // inside a wrong 75.
            std::size_t const at = statuses.find("\n" + start);
            bool const listed = statuses.rfind(start, 0) == 0 || at != std::string::npos;
            EXPECT_EQ(listed, entry.status >= 0) << entry.name << "\n" << statuses;
            if (listed) {
                std::size_t const begin = statuses.rfind(start, 0) == 0 ? 0 : at + 1;
                std::string const line = statuses.substr(begin, statuses.find('\n', begin) - begin);
                EXPECT_EQ(line.substr(start.size(), entry.err_start.size()), entry.err_start)
                    << line;
                ++lines;
            }
            std::filesystem::path const undo_file =
                tree / entry.name / ("kronfix-" + name + ".undo");
            EXPECT_EQ(std::filesystem::exists(undo_file), entry.undo_file) << entry.name;
            if (entry.undo_file) {
                EXPECT_EQ(read_file(undo_file).rfind("KRONFIX-UNDO 1 ", 0), 0u) << entry.name;
            }
        }
        // Catches what the loop cannot: a line for "closed", whose -1 matches nothing, or a second
        // line for a directory.
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), '\n'), static_cast<long>(lines))
            << statuses;
        // The 255 run's three lines of standard error on its one line.
        EXPECT_NE(
            statuses.find("cutting the file to length 0: Input/output error)'$'\\n''kronfix: "),
            std::string::npos)
            << statuses;
        // The awk line lists the ones that need a look, in the file's order.
        std::string expected_look;
        std::istringstream in(statuses);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("0 ", 0) != 0) {
                expected_look += line + "\n";
            }
        }
        EXPECT_EQ(pass.out, expected_look);
        // bash's eval gives each line's three words back: the status, the directory, its stderr.
        RunOptions read_back;
        // bash, because the $'\n' form in the quoted words is not known to every sh. The words are
        // printed with a NUL after each, the one byte that neither a path nor a captured message
        // can hold as an argument.
        read_back.wrapper = {"bash", "-c",
                             "while IFS= read -r line; do eval \"set -- $line\"; "
                             "printf '%s\\0%s\\0%s\\0' \"$@\"; done <statuses.txt",
                             "read-back"};
        std::string const words = run_kronfix(dir.path, read_back).out;
        std::string expected_words;
        for (Directory const& entry : directories) {
            if (entry.status >= 0) {
                std::string const path = (tree / entry.name).string();
                std::size_t const at = words.find(std::string(1, '\0') + path + '\0');
                ASSERT_NE(at, std::string::npos) << entry.name;
                // The status begins after the NUL that ends the previous line's words. On the
                // first line there is none: rfind gives npos, and npos + 1 wraps to 0.
                std::size_t const status_at = words.rfind('\0', at - 1) + 1;
                EXPECT_EQ(words.substr(status_at, at - status_at), std::to_string(entry.status))
                    << entry.name;
                // The 2 steps over the NULs on both sides of the path; the message runs to the
                // next NUL and may be empty.
                std::string const err =
                    words.substr(at + path.size() + 2,
                                 words.find('\0', at + path.size() + 2) - (at + path.size() + 2));
                EXPECT_EQ(err.empty(), entry.status == 0) << entry.name;
                if (!err.empty()) {
                    EXPECT_EQ(err.rfind("kronfix: " + path + ": ", 0), 0u) << err;
                }
            }
        }
        // find names the directory it cannot read.
        EXPECT_NE(pass.err.find("closed"), std::string::npos) << pass.err;

        // The pass taken back: every WP.SYS as it was.
        options.wrapper = {"sh", "-c", "pass=$(cat pass)\n" + blocks[1], "recipe"};
        RunResult const undone = run_kronfix(dir.path, options);

        EXPECT_EQ(undone.status, 0) << undone.err;
        for (Directory const& entry : directories) {
            if (entry.undo_file) {
                EXPECT_EQ(read_file(tree / entry.name / "WP.SYS"), entry.records) << entry.name;
            }
        }
        std::string const undone_lines = read_file(dir / "undone.txt");
        // One line for each directory with an undo file: the three good ones with awkward names,
        // "damaged" and "ends 255". A newline in a name is quoted and adds no line.
        EXPECT_EQ(std::count(undone_lines.begin(), undone_lines.end(), '\n'), 5) << undone_lines;
        std::istringstream undone_in(undone_lines);
        for (std::string line; std::getline(undone_in, line);) {
            EXPECT_EQ(line.rfind("0 ", 0), 0u) << line;
        }
    }
}
