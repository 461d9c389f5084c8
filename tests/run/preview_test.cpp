// preview_test.cpp -- kronfix --dry-run: the log a run would write on standard output, and
// nothing in the directory touched.
#include "support/directory_state.h"
#include "support/hostile_wp.h"
#include "support/kronfix_run.h"
#include "support/repair_expect.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace {

std::string const OLD_LOG = "an earlier run's log\r\n";

RunOptions preview(std::string const& word = "--dry-run") {
    RunOptions options;
    options.args = {word};
    return options;
}

// The log without its last line, and that line.
std::pair<std::string, std::string> split_last_line(std::string const& log) {
    std::size_t const end = log.size() >= 2 ? log.rfind("\r\n", log.size() - 3) : std::string::npos;
    if (end == std::string::npos) {
        return {"", log};
    }
    return {log.substr(0, end + 2), log.substr(end + 2)};
}

bool is_preview_line(std::string const& line) {
    // Date and time 8 spaces apart, as in the log's "Finished: " line.
    static std::regex const form("Preview only, nothing written: [0-9]{2}-[0-9]{2}-[0-9]{4} {8}"
                                 "[0-9]{2}:[0-9]{2}:[0-9]{2}\r\n");
    return std::regex_match(line, form);
}

} // namespace

// The output of a preview is the log of the run that follows it but for the closing line,
// and the preview leaves every file as it found it, an earlier log and a lock on it included.
TEST(Preview, prints_the_log_of_the_following_run_and_changes_nothing) {
    struct Case {
        std::string name;
        std::size_t records; // 0 with `absent` for no WP.SYS
        std::size_t repair_every;
        bool absent = false;
        bool old_log = false;
    };
    std::vector<Case> const cases{
        {"absent WP.SYS", 0, 1, true},
        {"only a partial record", 0, 1, false, true},
        {"one record in three repaired", 300, 3},
        {"every record repaired, log past its buffer", 40, 1, false, true},
        {"one in a hundred", 5000, 100, false, true},
    };
    for (std::string const word : {"--dry-run", "-n"}) {
        for (std::uint32_t variant = 0; variant < cases.size(); ++variant) {
            Case const& item = cases[variant];
            SCOPED_TRACE(word + ": " + item.name);
            TempDir dir;
            WpFixture const fixture =
                make_wp_fixture(item.records, item.repair_every, 40 + variant);
            if (!item.absent) {
                write_file(dir / "WP.SYS", fixture.original);
            }
            if (item.old_log) {
                write_file(dir / "KRONFIX.LST", OLD_LOG);
            }
            std::string const before = directory_state(dir.path);

            auto const previewed = run_kronfix(dir.path, preview(word));

            EXPECT_EQ(previewed.status, 0);
            EXPECT_EQ(previewed.err,
                      item.absent ? "kronfix: WP.SYS is absent: a run would create it empty\n"
                                  : "");
            EXPECT_EQ(previewed.out.find('\a'), std::string::npos);
            EXPECT_EQ(directory_state(dir.path), before);

            auto const ran = run_kronfix(dir.path);
            ASSERT_EQ(ran.status, 0);
            auto const [plan, preview_line] = split_last_line(previewed.out);
            auto const [log, finished_line] = split_last_line(read_bytes(dir / "KRONFIX.LST"));
            EXPECT_EQ(plan, log);
            EXPECT_TRUE(is_preview_line(preview_line)) << preview_line;
            EXPECT_EQ(finished_line.rfind("Finished: ", 0), 0u) << finished_line;
            EXPECT_EQ(detail_lines(plan).size(), fixture.repairs.size());
        }
    }
}

