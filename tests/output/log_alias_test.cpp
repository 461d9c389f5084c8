// log_alias_test.cpp -- a run log that is WP.SYS under another name is refused.
#include "support/kronfix_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

// Runs kronfix in a directory where KRONFIX.LST is a link to WP.SYS, first symbolic and then hard,
// and expects exit status 70, a message naming the alias, and WP.SYS unchanged byte for byte.
TEST(LogAlias, a_log_linked_to_the_record_file_is_refused_before_it_can_cut_it) {
    for (bool const symbolic : {true, false}) {
        TempDir dir;
        std::string const original = make_record("AB12", 852076800, 857174400);
        write_file(dir / "WP.SYS", original);
        if (symbolic) {
            // The relative target resolves against the link's own directory, so it names the
            // WP.SYS just written.
            ASSERT_EQ(symlink("WP.SYS", (dir / "KRONFIX.LST").c_str()), 0);
        } else {
            ASSERT_EQ(link((dir / "WP.SYS").c_str(), (dir / "KRONFIX.LST").c_str()), 0);
        }

        auto const result = run_kronfix(dir.path);

        EXPECT_EQ(result.status, 70) << symbolic;
        EXPECT_EQ(result.err,
                  "kronfix: KRONFIX.LST: Permission denied (checking who else writes the "
                  "file: the log is WP.SYS under another name)\n")
            << symbolic;
        EXPECT_EQ(read_file(dir / "WP.SYS"), original) << symbolic;
    }
}
