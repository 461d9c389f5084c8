// run_report_test.cpp -- the banner, counters, beep and run log of a redirected run, byte for
// byte, and the closing line's clock texts.
#include "output/run_report.h"
#include "support/kronfix_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

// Seconds in a day. Dates in the fixtures are seconds since 1970, so a gap of n days is n * DAY;
// 9862 * DAY gives JAN_1_1997.
constexpr std::int32_t DAY = 86400;
constexpr std::int32_t JAN_1_1997 = 852076800;

// Compared byte for byte with the start of standard output, so the spelling, the blank lines and
// the CR LF endings are all part of the expectation.
std::string const BANNER_STREAM =
    "KRONFIX version 1.21 (17 Feb, 1997)\r\n"
    "Written and maintained by the KRONFIX developers\r\n"
    "Report problems on the KRONFIX issue tracker\r\n"
    "\r\n"
    "See if primary date and secondary date differs more then 30 days\r\n"
    "\r\n"
    "If so set difference to 20 days and note record in KRONFIX.LST\r\n"
    "\r\n";

std::string const SEPARATOR_LINE = std::string(41, '-') + "\r\n";

// The stream form of the progress lines, from the rule alone: an item longer than what is
// left of an 80-column line, on a line already begun, gets a line end first.
std::string expected_progress_stream(int records) {
    std::string stream;
    std::size_t column = 0;
    auto put = [&](std::string const& item) {
        // An item that fits exactly gets no line end. With 72 columns used, "Record: " fills the
        // line to 80 and the counter after it moves to the next line. The items are far shorter
        // than 80, so column never passes 80 and the unsigned subtraction cannot wrap.
        if (column != 0 && item.size() > 80 - column) {
            stream += "\r\n";
            column = 0;
        }
        stream += item;
        column += item.size();
    };
    for (int record = 1; record <= records; ++record) {
        // Label and counter are put as two items, so a break may fall between them. Records 1 to 7
        // take 11 columns each, 77 in all, and the label of record 8 starts a new line; record 14
        // has its label end at column 78 and its " 14 " on the next line.
        put("Record: ");
        put(" " + std::to_string(record) + " ");
    }
    return stream;
}

// The counts are not padded, and the space before each CR LF belongs to the expected text.
std::string summary_counts(int checked, int updated) {
    return "Number of records checked:  " + std::to_string(checked) + " \r\n" +
           "Number of records updated:  " + std::to_string(updated) + " \r\n";
}

// Calendar by counting whole years and months from 1970, a method of its own.
std::string month_day_year(std::int64_t days) {
    auto leap = [](int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; };
    int year = 1970;
    // Takes off whole years until the rest lies within one year. Day 9862 loses 27 years, 7 of
    // them leap years, and leaves 0, the first day of 1997. The count must not be negative, as
    // nothing here steps back before 1970.
    while (days >= (leap(year) ? 366 : 365)) {
        days -= leap(year) ? 366 : 365;
        ++year;
    }
    // Built only after the year is settled, because the length of February depends on it.
    int const lengths[] = {31, leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    // The rest is shorter than the year, so this stops at December at the latest and never reads
    // past the table.
    while (days >= lengths[month]) {
        days -= lengths[month];
        ++month;
    }
    char text[48];
    // Month and day are counted from 0 up to here, hence the two additions of 1.
    std::snprintf(text, sizeof text, "%02d-%02d-%04d", month + 1, static_cast<int>(days) + 1, year);
    return text;
}

// Expects 0 to 86399, as the remainder by DAY gives for a time after 1970: 45296 becomes 12:34:56.
// It never gives 24:00:00, which possible_closing_lines adds itself.
std::string clock_of(std::int64_t seconds_of_day) {
    char text[48];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(seconds_of_day / 3600),
                  static_cast<int>(seconds_of_day / 60 % 60),
                  static_cast<int>(seconds_of_day % 60));
    return text;
}

// Every closing line a clock reading between `before` and `after` can give, at a zone
// `offset` seconds east of UTC, the rounding to the next second included.
std::set<std::string> possible_closing_lines(timespec before, timespec after, int offset) {
    std::set<std::string> lines;
    // The program reads the clock at an unknown moment of the run, so each second of it is a
    // candidate. The one after the last is included because a reading at after.tv_sec plus 0.5 s
    // or more rounds up to it.
    for (std::int64_t second = before.tv_sec; second <= after.tv_sec + 1; ++second) {
        // The offset goes in before the split into day and time, so that the date changes at local
        // midnight and not at midnight UTC.
        std::int64_t const local = second + offset;
        std::int64_t const day = local / DAY;
        std::int64_t const of_day = local % DAY;
        lines.insert("Finished: " + month_day_year(day) + "        " + clock_of(of_day) + "\r\n");
        if (of_day == 0) {
            // A reading in the day's last half second rounds up without leaving the day.
            lines.insert("Finished: " + month_day_year(day - 1) + "        24:00:00\r\n");
        }
    }
    return lines;
}