// The system's view: no open for writing or creating, no lock, no write but to standard
// output; and it works beside a run's lock, which it never asks for.
TEST(Preview, opens_nothing_for_writing_and_takes_no_lock) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    TempDir dir;
    TempDir traces;
    WpFixture const fixture = make_wp_fixture(500, 5, 7);
    write_file(dir / "WP.SYS", fixture.original);
    write_file(dir / "KRONFIX.LST", OLD_LOG);
    int const held = open((dir / "KRONFIX.LST").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    std::string const trace = (traces / "trace").string();

    auto const result = run_kronfix(
        dir.path, under_strace({"-o", trace, "-e", "trace=%file,%desc,flock"}, preview()));
    close(held);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(detail_lines(result.out).size(), fixture.repairs.size());
    std::string const calls = read_file(trace);
    ASSERT_NE(calls.find("WP.SYS"), std::string::npos) << calls;
    std::regex const writing_open("open(at)?\\(.*(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC).*");
    std::regex const other_writes("(p?write[v0-9]*|ftruncate|flock|fdatasync|fsync|"
                                  "unlink|rename|mkdir)\\((\\d+).*");
    std::regex const copy_of_output("fcntl\\(1, F_DUPFD_CLOEXEC, 3\\) += (\\d+)");
    std::string copy = "1";
    std::istringstream lines(calls);
    std::string line;
    while (std::getline(lines, line)) {
        std::string const call = line.substr(line.find(' ') + 1);
        EXPECT_FALSE(std::regex_match(call, writing_open)) << call;
        std::smatch match;
        if (std::regex_match(call, match, copy_of_output)) {
            copy = match[1];
        } else if (std::regex_match(call, match, other_writes)) {
            // Writes to standard output, through the copy of it the preview takes, only.
            EXPECT_TRUE(match[1] == "write" && match[2] == copy) << call;
        }
    }
}

// Where the run stops, the preview stops, with the same status and line on standard error
// and the run's log so far on standard output; a failure of its own reading is told the same.
TEST(Preview, stops_where_the_run_would_stop_and_tells_it_as_the_run_does) {
    std::string const records =
        make_record("AB12", Y2000_01_01, Y2000_01_01 + 40 * DAY) +
        make_record("FINE", Y2000_01_01, Y2000_01_01 + DAY) +
        make_record("SEVENXX", Y2000_01_01, Y2000_01_01 + 50 * DAY) + // no NUL at 2 to 6
        make_record("CD34", Y2000_01_01, Y2000_01_01 + 60 * DAY);
    TempDir dir;
    write_file(dir / "WP.SYS", records);
    std::string const before = directory_state(dir.path);

    auto const previewed = run_kronfix(dir.path, preview());

    EXPECT_EQ(previewed.status, 5);
    EXPECT_EQ(previewed.out, detail_line("AB12", Y2000_01_01, Y2000_01_01 + 40 * DAY, 40));
    EXPECT_EQ(directory_state(dir.path), before);
    auto const ran = run_kronfix(dir.path);
    EXPECT_EQ(ran.status, 5);
    EXPECT_EQ(previewed.err, ran.err);
    EXPECT_EQ(read_bytes(dir / "KRONFIX.LST"), previewed.out);

    // A WP.SYS that cannot be read at all.
    TempDir closed;
    write_file(closed / "WP.SYS", records);
    std::filesystem::permissions(closed / "WP.SYS", std::filesystem::perms::owner_write);
    auto const refused = run_kronfix(closed.path, as_unprivileged(preview()));
    EXPECT_EQ(refused.status, 75);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("kronfix: WP.SYS: Path/File access error (opening the file", 0), 0u)
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(closed / "KRONFIX.LST"));
}

// Standard output that cannot take the preview is a failure, not a quiet success.
TEST(Preview, a_preview_that_cannot_be_written_is_a_failure) {
    TempDir dir;
    write_file(dir / "WP.SYS", make_wp_fixture(200, 1, 3).original); // > 512 bytes of lines
    RunOptions options = preview();
    options.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
    auto const result = run_kronfix(dir.path, options);
    EXPECT_EQ(result.status, 61);
    EXPECT_EQ(result.err.rfind("kronfix: standard output: Disk full", 0), 0u) << result.err;
}
