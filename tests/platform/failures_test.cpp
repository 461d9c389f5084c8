// failures_test.cpp -- runs stopped by real failures: what is left in WP.SYS and the log, and
// how the beep, standard error, standard output and the exit status tell of it.
#include "support/kronfix_run.h"
#include "support/repair_expect.h"
#include "support/tmux_terminal.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sys/stat.h>

namespace {

// Day 0 for the stamps of the records below. The `index` arguments count days from here, so
// records with different indexes get different dates and cannot be mistaken for one another in
// WP.SYS or the log.
constexpr std::int32_t BASE = Y2000_01_01;

// A record 40 days apart, so it is repaired, and the same record as the repair leaves it.
std::string needs_repair(std::string const& ident, int index = 0) {
    // Both stamps move with `index`, so the gap stays 40 days: index 3 gives days 3 and 43.
    return make_record(ident, BASE + index * DAY, BASE + (index + 40) * DAY);
}
// The repair moves the first stamp to 20 days before the second and leaves the second alone: days
// 3 and 43 become 23 and 43. The arguments must match those given to needs_repair, or the
// comparison fails.
std::string repaired(std::string const& ident, int index = 0) {
    return make_record(ident, BASE + (index + 20) * DAY, BASE + (index + 40) * DAY);
}
// The log line shows the first stamp as it was before the repair, together with the gap of 40
// days, so it is built from the dates of needs_repair and not from those of repaired.
std::string repaired_line(std::string const& ident, int index = 0) {
    return detail_line(ident, BASE + index * DAY, BASE + (index + 40) * DAY, 40);
}

// Longer than the first write-out of any run here, which therefore cuts it first.
std::string const OLD_LOG = [] {
    // Each line is 57 bytes, so twelve make 684, more than the 512 bytes of the program's log
    // buffer. Had a run written over the old log without cutting it, old text would remain behind
    // the new.
    std::string log;
    for (int line = 0; line < 12; ++line) {
        log += "an earlier run's log, never to be cut by a failed start\r\n";
    }
    return log;
}();

// Uses chmod after the file is made because the umask does not affect it, so the mode is exactly
// the one asked for.
void make_mode(std::filesystem::path const& path, mode_t mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The log is cut to length 0 at its first write-out: failing that cut fails the write-out.
std::vector<std::string> failing_log_cut(std::string const& injection) {
    // strace's own output goes to /dev/null, which keeps it out of the standard error the tests
    // compare. An injection without `when=` fails every ftruncate call; `when=1` fails the first
    // and lets later ones through.
    return {"-o", "/dev/null", "-e", "trace=ftruncate", "-e", "inject=ftruncate:" + injection};
}

} // namespace

// An identifier without a NUL byte at offsets 2 to 6 is an error only when it has to be taken for
// a detail line. Record 3 has such an identifier but its stamps are one day apart, so it passes;
// record 5 needs a repair and ends the run with 5.
TEST(Failures, a_record_without_ident_text_stops_the_run_after_the_earlier_repairs) {
    std::string const keep = make_record("KEEP", BASE, BASE + DAY);
    std::string const no_text_but_no_repair = make_record("1234567", BASE, BASE + DAY);
    std::string const before = needs_repair("R1") + keep + no_text_but_no_repair +
                               needs_repair("R4", 3) + needs_repair("1234567", 4) +
                               needs_repair("R6", 5);
    TempDir dir;
    write_file(dir / "WP.SYS", before);

    auto const result = run_kronfix(dir.path);

    expect_stopped(result, 5, "WP.SYS record 5", "Illegal function call");
    // Records are 194 bytes, so offset 4 * 194 = 776 is the start of record 5. Everything from
    // there on, including record 6 that would have been repaired, must be unchanged.
    EXPECT_EQ(read_file(dir / "WP.SYS"), repaired("R1") + keep + no_text_but_no_repair +
                                             repaired("R4", 3) + before.substr(4 * 194));
    // The lines of the two repairs are written out by the ending, with no summary after them: a
    // stopped run leaves a log that does not look completed.
    EXPECT_EQ(read_file(dir / "KRONFIX.LST"), repaired_line("R1") + repaired_line("R4", 3));
    // Progress covers the four records that were finished; the failing fifth adds nothing before
    // the beep.
    EXPECT_EQ(progress_items(result.out), expected_progress(4) + "\a");
}

TEST(Failures, a_read_only_record_file_is_read_but_its_first_rewrite_stops_the_run) {
    std::string const keep = make_record("KEEP", BASE, BASE + DAY);
    {
        TempDir dir;
        write_file(dir / "WP.SYS", keep + keep + keep);
        make_mode(dir / "WP.SYS", 0444);
        // Root passes permission checks, so mode 0444 refuses writing only when the run has an
        // unprivileged user.
        auto const result = run_kronfix(dir.path, as_unprivileged());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        // Three records checked and none updated, with no detail lines. Without a repair there is
        // no rewrite, so the read-only handle is enough for a normal end.
        EXPECT_TRUE(is_completed_log(read_file(dir / "KRONFIX.LST"), "", 3, 0));
        EXPECT_EQ(read_file(dir / "WP.SYS"), keep + keep + keep);
    }
    TempDir dir;
    // Record 1 needs no repair and shows that reading works; record 2 is the first rewrite and so
    // the one named in the error. Record 3 is not reached, so it has no line in the log.
    std::string const before = keep + needs_repair("R2", 1) + needs_repair("R3", 2);
    write_file(dir / "WP.SYS", before);
    make_mode(dir / "WP.SYS", 0444);

    auto const result = run_kronfix(dir.path, as_unprivileged());

    expect_stopped(result, 75, "WP.SYS record 2", "Path/File access error",
                   "writing the record: WP.SYS could only be opened read-only: Permission denied");
    EXPECT_EQ(read_file(dir / "WP.SYS"), before);
    // The detail line comes before the rewrite that fails.
    EXPECT_EQ(read_file(dir / "KRONFIX.LST"), repaired_line("R2", 1));
}

// A busy WP.SYS, refused read-write and write-only, is taken read-only like a read-only one.
TEST(Failures, a_busy_record_file_is_read_but_its_first_rewrite_stops_the_run) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    std::string const keep = make_record("KEEP", BASE, BASE + DAY);
    std::string const before = keep + needs_repair("R2", 1) + needs_repair("R3", 2);
    for (std::string const error : {"EBUSY", "ETXTBSY"}) {
        SCOPED_TRACE(error);
        TempDir dir;
        write_file(dir / "WP.SYS", before);

        // `-P WP.SYS` limits the injection to calls on that path, and `when=1..2` fails the first
        // two opens, read-write and write-only. The third, read-only, goes through to the real
        // file.
        RunResult result =
            run_kronfix(dir.path, under_strace({"-o", "/dev/null", "-P", "WP.SYS", "-e",
                                                "inject=openat:error=" + error + ":when=1..2"}));
        // strace's note on how it resolved the name is taken off standard error.
        if (result.err.rfind("strace: Requested path", 0) == 0) {
            // Erases up to and including the newline, so the program's own message becomes the
            // first line.
            result.err.erase(0, result.err.find('\n') + 1);
        }

        // The status is 70 here, while a file refused by its mode gives 75. The reason still
        // carries the system's own text for the injected error, so the two cases differ in their
        // last words.
        expect_stopped(
            result, 70, "WP.SYS record 2", "Permission denied",
            "writing the record: WP.SYS could only be opened read-only: " +
                std::string(error == "EBUSY" ? "Device or resource busy" : "Text file busy"));
        EXPECT_EQ(read_file(dir / "WP.SYS"), before);
        EXPECT_EQ(read_file(dir / "KRONFIX.LST"), repaired_line("R2", 1));
    }
}