// "Finished: MM-DD-YYYY" + 8 spaces + "HH:MM:SS" + CR LF, '9' standing for any digit.
bool has_closing_form(std::string const& line) {
    std::string const form = "Finished: 99-99-9999        99:99:99\r\n";
    // Equal lengths are settled first, so the loop can index both strings with one counter.
    if (line.size() != form.size()) {
        return false;
    }
    for (std::size_t index = 0; index < form.size(); ++index) {
        bool const fits = form[index] == '9' ? line[index] >= '0' && line[index] <= '9'
                                             : line[index] == form[index];
        if (!fits) {
            return false;
        }
    }
    return true;
}

struct LogParts {
    std::string body;    // everything before the closing line
    std::string closing; // the closing line with its line end
};

LogParts split_log(std::string const& log) {
    // The line end before the word ties the match to the start of a line, and the search from the
    // back finds the last such line.
    std::size_t const start = log.rfind("\r\nFinished: ");
    if (start == std::string::npos) {
        // With no closing line the empty text fails has_closing_form, so the absence is reported
        // there.
        return {log, ""};
    }
    // The 2 keeps the CR LF with the body, whose last line then ends like the others.
    return {log.substr(0, start + 2), log.substr(start + 2)};
}

timespec wall_clock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// The two clock readings enclose the run, so the time the program logs must lie between them.
struct TimedRun {
    RunResult result;
    timespec before{};
    timespec after{};
};

TimedRun timed_run(std::filesystem::path const& dir, RunOptions const& options = {}) {
    TimedRun run;
    run.before = wall_clock();
    run.result = run_kronfix(dir, options);
    run.after = wall_clock();
    return run;
}

// Both checks are EXPECTs: a line of the right form with a wrong time and a line of the wrong form
// give different messages. Bytes left over after the closing line fail here too, since they become
// part of it.
void expect_closing_line(TimedRun const& run, std::string const& closing, int offset) {
    EXPECT_TRUE(has_closing_form(closing)) << closing;
    auto const possible = possible_closing_lines(run.before, run.after, offset);
    EXPECT_EQ(possible.count(closing), 1U)
        << closing << " is not the local time of the run (first candidate " << *possible.begin()
        << ")";
}

// One record that needs repair and the log line it must give. The record number counts from 1. The
// line may hold NUL bytes from a short ident, so such entries need the s suffix; a plain literal
// would end at the first NUL. The gaps of 59, 40, 31 and 1247 days are all over 30, with 31 the
// closest to the limit, and 1247 shows the '%' before a four-digit count.
struct Repair {
    int record;
    std::string ident;
    std::int32_t first;
    std::int32_t second;
    std::string line;
};

// Forty records, four of them repaired: the dates are written out as a calendar gives them.
std::vector<Repair> const REPAIRS{
    {3, "AB12", JAN_1_1997, 857174400, "AB12    1997-01-01  1997-03-01   59 \r\n"},
    {9, "", JAN_1_1997, JAN_1_1997 + 40 * DAY, "\0\0      1997-01-01  1997-02-10   40 \r\n"s},
    {17, "A", JAN_1_1997, JAN_1_1997 + 31 * DAY, "A\0      1997-01-01  1997-02-01   31 \r\n"s},
    {33, "ABCDEF", JAN_1_1997, 959817600, "ABCDEF  1997-01-01  2000-06-01  %1247 \r\n"},
};
// Must reach at least 33, the last record in REPAIRS, or the expected log would hold a line for a
// record that is not in the file.
constexpr int RECORD_COUNT = 40;

std::string forty_records() {
    std::string file;
    for (int record = 1; record <= RECORD_COUNT; ++record) {
        // The default dates are 10 days apart, within the limit of 30, so a record not listed in
        // REPAIRS is counted as checked but leaves no log line.
        std::string record_bytes =
            make_record("N" + std::to_string(record), JAN_1_1997, JAN_1_1997 + 10 * DAY);
        for (auto const& repair : REPAIRS) {
            if (repair.record == record) {
                record_bytes = make_record(repair.ident, repair.first, repair.second);
            }
        }
        file += record_bytes;
    }
    return file;
}

