// repair_run_test.cpp -- whole runs over real WP.SYS files: which records change, how, and
// what the log, the console stream and the exit status say about it.
#include "support/kronfix_run.h"
#include "support/repair_expect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace {

struct Case {
    std::string ident;
    std::int32_t first_date;
    std::int32_t second_date;
    std::int32_t first_date_after; // equal to first_date when the record is left alone
};

std::string file_of(std::vector<Case> const& cases, bool after) {
    std::string file;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        auto const& item = cases[index];
        file += make_record(item.ident, after ? item.first_date_after : item.first_date,
                            item.second_date, static_cast<unsigned char>(0x11 * index + 3));
    }
    return file;
}

// A completed run: status 0, quiet standard error, one beep as the very last byte.
void expect_completed(RunResult const& result) {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\a');
    EXPECT_EQ(count_bytes(result.out, '\a'), 1u);
}

} // namespace

// Created as ever, but told: a directory with only "wp.sys" is likely the wrong one.
TEST(RepairRun, creates_an_absent_record_file_empty_and_says_so) {
    struct Case {
        std::vector<std::string> files; // "WP.SYS" among them: present
        std::string tail;               // the end of the note
    };
    std::string const created = "was absent and has been created empty";
    std::string const previewed = "is absent: a run would create it empty";
    std::vector<Case> const cases{
        {{"WP.SYS", "wp.sys"}, ""},
        {{}, ""},
        {{"wp.sys"}, "; the directory has wp.sys"},
        {{"Wp.Sys", "WP.SYSX", "WPSYS"}, "; the directory has Wp.Sys"},
    };
    for (Case const& item : cases) {
        SCOPED_TRACE(testing::PrintToString(item.files));
        TempDir dir;
        for (std::string const& name : item.files) {
            write_file(dir / name, "");
        }
        bool const present = std::ranges::count(item.files, "WP.SYS") != 0;
        std::string const& tail = item.tail;
        RunOptions preview;
        preview.args = {"-n"};
        auto const plan = run_kronfix(dir.path, preview);
        EXPECT_EQ(plan.status, 0);
        EXPECT_EQ(plan.err, present ? "" : "kronfix: WP.SYS " + previewed + tail + "\n");

        auto const result = run_kronfix(dir.path);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, present ? "" : "kronfix: WP.SYS " + created + tail + "\n");
        ASSERT_FALSE(result.out.empty());
        EXPECT_EQ(result.out.back(), '\a');
        ASSERT_TRUE(std::filesystem::is_regular_file(dir / "WP.SYS"));
        EXPECT_EQ(std::filesystem::file_size(dir / "WP.SYS"), 0u);
        EXPECT_TRUE(is_completed_log(read_file(dir / "KRONFIX.LST"), "", 0, 0))
            << read_file(dir / "KRONFIX.LST");
        EXPECT_EQ(result.out.find("Record:"), std::string::npos);
        // Created now, the next run finds it.
        EXPECT_EQ(run_kronfix(dir.path).err, "");
    }
    // Every other-cased name, in the directory's order.
    TempDir dir;
    write_file(dir / "wp.sys", "");
    write_file(dir / "Wp.sys", "");
    auto const result = run_kronfix(dir.path);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.err ==
                    "kronfix: WP.SYS " + created + "; the directory has wp.sys, Wp.sys\n" ||
                result.err == "kronfix: WP.SYS " + created + "; the directory has Wp.sys, wp.sys\n")
        << result.err;
}