TEST(Failures, a_file_that_cannot_be_opened_stops_the_run_before_any_record) {
    std::string const record_file = needs_repair("AB12");
    // One way of making an open fail: `prepare` sets up the directory, `subject` is the file the
    // message must name, and `check` looks at what the run left behind.
    struct Row {
        std::string name;
        std::function<void(TempDir&)> prepare;
        std::string subject;
        std::function<void(TempDir&)> check;
        std::string reason; // what the program was doing, and why it could not
    };
    // An open that fails must leave an earlier log whole, since cutting it is put off until the
    // first write-out.
    auto const old_log_kept = [](TempDir& dir) {
        EXPECT_EQ(read_file(dir / "KRONFIX.LST"), OLD_LOG);
    };
    // This lambda and the next hold `record_file` by reference, and the rows below refer to the
    // lambdas in turn, so all of them have to stay in scope until the last row has run.
    auto const records_kept = [&](TempDir& dir) {
        EXPECT_EQ(read_file(dir / "WP.SYS"), record_file);
    };
    auto const writable_records = [&](TempDir& dir) {
        write_file(dir / "WP.SYS", record_file);
        // Writable for everyone, so the unprivileged run gets past WP.SYS and the failure comes
        // from the log.
        make_mode(dir / "WP.SYS", 0666);
    };
    auto const read_only_log = [](TempDir& dir) {
        write_file(dir / "KRONFIX.LST", OLD_LOG);
        make_mode(dir / "KRONFIX.LST", 0444);
    };
    std::vector<Row> const rows{
        {"record file is a directory",
         [](TempDir& dir) {
             std::filesystem::create_directory(dir / "WP.SYS");
             write_file(dir / "KRONFIX.LST", OLD_LOG);
         },
         "WP.SYS",
         [&](TempDir& dir) {
             // WP.SYS is opened before the log, so a failure there must leave the old log as it
             // was.
             old_log_kept(dir);
             EXPECT_TRUE(std::filesystem::is_empty(dir / "WP.SYS"));
         },
         "opening the file: not a regular file: it is a directory"},
        {"log is a directory",
         [&](TempDir& dir) {
             writable_records(dir);
             std::filesystem::create_directory(dir / "KRONFIX.LST");
         },
         "KRONFIX.LST",
         [&](TempDir& dir) {
             records_kept(dir);
             EXPECT_TRUE(std::filesystem::is_empty(dir / "KRONFIX.LST"));
         },
         "opening the log: not a regular file: it is a directory"},
        {"log is read-only, record file absent", read_only_log, "KRONFIX.LST",
         [&](TempDir& dir) {
             old_log_kept(dir);
             // An absent WP.SYS is created before the log is opened, so an empty one stays behind
             // when the log is refused. The assertion comes first because file_size throws if
             // there is no file.
             ASSERT_TRUE(std::filesystem::is_regular_file(dir / "WP.SYS"));
             EXPECT_EQ(std::filesystem::file_size(dir / "WP.SYS"), 0u);
         },
         "opening the log: Permission denied"},
        {"log is read-only, record file present",
         [&](TempDir& dir) {
             writable_records(dir);
             read_only_log(dir);
         },
         "KRONFIX.LST",
         [&](TempDir& dir) {
             old_log_kept(dir);
             records_kept(dir);
         },
         "opening the log: Permission denied"},
        {"record file absent in a directory closed to writing",
         [](TempDir& dir) { make_mode(dir.path, 0555); }, "WP.SYS",
         [](TempDir& dir) { EXPECT_TRUE(std::filesystem::is_empty(dir.path)); },
         "creating the file: Permission denied"},
        {"log absent in a directory closed to writing",
         [&](TempDir& dir) {
             // The record file has to be written before the directory is closed, as creating it
             // needs write permission on the directory.
             writable_records(dir);
             make_mode(dir.path, 0555);
         },
         "KRONFIX.LST",
         [&](TempDir& dir) {
             records_kept(dir);
             EXPECT_FALSE(std::filesystem::exists(dir / "KRONFIX.LST"));
         },
         "creating the log: Permission denied"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        row.prepare(dir);
        auto const result = run_kronfix(dir.path, as_unprivileged());
        expect_stopped(result, 75, row.subject, "Path/File access error", row.reason);
        // No progress text at all, which shows that the run ended before it took up the first
        // record.
        EXPECT_EQ(result.out.find("Record:"), std::string::npos);
        row.check(dir);
    }
}

// Mode 0222 lets WP.SYS be opened write-only, so both opens succeed and the failure comes at the
// first read. By then the log is in use, and the ending cuts it although there is no line to
// write, unlike the failed opens above.
TEST(Failures, a_write_only_record_file_fails_at_the_first_read_and_empties_the_log) {
    TempDir dir;
    write_file(dir / "WP.SYS", needs_repair("AB12"));
    make_mode(dir / "WP.SYS", 0222);
    write_file(dir / "KRONFIX.LST", OLD_LOG);
    make_mode(dir / "KRONFIX.LST", 0666);

    auto const result = run_kronfix(dir.path, as_unprivileged());

    expect_stopped(result, 75, "WP.SYS record 1", "Path/File access error",
                   "reading the record: WP.SYS could only be opened write-only: Permission denied");
    // The mode is opened up again so that the test itself can read the file back when it does not
    // run as root.
    make_mode(dir / "WP.SYS", 0644);
    EXPECT_EQ(read_file(dir / "WP.SYS"), needs_repair("AB12"));
    EXPECT_EQ(read_file(dir / "KRONFIX.LST"), "");
}

TEST(Failures, no_free_file_handle_for_the_record_file_stops_the_run_before_the_log) {
    if (sanitized_build()) {
        GTEST_SKIP() << "the sanitizer runtime needs a free handle of its own before main, so "
                        "no limit leaves it one while leaving none for WP.SYS";
    }
    TempDir dir;
    write_file(dir / "WP.SYS", needs_repair("AB12"));
    write_file(dir / "KRONFIX.LST", OLD_LOG);
    RunOptions options;
    // Standard input closed, so the loader has a handle for the libraries under this limit;
    // the program puts /dev/null in its place and then has none left for WP.SYS.
    options.wrapper = {"sh", "-c", "exec <&- && ulimit -n 3 && exec \"$0\""};

    auto const result = run_kronfix(dir.path, options);

    // The message names WP.SYS alone, without a record number, because the open itself failed. The
    // log comes later in the order of opening and keeps its old text.
    expect_stopped(result, 67, "WP.SYS", "Too many files");
    EXPECT_EQ(read_file(dir / "WP.SYS"), needs_repair("AB12"));
    EXPECT_EQ(read_file(dir / "KRONFIX.LST"), OLD_LOG);
}

TEST(Failures, no_free_file_handle_for_the_log_stops_the_run_before_any_record) {
    TempDir dir;
    write_file(dir / "WP.SYS", needs_repair("AB12"));
    write_file(dir / "KRONFIX.LST", OLD_LOG);
    RunOptions options;
    // A limit of 4 allows handles 0 to 3. WP.SYS takes 3, and the log would need handle 4.
    options.limits = {{RLIMIT_NOFILE, 4}}; // the three standard streams and WP.SYS

    auto const result = run_kronfix(dir.path, options);

    expect_stopped(result, 67, "KRONFIX.LST", "Too many files");
    EXPECT_EQ(read_file(dir / "WP.SYS"), needs_repair("AB12"));
    EXPECT_EQ(read_file(dir / "KRONFIX.LST"), OLD_LOG);
}
// SIGXFSZ ends a process by default, and only when it is ignored does the write fail with an error
// the program can report. Both settings of the caller must give the same message, status and
// files.
TEST(Failures, a_file_size_limit_is_a_full_disk_whether_or_not_the_caller_ignores_sigxfsz) {
    for (bool const caller_ignores : {true, false}) {
        SCOPED_TRACE(caller_ignores ? "SIGXFSZ ignored by the caller" : "SIGXFSZ default");
        {
            // The log's one write-out, at the close, meets the limit part way.
            TempDir dir;
            std::string const keep = make_record("KEEP", BASE, BASE + DAY);
            write_file(dir / "WP.SYS", keep + keep + keep);
            // The old log is far longer than the limit of 100 bytes. That exactly 100 bytes of new
            // text remain shows that it was cut first and then filled up to the limit.
            write_file(dir / "KRONFIX.LST", std::string(10000, 'x'));
            RunOptions options;
            options.limits = {{RLIMIT_FSIZE, 100}};
            options.ignore_sigxfsz = caller_ignores;

            auto const result = run_kronfix(dir.path, options);

            expect_stopped(result, 61, "KRONFIX.LST", "Disk full");
            EXPECT_EQ(read_file(dir / "KRONFIX.LST"), summary_start(3, 0).substr(0, 100));
            EXPECT_EQ(read_file(dir / "WP.SYS"), keep + keep + keep);
        }
        // A limit at record 2's stamp stops no rewrite (none makes WP.SYS longer): every
        // record is repaired, and the log's one write-out is what meets the limit.
        for (rlim_t const stored_of_record_2 : {0u, 24u, 25u, 26u, 27u}) {
            SCOPED_TRACE(stored_of_record_2);
            TempDir dir;
            std::string const before =
                needs_repair("R1") + needs_repair("R2", 1) + needs_repair("R3");
            write_file(dir / "WP.SYS", before);
            RunOptions options;
            auto const limit = 194 + stored_of_record_2;
            options.limits = {{RLIMIT_FSIZE, limit}};
            options.ignore_sigxfsz = caller_ignores;

            auto const result = run_kronfix(dir.path, options);

            EXPECT_EQ(result.status, 61) << result.err;
            // Compares just the first line, so a further line about repairs missing from the log
            // does not matter here.
            EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1),
                      "kronfix: KRONFIX.LST: Disk full (writing the file: File too large)\n");
            EXPECT_EQ(read_file(dir / "WP.SYS"),
                      repaired("R1") + repaired("R2", 1) + repaired("R3"));
            std::string const lines =
                repaired_line("R1") + repaired_line("R2", 1) + repaired_line("R3");
            // The log holds as many bytes as the limit allows. At 218 that is three detail lines
            // of 38 bytes, 114 together, and the first 104 bytes of the summary.
            EXPECT_EQ(read_file(dir / "KRONFIX.LST"),
                      (lines + summary_start(3, 3)).substr(0, limit));
        }
    }
}

