// planted_link_test.cpp -- symbolic links under the names of the run's files in a sticky
// world-writable directory such as /tmp: followed only when their owner may be trusted.
#include "support/kronfix_run.h"
#include "support/repair_expect.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t BASE = Y2000_01_01;
// One record whose stamps lie 40 days apart, which is enough for a run to repair it, so a changed
// file shows that the run got through.
std::string const RECORDS = make_record("R1", BASE, BASE + 40 * DAY);
std::string const VICTIM = "a file the link's owner could not write\n";

constexpr uid_t ROOT = 0;

} // namespace

TEST(PlantedLink, is_followed_only_when_its_owner_owns_the_directory_or_runs_the_program) {
    if (!running_as_root()) {
        GTEST_SKIP() << "planting a link owned by another user needs root";
    }
    // The first two rows are refused. Each later row changes one condition of the refused log
    // link, its owner, the directory's owner, the sticky bit or the write bit for others, and that
    // alone lets the link be followed.
    struct Row {
        std::string name;
        std::string link; // WP.SYS or KRONFIX.LST
        mode_t directory_mode;
        uid_t directory_owner;
        uid_t link_owner;
        bool followed;
    } const rows[]{
        {"log link of another user, sticky /tmp-like directory", "KRONFIX.LST", 01777, ROOT,
         UNPRIVILEGED_USER, false},
        {"record file link of another user, sticky /tmp-like directory", "WP.SYS", 01777, ROOT,
         UNPRIVILEGED_USER, false},
        {"log link of the user running the program", "KRONFIX.LST", 01777, ROOT, ROOT, true},
        {"log link of the directory's owner", "KRONFIX.LST", 01777, UNPRIVILEGED_USER,
         UNPRIVILEGED_USER, true},
        {"log link of another user, directory not sticky", "KRONFIX.LST", 0777, ROOT,
         UNPRIVILEGED_USER, true},
        {"log link of another user, sticky directory not open to all", "KRONFIX.LST", 01775, ROOT,
         UNPRIVILEGED_USER, true},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir top;
        fs::path const shared = top / "shared";
        fs::create_directory(shared);
        ASSERT_EQ(chown(shared.c_str(), row.directory_owner, row.directory_owner), 0);
        // Set explicitly because the umask trims the mode create_directory gives, and the sticky
        // and world-write bits decide the outcome.
        ASSERT_EQ(chmod(shared.c_str(), row.directory_mode), 0);
        fs::path const target = top / "target";
        bool const log_link = row.link == "KRONFIX.LST";
        // The target lies outside the shared directory, and its content tells afterwards whether
        // the run wrote through the link.
        write_file(target, log_link ? VICTIM : RECORDS);
        if (log_link) {
            write_file(shared / "WP.SYS", RECORDS);
        }
        fs::create_symlink(target, shared / row.link);
        // lchown changes the link itself; chown would follow it and hand over the target, leaving
        // the link owned by root.
        ASSERT_EQ(lchown((shared / row.link).c_str(), row.link_owner, row.link_owner), 0);

        auto const result = run_kronfix(shared);

        // The first stamp moves to 20 days before the second: BASE and BASE + 40 days become BASE
        // + 20 and BASE + 40. The log line still quotes the old stamp.
        std::string const repaired = make_record("R1", BASE + 20 * DAY, BASE + 40 * DAY);
        if (row.followed) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(read_file(shared / "WP.SYS"), repaired);
            EXPECT_TRUE(is_completed_log(read_file(shared / "KRONFIX.LST"),
                                         detail_line("R1", BASE, BASE + 40 * DAY, 40), 1, 1));
            continue;
        }
        expect_stopped(result, 70, row.link, "Permission denied",
                       std::string(log_link ? "opening the log" : "opening the file") +
                           ": a symbolic link owned by another user in a sticky world-writable "
                           "directory");
        EXPECT_EQ(read_file(target), log_link ? VICTIM : RECORDS);
        // A refused log must also stop the run before any repair, so the real WP.SYS beside the
        // link keeps its bytes.
        if (log_link) {
            EXPECT_EQ(read_file(shared / "WP.SYS"), RECORDS);
        }
    }
}