TEST(RepairRun, repairs_exactly_the_records_more_than_thirty_days_apart_in_record_order) {
    std::int32_t const base = Y2000_01_01;
    std::vector<Case> const cases{
        {"KEEP01", base, base + 10 * DAY, base},
        {"AB12", base, base + 45 * DAY, base + 25 * DAY},
        {"C", base + DAY, base + 32 * DAY, base + 12 * DAY}, // its text is "C" and a NUL
        {"SAME", base, base, base},
        {"BACK", base + 90 * DAY, base, base + 90 * DAY},
        {std::string("\0\0\0", 3), base, base + 100 * DAY, base + 80 * DAY},
        {"LAST1", base, base + 30 * DAY, base},
    };
    std::string const partial = make_record("PART", base, base + 99 * DAY).substr(0, 100);
    TempDir dir;
    write_file(dir / "WP.SYS", file_of(cases, false) + partial);

    auto const result = run_kronfix(dir.path);

    expect_completed(result);
    // The partial record is neither repaired nor counted; the file keeps its length.
    EXPECT_EQ(read_file(dir / "WP.SYS"), file_of(cases, true) + partial);
    std::string const details =
        detail_line("AB12", base, base + 45 * DAY, 45) +
        detail_line(std::string("C\0", 2), base + DAY, base + 32 * DAY, 31) +
        detail_line(std::string("\0\0", 2), base, base + 100 * DAY, 100);
    std::string const log = read_file(dir / "KRONFIX.LST");
    EXPECT_TRUE(is_completed_log(log, details, 7, 3)) << log;
    EXPECT_EQ(progress_items(result.out), expected_progress(7) + "\a");

    // Its own output needs nothing more: the second run changes no byte.
    auto const again = run_kronfix(dir.path);
    expect_completed(again);
    EXPECT_EQ(read_file(dir / "WP.SYS"), file_of(cases, true) + partial);
    EXPECT_TRUE(is_completed_log(read_file(dir / "KRONFIX.LST"), "", 7, 0));
}

TEST(RepairRun, repairs_from_thirty_days_and_one_second_for_any_pair_of_stamps) {
    std::vector<Case> const cases{
        {"EQ30", 1000000000, 1000000000 + 2592000, 1000000000},
        {"GT30", 1000000000, 1000000000 + 2592001, 1000000000 + 2592001 - TWENTY_DAYS},
        {"NEG30", -100000000, -100000000 + 2592000, -100000000},
        {"NEG31", -100000000, -100000000 + 2592001, -100000000 + 2592001 - TWENTY_DAYS},
        {"BEHIND", 0, -1, 0},
        {"ZERO", 0, INT_MAX, INT_MAX - TWENTY_DAYS},
        // Differences beyond 32 bits: a wrapped difference would turn these around.
        {"MINMAX", INT_MIN, INT_MAX, INT_MAX - TWENTY_DAYS},
        {"MAXMIN", INT_MAX, INT_MIN, INT_MAX},
        {"WIDE", -2000000000, 2000000000, 2000000000 - TWENTY_DAYS},
        {"WRAP", 2000000000, -2000000000, 2000000000},
        {"LOW30", INT_MIN, INT_MIN + 2592000, INT_MIN},
        {"LOW31", INT_MIN, INT_MIN + 2592001, INT_MIN + 2592001 - TWENTY_DAYS},
    };
    TempDir dir;
    write_file(dir / "WP.SYS", file_of(cases, false));

    auto const result = run_kronfix(dir.path);

    expect_completed(result);
    std::string const after = read_file(dir / "WP.SYS");
    ASSERT_EQ(after.size(), cases.size() * 194);
    std::vector<std::string> repaired;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        EXPECT_EQ(stamp_at(after, index, 24), cases[index].first_date_after) << cases[index].ident;
        if (cases[index].first_date_after != cases[index].first_date) {
            repaired.push_back(cases[index].ident);
        }
    }
    EXPECT_EQ(after, file_of(cases, true));

    // Dates this far out are the program's own choice: only the order of the lines counts.
    std::string const log = read_file(dir / "KRONFIX.LST");
    std::size_t position = 0;
    for (auto const& ident : repaired) {
        std::string const line_start = (ident + "      ").substr(0, 6) + "  ";
        EXPECT_EQ(log.compare(position, line_start.size(), line_start), 0) << ident << "\n" << log;
        position = log.find("\r\n", position) + 2;
    }
    std::string const summary_at = log.substr(position);
    EXPECT_EQ(summary_at.rfind(summary_start(12, static_cast<long>(repaired.size())), 0), 0u)
        << log;
}