// The run is already stopping at record 3 when the log fails as well. This second failure decides
// the exit status, 255 instead of 5, and is printed on standard output after the beep.
TEST(Failures, a_log_that_cannot_be_written_out_while_ending_is_reported_on_standard_output) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    struct Row {
        std::string injected;
        std::string text;
        std::string reason;
    };
    for (auto const& [injected, text, reason] :
         {Row{"error=EIO", "Device I/O error", "Input/output error"},
          Row{"error=ENOSPC", "Disk full", "No space left on device"}}) {
        SCOPED_TRACE(injected);
        TempDir dir;
        // Two repairs make 76 bytes of detail lines, well below the 512 that would force a
        // write-out during the run. Record 4 shows that nothing after the failing record is
        // touched.
        std::string const before = needs_repair("R1") + needs_repair("R2", 1) +
                                   needs_repair("1234567") + needs_repair("R4");
        write_file(dir / "WP.SYS", before);
        write_file(dir / "KRONFIX.LST", OLD_LOG);
        // Here the only write-out is the one while ending.
        RunOptions const options = under_strace(failing_log_cut(injected));

        auto const result = run_kronfix(dir.path, options);

        EXPECT_EQ(result.status, 255);
        // Told on standard error too, for a run whose standard output nobody reads.
        EXPECT_EQ(result.err, "kronfix: WP.SYS record 3: Illegal function call"
                              " (taking the identifier: no NUL byte at offsets 2 to 6)\n"
                              "kronfix: KRONFIX.LST: " +
                                  text + " (cutting the file to length 0: " + reason +
                                  ")\n"
                                  "kronfix: KRONFIX.LST lacks the lines of 2 repairs made: "
                                  "WP.SYS records 1 to 2\n");
        // The assertion that follows guards the substr calls below, which need a real position.
        std::size_t const beep = result.out.find('\a');
        ASSERT_NE(beep, std::string::npos);
        EXPECT_EQ(count_bytes(result.out, '\a'), 1u);
        std::regex const message("\r\n" + text +
                                 " in line No line number in module KRONFIX  at address "
                                 "0004:0003\r\n");
        // regex_match has to match the whole rest of the output, so anything printed after the
        // message would fail the test too.
        EXPECT_TRUE(std::regex_match(result.out.substr(beep + 1), message))
            << result.out.substr(beep + 1);
        // Standard output is not a terminal here, so there is no prompt and the run does not wait
        // for a key.
        EXPECT_EQ(result.out.find("Hit any key"), std::string::npos);
        // Offset 2 * 194 = 388 is the start of record 3.
        EXPECT_EQ(read_file(dir / "WP.SYS"),
                  repaired("R1") + repaired("R2", 1) + before.substr(2 * 194));
        // Never cut: the earlier run's log stays.
        EXPECT_EQ(read_file(dir / "KRONFIX.LST"), OLD_LOG);
    }
}

