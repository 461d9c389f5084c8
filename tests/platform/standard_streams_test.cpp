// standard_streams_test.cpp -- a run started with standard streams closed.
#include "support/kronfix_run.h"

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