TEST(RepairRun, repairs_the_worked_examples_to_the_day) {
    std::vector<Case> const cases{
        // 2000-01-01 to 2000-02-01: 31 days; the first stamp becomes 2000-01-12.
        {"JAN", 946684800, 949363200, 947635200},
        // 2000-01-01 12:00:00 to 2000-01-31 12:00:01: repaired, yet shown as exactly 30.
        {"NOON", 946728000, 949320001, 949320001 - TWENTY_DAYS},
        // Halves away from zero: 30.5 and 32.5 days.
        {"HALF", 0, 2635200, 2635200 - TWENTY_DAYS},
        {"TIE", 0, 2808000, 2808000 - TWENTY_DAYS},
        // 30.4993 days exactly, but each stamp's day count rounded to single precision, then
        // subtracted in single precision, is 30.5: 31 (the exact span, a double quotient or
        // a stamp made single first would all give 30).
        {"FLOAT", 2000000000, 2002635141, 2002635141 - TWENTY_DAYS},
        // The widest span: 1,000 days and more take a % and all their digits.
        {"WIDE", INT_MIN, INT_MAX, INT_MAX - TWENTY_DAYS},
    };
    TempDir dir;
    write_file(dir / "WP.SYS", file_of(cases, false));

    auto const result = run_kronfix(dir.path);

    expect_completed(result);
    EXPECT_EQ(read_file(dir / "WP.SYS"), file_of(cases, true));
    std::string const log = read_file(dir / "KRONFIX.LST");
    EXPECT_TRUE(is_completed_log(log,
                                 "JAN     2000-01-01  2000-02-01   31 \r\n"
                                 "NOON    2000-01-01  2000-01-31   30 \r\n"
                                 "HALF    1970-01-01  1970-01-31   31 \r\n"
                                 "TIE     1970-01-01  1970-02-02   33 \r\n"
                                 "FLOAT   2033-05-18  2033-06-17   31 \r\n"
                                 "WIDE    1901-12-14  2038-01-19  %49710 \r\n",
                                 6, 6))
        << log;
}

TEST(RepairRun, leaves_every_byte_but_the_first_stamp_of_a_repaired_record_as_it_was) {
    // Every byte value in every opaque position, so a record written back from anything but
    // what was read shows.
    std::string record(194, '\0');
    for (std::size_t index = 0; index < record.size(); ++index) {
        record[index] = static_cast<char>(255 - index);
    }
    record.replace(0, 7, std::string("XY\0\xFF\x01\x7F\x80", 7));
    std::string original;
    for (int copy = 0; copy < 3; ++copy) {
        std::string item = record;
        std::int32_t const first = Y2000_01_01 + copy * DAY;
        std::int32_t const second = first + (copy == 1 ? 20 : 40) * DAY;
        for (std::size_t index = 0; index < 4; ++index) {
            item[24 + index] = static_cast<char>(static_cast<std::uint32_t>(first) >> (8 * index));
            item[28 + index] = static_cast<char>(static_cast<std::uint32_t>(second) >> (8 * index));
        }
        original += item;
    }
    TempDir dir;
    write_file(dir / "WP.SYS", original);

    expect_completed(run_kronfix(dir.path));

    std::string const after = read_file(dir / "WP.SYS");
    ASSERT_EQ(after.size(), original.size());
    for (std::size_t index = 0; index < after.size(); ++index) {
        std::size_t const record_index = index / 194;
        bool const in_first_stamp = index % 194 >= 24 && index % 194 < 28;
        if (!in_first_stamp || record_index == 1) {
            EXPECT_EQ(after[index], original[index]) << "byte " << index;
        }
    }
    EXPECT_EQ(stamp_at(after, 0, 24), Y2000_01_01 + 40 * DAY - TWENTY_DAYS);
    EXPECT_EQ(stamp_at(after, 2, 24), Y2000_01_01 + 2 * DAY + 40 * DAY - TWENTY_DAYS);
}