// Joins the lines in table order, while the log follows the file, so REPAIRS has to stay sorted by
// record number.
std::string detail_lines() {
    std::string lines;
    for (auto const& repair : REPAIRS) {
        lines += repair.line;
    }
    return lines;
}

// Runs with TZ set for the program alone: the run helper's own TZ comes first in its
// environment and would win over one added after it.
RunOptions in_zone(std::string const& zone) {
    RunOptions options;
    options.wrapper = {"/usr/bin/env", "TZ=" + zone};
    return options;
}

// Tries a real injection, because strace may be installed and still be unable to trace or to
// inject. With tracing working, the exit status is that of /bin/true, so 0 means the options were
// accepted.
bool strace_can_inject() {
    return have_program("strace") &&
           std::system("strace -f -o /dev/null -e trace=ftruncate "
                       "-e inject=ftruncate:error=EIO /bin/true >/dev/null 2>&1") == 0;
}

} // namespace

TEST(RedirectedReport, streams_the_banner_each_counter_and_the_beep_breaking_lines_at_80_columns) {
    TempDir dir;
    write_file(dir / "WP.SYS", forty_records());

    auto const result = run_kronfix(dir.path);

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::string const progress = expected_progress_stream(RECORD_COUNT);
    // The beep is the last byte: nothing follows it when the run ends well.
    EXPECT_EQ(result.out, BANNER_STREAM + progress + "\a");
    // The fixture itself must show the rule: several inserted line ends, one of them
    // between a label and its counter.
    std::size_t inserted = 0;
    for (std::size_t at = progress.find("\r\n"); at != std::string::npos;
         at = progress.find("\r\n", at + 2)) {
        ++inserted;
    }
    // Forty records give six line ends, at records 8, 14, 21, 27, 34 and 40; those at 14, 27 and
    // 40 part the label from its counter. A much shorter fixture would stop showing the rule.
    EXPECT_GE(inserted, 4U);
    EXPECT_NE(progress.find("Record: \r\n"), std::string::npos);
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

TEST(RedirectedReport, logs_every_repair_the_summary_and_the_local_finishing_time) {
    struct Zone {
        std::string tz;
        int offset; // seconds east of UTC
    };
    // In a POSIX TZ text the sign counts west of UTC, the reverse of the offset here: XYZ-5:30 is
    // 19800 seconds east and ABC+10 is 36000 seconds west.
    for (Zone const& zone :
         {Zone{"UTC", 0}, Zone{"XYZ-5:30", 5 * 3600 + 1800}, Zone{"ABC+10", -10 * 3600}}) {
        SCOPED_TRACE(zone.tz);
        TempDir dir;
        write_file(dir / "WP.SYS", forty_records());

        auto const run = timed_run(dir.path, in_zone(zone.tz));

        ASSERT_EQ(run.result.status, 0) << run.result.err;
        auto const log = split_log(read_file(dir / "KRONFIX.LST"));
        // The 4 is the number of entries in REPAIRS and has to change with the table.
        EXPECT_EQ(log.body, detail_lines() + SEPARATOR_LINE + summary_counts(RECORD_COUNT, 4));
        expect_closing_line(run, log.closing, zone.offset);
    }
}

TEST(RedirectedReport, shows_no_progress_and_logs_only_the_summary_without_a_full_record) {
    TempDir dir;
    // Only the first 100 bytes of a record are written. Its dates are 1247 days apart, so a
    // program that took the piece for a full record would have something to repair.
    write_file(dir / "WP.SYS", make_record("PART", JAN_1_1997, 959817600).substr(0, 100));

    auto const run = timed_run(dir.path);

    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.out, BANNER_STREAM + "\a");
    auto const log = split_log(read_file(dir / "KRONFIX.LST"));
    EXPECT_EQ(log.body, SEPARATOR_LINE + summary_counts(0, 0));
    expect_closing_line(run, log.closing, 0);
}