// After a failed write-out the ending tries once more if the log is still open, but a full disk
// closes the log at once. The two rows inject a single failure each and differ in what the log
// holds afterwards.
TEST(Failures, a_write_out_failed_during_the_run_is_tried_again_by_the_ending_unless_disk_full) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    // 38-byte detail lines: the 14th fills the 512-byte buffer, and its write-out fails once.
    std::string before;
    std::string all_lines;
    std::string after_thirteen;
    for (int index = 0; index < 20; ++index) {
        std::string const ident = "R" + std::to_string(index + 1);
        before += needs_repair(ident, index);
        all_lines += repaired_line(ident, index);
        // Thirteen lines are 494 bytes and the fourteenth brings them to 532, past 512. Its
        // write-out fails before record 14 is rewritten, so 13 repairs are in WP.SYS and the rest
        // stay as they were.
        after_thirteen += index < 13 ? repaired(ident, index) : needs_repair(ident, index);
    }
    // `strace_options` is a function because one row needs the full path of the log, which is
    // known only once its TempDir exists.
    struct Row {
        std::string name;
        std::function<std::vector<std::string>(TempDir&)> strace_options;
        int number;
        std::string text;
        std::string log_after;
        std::string lacking; // the line that says which repairs the log lacks
    };
    // In the first row the 512 bytes saved are 13 whole lines and 18 bytes of the fourteenth.
    // Every repair made has its line, so nothing is reported as lacking; in the second row all 13
    // lines are lost.
    std::vector<Row> const rows{
        // Still open: the ending cuts the log and writes the full buffer out after all.
        {"cut fails", [](TempDir&) { return failing_log_cut("error=EIO:when=1"); }, 57,
         "Device I/O error", all_lines.substr(0, 512), ""},
        // Released at once: nothing is written again, so the log is left cut and empty.
        {"disk full",
         [](TempDir& dir) {
             // `-P` confines the failing write to the log; otherwise the first write to standard
             // output would take the injected error.
             return std::vector<std::string>{
                 "-o", "/dev/null",   "-P", (dir / "KRONFIX.LST").string(),
                 "-e", "trace=write", "-e", "inject=write:error=ENOSPC:when=1"};
         },
         61, "Disk full", "",
         "kronfix: KRONFIX.LST lacks the lines of 13 repairs made: WP.SYS records 1 to 13\n"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        write_file(dir / "WP.SYS", before);
        write_file(dir / "KRONFIX.LST", std::string(10000, 'x'));

        auto result = run_kronfix(dir.path, under_strace(row.strace_options(dir)));

        std::size_t const second_line = result.err.find('\n') + 1;
        // Must come before the resize below, which drops this part so that expect_stopped sees the
        // stopped line alone.
        EXPECT_EQ(result.err.substr(second_line), row.lacking);
        result.err.resize(second_line);
        expect_stopped(result, row.number, "KRONFIX.LST", row.text);
        EXPECT_EQ(read_file(dir / "WP.SYS"), after_thirteen);
        EXPECT_EQ(read_file(dir / "KRONFIX.LST"), row.log_after);
        EXPECT_EQ(progress_items(result.out), expected_progress(13) + "\a");
    }
}