// The last run's log goes whole, however long it was: written over where this run's covers
// it, cut first where it does not, and cut to what was written when a write-out stops short
// of the old end. No old byte ever follows the new ones.
TEST(RepairRun, replaces_the_last_log_whatever_its_length) {
    std::string const records = make_record("AB", 0, 40 * DAY) + make_record("CD", 0, DAY);
    TempDir fresh;
    write_file(fresh / "WP.SYS", records);
    ASSERT_EQ(run_kronfix(fresh.path).status, 0);
    std::string const fresh_log = read_file(fresh / "KRONFIX.LST");
    std::size_t const length = fresh_log.size();
    std::string const detail = fresh_log.substr(0, fresh_log.find("---"));
    ASSERT_GT(detail.size(), 20u);
    bool const traced = strace_usable();
    struct Case {
        std::size_t old_length;
        bool cut; // the old log is longer than the one write-out of this run
    };
    for (Case const item :
         {Case{0, false}, Case{1, false}, Case{length - 1, false}, Case{length, false},
          Case{length + 1, true}, Case{600, true}, Case{100'000, true}}) {
        SCOPED_TRACE(item.old_length);
        TempDir dir;
        write_file(dir / "WP.SYS", records);
        std::string old(item.old_length, 'X');
        for (std::size_t at = 40; at < old.size(); at += 41) {
            old[at] = '\n';
        }
        write_file(dir / "KRONFIX.LST", old);
        RunOptions options;
        if (traced) {
            options = under_strace({"-qq", "-o", (dir / "trace").string(), "-e", "trace=ftruncate"},
                                   options);
        }
        auto const result = run_kronfix(dir.path, options);
        EXPECT_EQ(result.status, 0);
        std::string const log = read_file(dir / "KRONFIX.LST");
        EXPECT_TRUE(is_completed_log(log, detail, 2, 1)) << log;
        if (traced) {
            EXPECT_EQ(read_file(dir / "trace").find("ftruncate(") != std::string::npos, item.cut);
        }
    }
    // A file-size limit inside the old log: the write-out stops there, and the old bytes
    // after it go.
    TempDir dir;
    write_file(dir / "WP.SYS", records);
    write_file(dir / "KRONFIX.LST", std::string(length - 4, 'X'));
    RunOptions limited;
    limited.limits = {{RLIMIT_FSIZE, 20}};
    limited.ignore_sigxfsz = true;
    auto const result = run_kronfix(dir.path, limited);
    EXPECT_NE(result.status, 0);
    std::string const log = read_file(dir / "KRONFIX.LST");
    EXPECT_EQ(log, fresh_log.substr(0, 20));
}

// A write-out the file-size limit stops inside the earlier log leaves old bytes after the
// new ones until they are cut: neither a kill in between nor a cut that fails may leave
// them there.
TEST(RepairRun, an_earlier_log_written_over_never_shows_through_a_short_write_out) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    std::string records;
    for (int index = 0; index < 12; ++index) {
        records += make_record("R" + std::to_string(index), index * DAY, (index + 40) * DAY);
    }
    struct Case {
        std::string injection;
        int status; // 0: any failure
    };
    for (Case const& item : {Case{"inject=write:signal=KILL:when=2", 128 + SIGKILL},
                             Case{"inject=ftruncate:error=EIO", 0}}) {
        SCOPED_TRACE(item.injection);
        TempDir dir;
        write_file(dir / "WP.SYS", records);
        // Longer than the limit, within the first write-out (which it fills): written over.
        write_file(dir / "KRONFIX.LST", std::string(499, '#') + "\n");
        RunOptions options =
            under_strace({"-qq", "-o", "/dev/null", "-P", "KRONFIX.LST", "-e", item.injection}, {});
        options.limits = {{RLIMIT_FSIZE, 300}};
        options.ignore_sigxfsz = true;
        auto const result = run_kronfix(dir.path, options);
        if (item.status != 0) {
            EXPECT_EQ(result.status, item.status) << result.err;
        } else {
            EXPECT_NE(result.status, 0) << result.err;
        }
        std::string const log = read_file(dir / "KRONFIX.LST");
        std::size_t const first_old = log.find('#');
        // Either the earlier log whole, or this run's bytes alone.
        if (first_old != 0) {
            EXPECT_EQ(first_old, std::string::npos) << log;
        } else {
            EXPECT_EQ(log, std::string(499, '#') + "\n");
        }
    }
    // A write that fails inside the earlier log, then a cut of what is left that fails too:
    // the earlier log stays whole, and the cut's failure is the one told.
    TempDir dir;
    write_file(dir / "WP.SYS", records);
    write_file(dir / "KRONFIX.LST", std::string(99, '#') + "\n");
    auto const result =
        run_kronfix(dir.path, under_strace({"-qq", "-o", "/dev/null", "-P", "KRONFIX.LST", "-e",
                                            "inject=write:error=EIO:when=1", "-e",
                                            "inject=ftruncate:error=EIO"},
                                           {}));
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("cutting the earlier log after what was written: Input/output error"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(read_file(dir / "KRONFIX.LST"), std::string(99, '#') + "\n");
}