TEST(RedirectedReport, replaces_an_older_longer_log_entirely) {
    TempDir dir;
    write_file(dir / "WP.SYS", make_record("AB12", JAN_1_1997, 857174400) +
                                   make_record("OK", JAN_1_1997, JAN_1_1997 + DAY));
    // Longer than the new log and made of a byte that none of the new text contains, so whatever
    // is left of the old file shows up.
    write_file(dir / "KRONFIX.LST", std::string(10000, '\xEE'));

    auto const run = timed_run(dir.path);

    ASSERT_EQ(run.result.status, 0) << run.result.err;
    std::string const written = read_file(dir / "KRONFIX.LST");
    EXPECT_EQ(written.find('\xEE'), std::string::npos);
    auto const log = split_log(written);
    // The second record's dates are one day apart, so two records are checked and one is updated.
    EXPECT_EQ(log.body,
              "AB12    1997-01-01  1997-03-01   59 \r\n" + SEPARATOR_LINE + summary_counts(2, 1));
    expect_closing_line(run, log.closing, 0);
}

// The refusal has to come before any record is changed. Running it with and without WP.SYS shows
// that existing data stays as it was, and that a missing WP.SYS is still created, empty, before
// the log is opened.
TEST(RedirectedReport, stops_before_the_first_record_when_the_log_is_read_only) {
    for (bool const have_records : {false, true}) {
        SCOPED_TRACE(have_records ? "WP.SYS with a record to repair" : "no WP.SYS");
        TempDir dir;
        std::string const records = make_record("AB12", JAN_1_1997, 857174400);
        if (have_records) {
            write_file(dir / "WP.SYS", records);
            // Lets the unprivileged user write the data file, so that the log is the only file
            // that refuses.
            chmod((dir / "WP.SYS").c_str(), 0666);
        }
        std::string const old_log = "an earlier run's log\r\n";
        write_file(dir / "KRONFIX.LST", old_log);
        chmod((dir / "KRONFIX.LST").c_str(), 0444);
        RunOptions options;
        if (running_as_root()) {
            options.user = UNPRIVILEGED_USER; // root would write the file all the same
        }

        auto const result = run_kronfix(dir.path, options);

        EXPECT_EQ(result.status, 75);
        // The banner and the beep are still sent, with no counter between them.
        EXPECT_EQ(result.out, BANNER_STREAM + "\a");
        EXPECT_EQ(
            result.err,
            "kronfix: KRONFIX.LST: Path/File access error (opening the log: Permission denied)\n");
        EXPECT_EQ(read_file(dir / "KRONFIX.LST"), old_log);
        ASSERT_TRUE(std::filesystem::exists(dir / "WP.SYS"));
        EXPECT_EQ(read_file(dir / "WP.SYS"), have_records ? records : "");
    }
}

TEST(RedirectedReport, prints_a_failure_of_the_ending_after_the_beep_and_asks_for_no_key) {
    if (!strace_can_inject()) {
        GTEST_SKIP() << "strace cannot inject faults here";
    }
    TempDir dir;
    // The third record needs repair but has no ident text, so the trap ends the run; the
    // log's close then fails on its cut.
    write_file(dir / "WP.SYS", make_record("R1", JAN_1_1997, 857174400) +
                                   make_record("R2", JAN_1_1997, 857174400) +
                                   make_record("ABCDEFG", JAN_1_1997, 857174400));
    write_long_earlier_log(dir.path);
    RunOptions options;
    // Makes every ftruncate call in the program fail with EIO and leaves its other calls alone; -f
    // follows child processes as well.
    options.wrapper = {"strace", "-f",
                       "-o",     "/dev/null",
                       "-e",     "trace=ftruncate",
                       "-e",     "inject=ftruncate:error=EIO"};
    options.stdin_text = "y\n";
    options.extra_env = {"ASAN_OPTIONS=detect_leaks=0"}; // no leak check under ptrace

    auto const result = run_kronfix(dir.path, options);

    EXPECT_EQ(result.status, 255);
    // The caught failure, then the ending's own, each with its reason.
    EXPECT_EQ(result.err, "kronfix: WP.SYS record 3: Illegal function call"
                          " (taking the identifier: no NUL byte at offsets 2 to 6)\n"
                          "kronfix: KRONFIX.LST: Device I/O error (cutting the file to length 0: "
                          "Input/output error)\n"
                          "kronfix: KRONFIX.LST lacks the lines of 2 repairs made: WP.SYS "
                          "records 1 to 2\n");
    // There is no counter for record 3, as the trap comes before it is shown. The error text
    // follows the beep.
    std::string const before_address =
        BANNER_STREAM + "Record:  1 Record:  2 \a" +
        "\r\nDevice I/O error in line No line number in module KRONFIX  at address ";
    // An ASSERT, because the substr below throws if the output is shorter than this prefix.
    ASSERT_EQ(result.out.substr(0, before_address.size()), before_address);
    std::string const address = result.out.substr(before_address.size());
    // The address varies from run to run, so only its form is checked: four hex digits, a colon,
    // four hex digits and CR LF, 11 characters. The exact size also shows that no prompt for a key
    // follows.
    ASSERT_EQ(address.size(), 11U) << address;
    for (std::size_t index : {0U, 1U, 2U, 3U, 5U, 6U, 7U, 8U}) {
        EXPECT_NE(std::string("0123456789ABCDEF").find(address[index]), std::string::npos)
            << address;
    }
    EXPECT_EQ(address.substr(4, 1), ":");
    EXPECT_EQ(address.substr(9), "\r\n");
}