// The second record stops the run, and the ending then fails to cut the log. On a terminal the
// message printed for that is followed by a prompt, and the program must stay until a key is
// pressed.
TEST(Failures, a_printed_failure_on_a_terminal_waits_for_a_key) {
    if (!strace_usable() || !have_program("tmux")) {
        GTEST_SKIP() << "needs strace (able to trace here) and tmux";
    }
    TempDir dir;
    write_file(dir / "WP.SYS", needs_repair("R1") + needs_repair("1234567"));
    write_long_earlier_log(dir.path);
    std::string command = std::string(NO_LEAK_CHECK) + " strace -f ";
    for (auto const& word : failing_log_cut("error=ENOSPC")) {
        // The words are joined into one command line without quoting, which works because none of
        // them contains a space.
        command += word + " ";
    }
    TmuxTerminal terminal(dir.path, command + KRONFIX_PATH);

    ASSERT_TRUE(terminal.wait_for_text("Hit any key to return to system"));
    bool found_message = false;
    for (auto const& row : terminal.screen()) {
        // rfind with position 0 matches only at the start of a screen row, so the message must
        // begin in the first column.
        found_message = found_message || row.rfind("Disk full in line No line number", 0) == 0;
    }
    EXPECT_TRUE(found_message);
    // One second without a key press and still no exit status: the prompt really waits.
    EXPECT_EQ(terminal.wait_for_exit(std::chrono::milliseconds(1000)), std::nullopt);
    // Keys typed during the prompt's pause are discarded: keep pressing until one counts.
    std::optional<int> status;
    // Forty tries of up to half a second each bound the wait to about 20 seconds, so a program
    // that ignores keys fails the test instead of hanging it.
    for (int attempt = 0; attempt < 40 && !status; ++attempt) {
        terminal.send_keys("x", true);
        status = terminal.wait_for_exit(std::chrono::milliseconds(500));
    }
    // An empty `status` does not equal 255, so this also fails when no key press ended the run.
    EXPECT_EQ(status, 255);
}
