// work_directory_test.cpp -- -C DIR: a run, a preview and an undo in DIR as if started there,
// FILE taken from where the command was given, standard error's lines naming DIR, and a DIR
// that cannot be entered refused with nothing touched.
#include "support/directory_state.h"
#include "support/hostile_wp.h"
#include "support/kronfix_run.h"
#include "support/repair_expect.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

RunOptions with_args(std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    return options;
}

std::string const REPAIRED = make_record("AB12", Y2000_01_01, Y2000_01_01 + 40 * DAY);
std::string const KEPT = make_record("CD34", Y2000_01_01, Y2000_01_01 + 10 * DAY);
std::string const OLD_LOG = "an earlier run's log\r\n";

} // namespace

TEST(WorkDirectory, a_preview_a_run_and_an_undo_work_in_dir_with_file_from_where_given) {
    TempDir top;
    std::filesystem::path const sub = top / "a b";
    std::filesystem::create_directory(sub);
    write_file(sub / "WP.SYS", KEPT + REPAIRED);
    // A decoy of FILE's name in DIR: an undo that read it would fail on its first line.
    write_file(sub / "run.undo", "not an undo file\n");
    write_file(top / "WP.SYS", KEPT);

    auto const preview = run_kronfix(top.path, with_args({"-C", "a b", "-n"}));
    EXPECT_EQ(preview.status, 0);
    EXPECT_EQ(preview.err, "");
    EXPECT_EQ(preview.out.rfind("AB12  ", 0), 0u) << preview.out;

    auto const run =
        run_kronfix(top.path, with_args({"--directory=a b", "--undo-file", "run.undo"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::string const log = read_file(sub / "KRONFIX.LST");
    EXPECT_EQ(log.substr(0, log.find("Finished: ")),
              preview.out.substr(0, preview.out.find("Preview only")));
    EXPECT_EQ(stamp_at(read_file(sub / "WP.SYS"), 1, 24), Y2000_01_01 + 20 * DAY);
    // The undo file where the command was given, naming DIR's WP.SYS.
    std::string const header = read_file(top / "run.undo");
    EXPECT_EQ(header.rfind("KRONFIX-UNDO 1 ", 0), 0u) << header;
    EXPECT_NE(header.find(" path=" + (sub / "WP.SYS").string() + "\n"), std::string::npos)
        << header;
    EXPECT_EQ(read_file(sub / "run.undo"), "not an undo file\n");

    auto const undo = run_kronfix(top.path, with_args({"--undo=run.undo", "-Ca b"}));
    EXPECT_EQ(undo.status, 0);
    EXPECT_EQ(undo.err, "");
    EXPECT_EQ(undo.out.rfind("restored  record 2: ", 0), 0u) << undo.out;
    EXPECT_EQ(read_file(sub / "WP.SYS"), KEPT + REPAIRED);

    // Absolute paths for both work as well.
    std::string const absolute_undo = (top / "abs.undo").string();
    EXPECT_EQ(
        run_kronfix(top.path, with_args({"-C", sub.string(), "--undo-file", absolute_undo})).status,
        0);
    EXPECT_EQ(run_kronfix(sub, with_args({"-C", sub.string(), "--undo", absolute_undo})).status, 0);
    EXPECT_EQ(read_file(sub / "WP.SYS"), KEPT + REPAIRED);

    // The starting directory got the two undo files and nothing else.
    std::set<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(top.path)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"WP.SYS", "a b", "abs.undo", "run.undo"}));
    EXPECT_EQ(read_file(top / "WP.SYS"), KEPT);
}