// The clock texts of one reading, for fixed readings under fixed zones.
class ClockTextsTest : public testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string, since a later setenv may invalidate the pointer that getenv gave.
        if (char const* found = std::getenv("TZ")) {
            saved_ = found;
        }
    }
    void TearDown() override {
        // A TZ that was not set must be removed again, which differs from setting it to an empty
        // text; the optional keeps the two apart.
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The C library keeps its own zone data, so changing the variable back is not enough for
        // the tests that follow.
        tzset();
    }

  private:
    std::optional<std::string> saved_;
};

TEST_F(ClockTextsTest, give_the_local_date_and_the_time_rounded_to_the_nearest_second) {
    struct Case {
        char const* zone;
        time_t seconds;
        long nanoseconds;
        char const* date;
        char const* time;
    };
    constexpr time_t LAST_SECOND_OF_1997_01_01 = JAN_1_1997 + DAY - 1;
    // The cases lie on both sides of the half second and of the carries: 10:59:59.7 carries
    // through minute and hour to 11:00:00, while 23:59:59.4 stays as it is. The zones with an
    // offset show that the last half second is that of the local day.
    Case const cases[] = {
        {"UTC", JAN_1_1997, 0, "01-01-1997", "00:00:00"},
        {"UTC", JAN_1_1997, 499'999'999, "01-01-1997", "00:00:00"},
        {"UTC", LAST_SECOND_OF_1997_01_01, 400'000'000, "01-01-1997", "23:59:59"},
        // The day's last half second reads 24:00:00 and keeps that day's date.
        {"UTC", LAST_SECOND_OF_1997_01_01, 500'000'000, "01-01-1997", "24:00:00"},
        {"UTC", LAST_SECOND_OF_1997_01_01, 999'999'999, "01-01-1997", "24:00:00"},
        {"UTC", JAN_1_1997 + 10 * 3600 + 59 * 60 + 59, 700'000'000, "01-01-1997", "11:00:00"},
        {"UTC", JAN_1_1997 + 12 * 3600 + 34 * 60 + 59, 500'000'000, "01-01-1997", "12:35:00"},
        {"UTC", JAN_1_1997 + 12 * 3600 + 34 * 60 + 58, 500'000'000, "01-01-1997", "12:34:59"},
        {"UTC", 951782400 + 9, 0, "02-29-2000", "00:00:09"},
        {"UTC", 1735689599, 0, "12-31-2024", "23:59:59"},
        {"XYZ-5:30", JAN_1_1997, 0, "01-01-1997", "05:30:00"},
        // 23:59:59.5 local, 18:29:59.5 UTC.
        {"XYZ-5:30", JAN_1_1997 + 18 * 3600 + 29 * 60 + 59, 500'000'000, "01-01-1997", "24:00:00"},
        {"ABC+10", JAN_1_1997, 0, "12-31-1996", "14:00:00"},
        {"ABC+10", JAN_1_1997 + 10 * 3600 - 1, 600'000'000, "12-31-1996", "24:00:00"},
        // Summer time applies: 12:00 UTC on 4 July 2024 is 08:00 in the eastern zone.
        {"EST5EDT,M3.2.0,M11.1.0", 1720094400, 0, "07-04-2024", "08:00:00"},
        {"EST5EDT,M3.2.0,M11.1.0", 1704110400, 0, "01-01-2024", "07:00:00"},
    };
    for (Case const& one : cases) {
        setenv("TZ", one.zone, 1);
        // Has to follow setenv and come before clock_texts, or the reading could still be
        // converted in the zone of the previous case.
        tzset();
        ClockTexts const texts = clock_texts(timespec{one.seconds, one.nanoseconds});
        EXPECT_EQ(texts.date, one.date) << one.zone << " " << one.seconds << "." << one.nanoseconds;
        EXPECT_EQ(texts.time, one.time) << one.zone << " " << one.seconds << "." << one.nanoseconds;
    }
}
