// undo_and_preview_faults_test.cpp -- faults of --undo-file, --undo and --dry-run that the
// other tests let through: each test states what must hold and fails while it does not.
#include "support/kronfix_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

RunOptions with_args(std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    return options;
}

std::string three_repairs() {
    std::string file;
    for (int index = 0; index < 3; ++index) {
        file += make_record("AB", 0, 40 * 86400);
    }
    return file;
}

} // namespace

// A run refused at its undo file (one that exists, or in a missing directory) has repaired
// nothing; the log of the run before, the only list of its repairs, must stay as it was.
TEST(UndoFileRefusal, keeps_the_previous_log) {
    for (std::string const undo_file : {"run1.undo", "missing/dir/run2.undo"}) {
        SCOPED_TRACE(undo_file);
        TempDir dir;
        write_file(dir / "WP.SYS", three_repairs());
        ASSERT_EQ(run_kronfix(dir.path, with_args({"--undo-file", "run1.undo"})).status, 0);
        std::string const previous_log = read_file(dir / "KRONFIX.LST");
        ASSERT_FALSE(previous_log.empty());

        RunResult const refused = run_kronfix(dir.path, with_args({"--undo-file", undo_file}));
        EXPECT_NE(refused.status, 0);
        EXPECT_EQ(read_file(dir / "KRONFIX.LST"), previous_log);
    }
}

// The preview's standard output is all it produces: with standard output closed nothing of
// it reaches anyone, which is no completed preview.
TEST(PreviewOutput, a_closed_standard_output_is_not_a_success) {
    TempDir dir;
    write_file(dir / "WP.SYS", three_repairs());
    RunOptions options;
    options.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" >&-"};
    options.args = {"--dry-run"};
    RunResult const preview = run_kronfix(dir.path, options);
    EXPECT_NE(preview.status, 0);
    EXPECT_NE(preview.err.find("standard output"), std::string::npos) << preview.err;
}

// An undo that creates KRONFIX.LST only to hold the lock. A run that opens that file just
// before the undo ends (and locks it just after) must not write its log into a file that has
// lost its name: its repairs would be listed nowhere.
TEST(UndoLockFile, a_run_beside_it_never_logs_into_the_removed_file) {
    if (!have_program("strace")) {
        GTEST_SKIP() << "needs strace";
    }
    TempDir dir;
    write_file(dir / "WP.SYS", three_repairs());
    ASSERT_EQ(run_kronfix(dir.path, with_args({"--undo-file", "run.undo"})).status, 0);
    std::filesystem::remove(dir / "KRONFIX.LST");

    // The undo holds its lock file for 1.5 s (its sync delayed); the run opens the log at
    // 0.5 s and takes the lock at about 3 s, after the undo has ended.
    std::string const binary = KRONFIX_PATH;
    std::string const script = "cd '" + dir.path.string() +
                               "' && "
                               "(ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -e "
                               "inject=fdatasync:delay_enter=1500000 '" +
                               binary +
                               "' --undo run.undo >undo.out 2>&1 &) && sleep 0.5 && "
                               "ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -e "
                               "inject=flock:delay_enter=2500000 '" +
                               binary + "' >/dev/null 2>run.err; echo $? >run.status; sleep 0.5";
    ASSERT_EQ(std::system(script.c_str()), 0);
    std::string const status = read_file(dir / "run.status");
    if (status == "0\n") {
        // The run says it completed: its log must be there, listing its repairs.
        ASSERT_TRUE(std::filesystem::exists(dir / "KRONFIX.LST"));
        EXPECT_NE(read_file(dir / "KRONFIX.LST").find("Number of records updated:  3"),
                  std::string::npos);
    } else {
        EXPECT_EQ(status, "70\n") << read_file(dir / "run.err");
    }
}