// Every line on standard error starts "kronfix: DIR: ", DIR's control bytes shown as '?' and a
// long DIR cut at its start.
TEST(WorkDirectory, every_line_on_standard_error_names_dir) {
    TempDir top;
    std::string const odd = "d\x1b[2J\nx";
    std::string const shown = "kronfix: d?[2J?x: ";
    std::filesystem::create_directory(top / odd);

    // A failure line: a record to repair without identifier text.
    write_file(top / odd / "WP.SYS", make_record("ABCDEFG", Y2000_01_01, Y2000_01_01 + 40 * DAY));
    auto const failed = run_kronfix(top.path, with_args({"-C", odd}));
    EXPECT_EQ(failed.status, 5);
    EXPECT_EQ(failed.err, shown + "WP.SYS record 1: Illegal function call (taking the identifier: "
                                  "no NUL byte at offsets 2 to 6)\n");

    // The console text lost.
    write_file(top / odd / "WP.SYS", KEPT);
    RunOptions full = with_args({"-C", odd});
    full.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
    auto const lost = run_kronfix(top.path, full);
    EXPECT_EQ(lost.status, 0);
    EXPECT_EQ(lost.err,
              shown + "standard output: the console text was lost (No space left on device)\n");

    // The undo's line for a line it cannot read.
    ASSERT_EQ(run_kronfix(top.path, with_args({"-C", odd, "--undo-file", "u"})).status, 0);
    write_file(top / "u", read_file(top / "u") + "garbage\n");
    auto const undo = run_kronfix(top.path, with_args({"-C", odd, "--undo", "u"}));
    EXPECT_EQ(undo.status, 4);
    EXPECT_EQ(undo.err.rfind(shown + "u line 2: ", 0), 0u) << undo.err;
    EXPECT_EQ(count_bytes(undo.err, '\n'), 1u) << undo.err;

    // The notes of an absent WP.SYS, with a long DIR.
    std::string const long_name(200, 'x');
    std::filesystem::create_directory(top / long_name);
    write_file(top / long_name / "wp.sys", "");
    std::string const cut = "kronfix: ..." + std::string(157, 'x') + ": ";
    auto const previewed = run_kronfix(top.path, with_args({"-n", "-C", long_name}));
    EXPECT_EQ(previewed.err,
              cut + "WP.SYS is absent: a run would create it empty; the directory has wp.sys\n");
    auto const created = run_kronfix(top.path, with_args({"-C", long_name}));
    EXPECT_EQ(created.err,
              cut + "WP.SYS was absent and has been created empty; the directory has wp.sys\n");
}

TEST(WorkDirectory, the_stopped_by_signal_line_names_dir) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    TempDir top;
    std::filesystem::create_directory(top / "sub");
    write_file(top / "sub" / "WP.SYS", KEPT + KEPT);
    auto result = run_kronfix(
        top.path, under_strace({"-qqq", "-o", "/dev/null", "-P", (top / "sub" / "WP.SYS").string(),
                                "-e", "inject=pread64:signal=SIGTERM:when=1"},
                               with_args({"-C", "sub"})));
    while (result.err.rfind("strace: ", 0) == 0) {
        result.err.erase(0, result.err.find('\n') + 1);
    }
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(result.err, "kronfix: sub: stopped by SIGTERM after checking WP.SYS record 1\n");
}

// Missing, not a directory, closed or unusable: the status of that failure, one line in the
// failure's form, and nothing shown, created or changed, in any mode.
TEST(WorkDirectory, a_dir_that_cannot_be_entered_is_refused_with_nothing_touched) {
    struct Case {
        std::string dir;
        int status;
        std::string line;
        bool unprivileged = false;
    };
    std::vector<Case> const cases{
        {"nowhere", 76,
         "kronfix: nowhere: Path not found (entering the directory: No such file or directory)\n"},
        {"plain", 76, "kronfix: plain: Path not found (entering the directory: Not a directory)\n"},
        {"plain/sub", 76,
         "kronfix: plain/sub: Path not found (entering the directory: Not a directory)\n"},
        {"loop", 75,
         "kronfix: loop: Path/File access error (entering the directory: Too many levels of "
         "symbolic links)\n"},
        {"closed", 70,
         "kronfix: closed: Permission denied (entering the directory: Permission denied)\n", true},
    };
    std::vector<std::vector<std::string>> const modes{
        {}, {"-n"}, {"--undo-file", "new.undo"}, {"--undo", "old.undo"}};
    for (Case const& item : cases) {
        if (item.unprivileged && !running_as_root()) {
            continue; // the directory would be ours, and ours to enter
        }
        for (auto const& mode : modes) {
            SCOPED_TRACE(item.dir + " " + testing::PrintToString(mode));
            TempDir top;
            write_file(top / "WP.SYS", REPAIRED);
            write_file(top / "KRONFIX.LST", OLD_LOG);
            write_file(top / "old.undo", "KRONFIX-UNDO 1\n");
            write_file(top / "plain", "a file\n");
            std::filesystem::create_directory_symlink("loop", top / "loop");
            std::filesystem::create_directory(top / "closed");
            write_file(top / "closed" / "WP.SYS", REPAIRED);
            chmod((top / "closed").c_str(), 0700);
            std::string const before = directory_state(top.path);
            std::string const closed_before = directory_state(top / "closed");

            std::vector<std::string> args{"-C", item.dir};
            args.insert(args.end(), mode.begin(), mode.end());
            RunOptions options = with_args(args);
            if (item.unprivileged) {
                options.user = UNPRIVILEGED_USER;
            }
            auto const result = run_kronfix(top.path, options);

            EXPECT_EQ(result.status, item.status);
            EXPECT_EQ(result.err, item.line);
            EXPECT_EQ(result.out, ""); // no banner, no beep
            EXPECT_EQ(directory_state(top.path), before);
            EXPECT_EQ(directory_state(top / "closed"), closed_before);
        }
    }
}
