// undo_test.cpp -- kronfix --undo-file and --undo: the undo file a run writes, and a run given
// back byte for byte, record by record, with whatever changed since left alone.
#include "support/directory_state.h"
#include "support/hostile_wp.h"
#include "support/kronfix_run.h"
#include "support/repair_expect.h"
#include "wpfile/undo_lines.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

RunOptions with_args(std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    return options;
}

RunResult run_with_undo_file(std::filesystem::path const& dir,
                             std::string const& file = "undo.txt") {
    return run_kronfix(dir, with_args({"--undo-file", file}));
}

RunResult undo(std::filesystem::path const& dir, std::string const& file = "undo.txt") {
    return run_kronfix(dir, with_args({"--undo", file}));
}

std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string joined(std::vector<std::string> const& lines) {
    std::string text;
    for (auto const& line : lines) {
        text += line + "\n";
    }
    return text;
}

std::size_t count_starting(std::string const& text, std::string const& start) {
    std::size_t count = 0;
    for (auto const& line : lines_of(text)) {
        count += line.rfind(start, 0) == 0 ? 1U : 0U;
    }
    return count;
}

std::string entry_line(std::int64_t record, std::int32_t old_first, std::int32_t new_first,
                       std::int32_t second) {
    char line[UNDO_ENTRY_MAX];
    std::size_t const size =
        format_undo_entry(UndoEntry{record, old_first, new_first, second}, line, sizeof line);
    return std::string(line, size - 1);
}

// The header's birth field for a file as statx tells its birth time, worked out here.
std::string birth_field(std::filesystem::path const& path) {
    struct statx found {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &found) != 0 ||
        (found.stx_mask & STATX_BTIME) == 0) {
        return "birth=-";
    }
    std::string nanoseconds = std::to_string(found.stx_btime.tv_nsec);
    nanoseconds.insert(0, 9 - nanoseconds.size(), '0');
    return "birth=" + std::to_string(found.stx_btime.tv_sec) + "." + nanoseconds;
}

// "2026-12-24 16:51:37.327180577 +0000" and 1798131097, as stat(1) prints %w and %W, to the
// header's field; "-" where the file system keeps no birth time.
std::string birth_field_from_stat(std::string const& human, std::string const& seconds) {
    if (human == "-") {
        return "birth=-";
    }
    std::size_t const dot = human.find('.');
    return "birth=" + seconds + "." + human.substr(dot + 1, human.find(' ', dot) - dot - 1);
}

void put_stamp(std::string& file, std::size_t record_index, std::size_t offset,
               std::int32_t stamp) {
    for (std::size_t byte = 0; byte < 4; ++byte) {
        file[record_index * RECORD_SIZE + offset + byte] =
            static_cast<char>(static_cast<std::uint32_t>(stamp) >> (8 * byte) & 0xFF);
    }
}

} // namespace

// The undo file names WP.SYS and each repair exactly; --undo gives the original back byte
// for byte, and a second --undo finds everything as before and writes nothing.
TEST(Undo, round_trips_give_back_the_original_byte_for_byte) {
    struct Case {
        std::string name;
        std::size_t records;
        std::size_t repair_every;
        bool absent = false;
    };
    std::vector<Case> const cases{
        {"absent WP.SYS", 0, 1, true},    {"only a partial record", 0, 1},
        {"every record repaired", 60, 1}, {"one in three", 900, 3},
        {"one in a hundred", 20000, 100},
    };
    for (std::uint32_t variant = 0; variant < cases.size(); ++variant) {
        Case const& item = cases[variant];
        SCOPED_TRACE(item.name);
        TempDir dir;
        WpFixture const fixture = make_wp_fixture(item.records, item.repair_every, 90 + variant);
        std::string const original = item.absent ? "" : fixture.original;
        if (!item.absent) {
            write_file(dir / "WP.SYS", original);
        }

        auto const ran = run_with_undo_file(dir.path);
        ASSERT_EQ(ran.status, 0) << ran.err;
        ASSERT_EQ(read_bytes(dir / "WP.SYS"), item.absent ? "" : fixture.repaired);

        auto const lines = lines_of(read_bytes(dir / "undo.txt"));
        ASSERT_EQ(lines.size(), fixture.repairs.size() + 1);
        struct stat wp {};
        stat((dir / "WP.SYS").c_str(), &wp);
        std::string const header_start = "KRONFIX-UNDO 1 device=" + std::to_string(wp.st_dev) +
                                         " inode=" + std::to_string(wp.st_ino) + " " +
                                         birth_field(dir / "WP.SYS") +
                                         " size=" + std::to_string(original.size()) + " time=";
        EXPECT_EQ(lines[0].rfind(header_start, 0), 0u) << lines[0];
        std::string const path_end =
            " path=" + std::filesystem::canonical(dir.path).string() + "/WP.SYS";
        EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), path_end.size())),
                  path_end);
        for (std::size_t index = 0; index < fixture.repairs.size(); ++index) {
            std::size_t const record = fixture.repairs[index];
            std::int32_t const second = stamp_at(original, record, 28);
            std::string const numbers =
                std::to_string(record + 1) + " " + std::to_string(stamp_at(original, record, 24)) +
                " " + std::to_string(second - TWENTY_DAYS) + " " + std::to_string(second) + " ";
            ASSERT_EQ(lines[index + 1].rfind(numbers, 0), 0u) << lines[index + 1];
            EXPECT_EQ(lines[index + 1].size(), numbers.size() + 8);
        }

        std::string const log = read_bytes(dir / "KRONFIX.LST");
        auto const undone = undo(dir.path);
        EXPECT_EQ(undone.status, 0) << undone.err;
        EXPECT_EQ(undone.err, "");
        EXPECT_EQ(read_bytes(dir / "WP.SYS"), original);
        EXPECT_EQ(read_bytes(dir / "KRONFIX.LST"), log);
        EXPECT_EQ(count_starting(undone.out, "restored  record "), fixture.repairs.size());
        std::string const counts = std::to_string(fixture.repairs.size()) + " entries, " +
                                   std::to_string(fixture.repairs.size()) +
                                   " restored, 0 as before, 0 left, 0 bad lines\n";
        EXPECT_EQ(lines_of(undone.out).back() + "\n", "undo from undo.txt: " + counts);

        std::string const before_again = directory_state(dir.path);
        auto const again = undo(dir.path);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(count_starting(again.out, "as before record "), fixture.repairs.size());
        EXPECT_EQ(directory_state(dir.path), before_again);
    }
}

// What changed after the run is the owner's: a record whose stamps differ from what the run
// left is left and named, bytes outside the stamps do not matter, and the rest is restored.
TEST(Undo, a_record_changed_since_the_run_is_left_and_named_and_the_others_restored) {
    TempDir dir;
    WpFixture const fixture = make_wp_fixture(100, 5, 3);
    write_file(dir / "WP.SYS", fixture.original);
    ASSERT_EQ(run_with_undo_file(dir.path).status, 0);
    auto const& repairs = fixture.repairs;
    ASSERT_GE(repairs.size(), 6u);

    std::string changed = read_bytes(dir / "WP.SYS");
    put_stamp(changed, repairs[0], 24, 123456789);                             // first stamp
    put_stamp(changed, repairs[1], 28, stamp_at(changed, repairs[1], 28) + 1); // second stamp
    changed[repairs[2] * RECORD_SIZE + 100] ^= 0x5A;                           // an opaque byte
    put_stamp(changed, repairs[3], 24, stamp_at(fixture.original, repairs[3], 24)); // by hand
    changed.resize(repairs.back() * RECORD_SIZE + 50); // the last one cut
    write_file(dir / "WP.SYS", changed);

    auto const undone = undo(dir.path);

    EXPECT_EQ(undone.status, 3) << undone.out;
    std::string expected = fixture.original.substr(0, changed.size());
    for (std::size_t const index : {repairs[0], repairs[1]}) {
        expected.replace(index * RECORD_SIZE, RECORD_SIZE, changed, index * RECORD_SIZE,
                         RECORD_SIZE);
    }
    expected[repairs[2] * RECORD_SIZE + 100] = changed[repairs[2] * RECORD_SIZE + 100];
    expected.replace(repairs.back() * RECORD_SIZE, 50, changed, repairs.back() * RECORD_SIZE, 50);
    EXPECT_EQ(read_bytes(dir / "WP.SYS"), expected);
    for (std::size_t const index : {repairs[0], repairs[1], repairs.back()}) {
        EXPECT_EQ(count_starting(undone.out, "left      record " + std::to_string(index + 1) + ":"),
                  1u)
            << undone.out;
    }
    EXPECT_EQ(
        count_starting(undone.out, "as before record " + std::to_string(repairs[3] + 1) + ":"), 1u);
    EXPECT_EQ(count_starting(undone.out, "restored  record "), repairs.size() - 4);
}

// Each line that does not read exactly as written is refused, named on standard error, and
// writes nothing; the lines around it are still handled.
TEST(Undo, a_damaged_undo_file_is_refused_line_by_line) {
    TempDir dir;
    WpFixture const fixture = make_wp_fixture(60, 1, 11);
    write_file(dir / "WP.SYS", fixture.original);
    ASSERT_EQ(run_with_undo_file(dir.path).status, 0);
    std::vector<std::string> lines = lines_of(read_bytes(dir / "undo.txt"));
    auto numbers = [&](std::size_t line) {
        std::istringstream fields(lines[line]);
        std::int64_t record = 0;
        std::int32_t old_first = 0;
        std::int32_t new_first = 0;
        std::int32_t second = 0;
        fields >> record >> old_first >> new_first >> second;
        return UndoEntry{record, old_first, new_first, second};
    };
    struct Damage {
        std::string what;
        std::size_t line; // 1-based line of the undo file it spoils
        std::string replacement;
    };
    UndoEntry const e3 = numbers(3);
    UndoEntry const e5 = numbers(5);
    UndoEntry const e9 = numbers(9);
    std::string l2 = lines[2];
    l2[l2.find(' ') + 2] = l2[l2.find(' ') + 2] == '1' ? '2' : '1';
    std::vector<Damage> const damages{
        {"a digit of the old stamp", 3, l2},
        // The check of the line as it was, after numbers in another order.
        {"old and new swapped", 4,
         std::to_string(e3.record) + " " + std::to_string(e3.new_first) + " " +
             std::to_string(e3.old_first) + " " + std::to_string(e3.second) +
             lines[3].substr(lines[3].rfind(' '))},
        {"no check", 5, lines[4].substr(0, lines[4].rfind(' '))},
        {"a doubled space", 6, " " + lines[5]},
        {"a CR LF line end", 7, lines[6] + "\r"},
        {"record 0, with its check", 8, entry_line(0, e5.old_first, e5.new_first, e5.second)},
        {"not a repair, with its check", 9,
         entry_line(e5.record, e5.old_first, e5.new_first + 1, e5.second)},
        {"a line too long for any entry", 10, std::string(70000, '7')},
        {"an old stamp for which the run repairs nothing, with its check", 11,
         entry_line(e9.record, e9.second - 30 * DAY, e9.new_first, e9.second)},
    };
    std::vector<std::size_t> spoiled_records;
    for (auto const& damage : damages) {
        spoiled_records.push_back(static_cast<std::size_t>(numbers(damage.line - 1).record - 1));
        lines[damage.line - 1] = damage.replacement;
    }
    // The last line cut inside: the file ends without its line end.
    spoiled_records.push_back(static_cast<std::size_t>(numbers(lines.size() - 1).record - 1));
    std::string text = joined(lines);
    text.resize(text.size() - 5);
    write_file(dir / "undo.txt", text);

    auto const undone = undo(dir.path);

    EXPECT_EQ(undone.status, 4);
    std::string expected = fixture.original;
    for (std::size_t const record : spoiled_records) {
        expected.replace(record * RECORD_SIZE, RECORD_SIZE, fixture.repaired, record * RECORD_SIZE,
                         RECORD_SIZE);
    }
    EXPECT_EQ(read_bytes(dir / "WP.SYS"), expected);
    auto const told = lines_of(undone.err);
    ASSERT_EQ(told.size(), damages.size() + 1) << undone.err;
    for (std::size_t index = 0; index < damages.size(); ++index) {
        std::string const start =
            "kronfix: undo.txt line " + std::to_string(damages[index].line) + ": ";
        EXPECT_EQ(told[index].rfind(start, 0), 0u) << damages[index].what << ": " << told[index];
        EXPECT_NE(told[index].find("; nothing written for it"), std::string::npos);
    }
    EXPECT_EQ(told.back(), "kronfix: undo.txt line " + std::to_string(lines.size()) +
                               ": the line is cut off: the file ends inside it; nothing written "
                               "for it");
    EXPECT_EQ(count_starting(undone.out, "restored  record "),
              fixture.repairs.size() - spoiled_records.size());
}

// An undo file that cannot be trusted as a whole, or one that is not an undo file, is
// refused before anything is written.
TEST(Undo, refuses_a_file_that_is_not_an_undo_file_of_this_wp_sys_and_writes_nothing) {
    struct Case {
        std::string name;
        std::string file;
        int status;
        std::string reason; // in the line on standard error
    };
    std::vector<Case> const cases{
        {"another WP.SYS: a copy put in its place", "undo.txt", 75, "it belongs to another WP.SYS"},
        {"a damaged first line", "damaged.txt", 75, "the first line is damaged"},
        {"the log", "KRONFIX.LST", 75, "not the first line of a kronfix undo file"},
        {"WP.SYS itself", "WP.SYS", 70, "the undo file is WP.SYS"},
        // As the run says it of its own files, and refused before it is opened.
        {"a directory", "sub", 75,
         "kronfix: sub: Path/File access error (opening the undo file: not a regular file: it is "
         "a directory)\n"},
        {"a FIFO", "fifo", 75,
         "kronfix: fifo: Path/File access error (opening the undo file: not a regular file: it "
         "is a FIFO, socket or device)\n"},
        {"a link to /dev/null", "null", 75,
         "kronfix: null: Path/File access error (opening the undo file: not a regular file: it "
         "is a FIFO, socket or device)\n"},
        {"no such file", "missing.txt", 53, "No such file"},
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.name);
        TempDir dir;
        WpFixture const fixture = make_wp_fixture(50, 2, 5);
        write_file(dir / "WP.SYS", fixture.original);
        ASSERT_EQ(run_with_undo_file(dir.path).status, 0);
        std::string const undo_text = read_bytes(dir / "undo.txt");
        write_file(dir / "damaged.txt", "KRONFIX-UNDO 1 device=x" + undo_text.substr(24));
        std::filesystem::create_directory(dir / "sub");
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
        std::filesystem::create_symlink("/dev/null", dir / "null");
        if (item.name.rfind("another", 0) == 0) {
            write_file(dir / "copy", read_bytes(dir / "WP.SYS"));
            std::filesystem::rename(dir / "copy", dir / "WP.SYS");
        }
        std::string const before = directory_state(dir.path);

        auto const refused = undo(dir.path, item.file);

        EXPECT_EQ(refused.status, item.status) << refused.err;
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find(item.reason), std::string::npos) << refused.err;
        EXPECT_EQ(directory_state(dir.path), before);
    }
}

// An empty undo file is what a run killed before its first line leaves: no repair to give back.
TEST(Undo, an_empty_undo_file_gives_back_nothing_and_is_no_failure) {
    TempDir dir;
    WpFixture const fixture = make_wp_fixture(20, 2, 6);
    write_file(dir / "WP.SYS", fixture.original);
    write_file(dir / "empty.txt", "");

    auto const undone = undo(dir.path, "empty.txt");

    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_EQ(
        undone.err,
        "kronfix: empty.txt: empty: a run killed before it wrote the first line leaves it so; "
        "nothing to give back\n");
    EXPECT_NE(undone.out.find(": 0 entries, 0 restored"), std::string::npos) << undone.out;
    EXPECT_EQ(read_bytes(dir / "WP.SYS"), fixture.original);
}

// Without a log, an empty one is made to hold the lock, and left: a run that has just opened
// it must not lose its lines to a removed file.
TEST(Undo, takes_the_lock_of_a_run_and_writes_no_log) {
    TempDir dir;
    write_file(dir / "WP.SYS", make_wp_fixture(30, 2, 8).original);
    ASSERT_EQ(run_with_undo_file(dir.path).status, 0);
    std::string const repaired = read_bytes(dir / "WP.SYS");

    int const held = open((dir / "KRONFIX.LST").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    auto const refused = undo(dir.path);
    close(held);
    EXPECT_EQ(refused.status, 70);
    EXPECT_EQ(refused.err,
              "kronfix: KRONFIX.LST: Permission denied (locking the log: another run holds the "
              "log)\n");
    EXPECT_EQ(read_bytes(dir / "WP.SYS"), repaired);

    std::filesystem::remove(dir / "KRONFIX.LST");
    auto const undone = undo(dir.path);
    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_EQ(read_bytes(dir / "KRONFIX.LST"), "");

    // A log that is WP.SYS under another name would put the lock on WP.SYS itself.
    std::filesystem::remove(dir / "KRONFIX.LST");
    std::filesystem::create_symlink("WP.SYS", dir / "KRONFIX.LST");
    auto const aliased = undo(dir.path);
    EXPECT_EQ(aliased.status, 70);
    EXPECT_EQ(aliased.err, "kronfix: KRONFIX.LST: Permission denied (checking who else writes the "
                           "log: the log is WP.SYS under another name)\n");
}

// An undo file is never replaced, never created through a link, and a run that cannot create
// or write it stops before the rewrite the line was to cover.
TEST(Undo, a_run_stops_before_any_rewrite_its_undo_file_cannot_cover) {
    WpFixture const fixture = make_wp_fixture(40, 4, 21);
    for (std::string const file : {"exists.txt", "dangling", "WP.SYS", "no/such/dir/undo.txt"}) {
        SCOPED_TRACE(file);
        TempDir dir;
        write_file(dir / "WP.SYS", fixture.original);
        write_file(dir / "exists.txt", "keep me\n");
        write_file(dir / "KRONFIX.LST", "an earlier log\r\n");
        std::filesystem::create_symlink(dir / "target.txt", dir / "dangling");
        auto const refused = run_with_undo_file(dir.path, file);
        EXPECT_NE(refused.status, 0);
        // Refused before the log is opened: the earlier log, the list of its repairs, stays.
        EXPECT_EQ(read_bytes(dir / "KRONFIX.LST"), "an earlier log\r\n");
        EXPECT_NE(refused.err.find("creating the undo file"), std::string::npos) << refused.err;
        EXPECT_EQ(read_bytes(dir / "WP.SYS"), fixture.original);
        EXPECT_EQ(read_bytes(dir / "exists.txt"), "keep me\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "target.txt"));
    }
    if (!strace_usable()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    // The third write is the second entry: the first repair is made, the second is not.
    for (auto const& [error, status] : {std::pair{"ENOSPC", 61}, std::pair{"EIO", 57}}) {
        SCOPED_TRACE(error);
        TempDir dir;
        write_file(dir / "WP.SYS", fixture.original);
        auto const failed = run_kronfix(
            dir.path, under_strace({"-o", "/dev/null", "-P", (dir / "undo.txt").string(), "-e",
                                    std::string("inject=write:error=") + error + ":when=3"},
                                   with_args({"--undo-file", "undo.txt"})));
        EXPECT_EQ(failed.status, status) << failed.err;
        EXPECT_EQ(failed.err.rfind("kronfix: undo.txt: ", 0), 0u) << failed.err;
        std::string expected = fixture.original;
        expected.replace(fixture.repairs[0] * RECORD_SIZE, RECORD_SIZE, fixture.repaired,
                         fixture.repairs[0] * RECORD_SIZE, RECORD_SIZE);
        EXPECT_EQ(read_bytes(dir / "WP.SYS"), expected);
        EXPECT_EQ(undo(dir.path).status, 0);
        EXPECT_EQ(read_bytes(dir / "WP.SYS"), fixture.original);
    }
}

// A run refused at the log's lock has touched nothing: not even its undo file is made.
TEST(Undo, a_run_refused_at_the_lock_makes_no_undo_file) {
    TempDir dir;
    WpFixture const fixture = make_wp_fixture(20, 2, 9);
    write_file(dir / "WP.SYS", fixture.original);
    write_file(dir / "KRONFIX.LST", "an earlier log\r\n");
    int const held = open((dir / "KRONFIX.LST").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    auto const refused = run_with_undo_file(dir.path);
    close(held);

    EXPECT_EQ(refused.status, 70);
    EXPECT_FALSE(std::filesystem::exists(dir / "undo.txt"));
    EXPECT_EQ(read_bytes(dir / "KRONFIX.LST"), "an earlier log\r\n");
    EXPECT_EQ(read_bytes(dir / "WP.SYS"), fixture.original);
}

// An undo file on a disk that fills up inside a line: the part of the line is cut back, so
// the undo that follows finds only whole lines and gives the original back without a bad line.
TEST(Undo, a_line_the_disk_cut_short_is_taken_back_out_of_the_undo_file) {
    if (!running_as_root() || !have_program("unshare") || !have_program("mount")) {
        GTEST_SKIP() << "needs root, unshare and mount for a small file system of its own";
    }
    WpFixture const fixture = make_wp_fixture(400, 1, 10);
    TempDir dir;
    write_file(dir / "WP.SYS", fixture.original);
    std::filesystem::create_directory(dir / "small");
    // One page for the undo file, which needs far more; copied out before the mount goes.
    RunOptions options;
    options.wrapper = {"unshare", "-m", "sh", "-c",
                       "mount -t tmpfs -o size=4096 kronfix-test small || exit 99; "
                       "\"$0\" \"$@\"; status=$?; cp small/undo.txt undo.txt; exit $status"};
    options.args = {"--undo-file", "small/undo.txt"};

    auto const run = run_kronfix(dir.path, options);
    if (run.status == 99) {
        GTEST_SKIP() << "cannot mount a file system here: " << run.err;
    }

    ASSERT_EQ(run.status, 61) << run.err;
    std::string const undo_text = read_bytes(dir / "undo.txt");
    ASSERT_FALSE(undo_text.empty());
    EXPECT_EQ(undo_text.back(), '\n') << "a cut line was left in the undo file";
    EXPECT_EQ(inspect_wp(fixture, read_bytes(dir / "WP.SYS")).problem, "");
    auto const undone = undo(dir.path);
    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_TRUE(read_bytes(dir / "WP.SYS") == fixture.original);
}

// On ext4 a file copied in where a removed one was gets its inode number back: only the birth
// time tells the restored copy from the file the run repaired, and the undo refuses it whole.
TEST(Undo, refuses_a_wp_sys_restored_from_a_backup_into_the_same_inode) {
    if (!running_as_root() || !have_program("unshare") || !have_program("mount") ||
        (!have_program("mkfs.ext4") && !std::filesystem::exists("/usr/sbin/mkfs.ext4") &&
         !std::filesystem::exists("/sbin/mkfs.ext4"))) {
        GTEST_SKIP() << "needs root, unshare, mount and mkfs.ext4 for an ext4 image of its own";
    }
    WpFixture const fixture = make_wp_fixture(200, 3, 14);
    TempDir dir;
    write_file(dir / "WP.SYS.in", fixture.original);
    std::filesystem::create_directory(dir / "mnt");
    write_file(dir / "image", "");
    ASSERT_EQ(truncate((dir / "image").c_str(), 8L << 20), 0);
    RunOptions options;
    // The backup is taken after the run, so an undo that wrongly took it would write into it.
    options.wrapper = {
        "unshare", "-m", "sh", "-c",
        "PATH=$PATH:/usr/sbin:/sbin; mkfs.ext4 -q -F image >mkfs.err 2>&1 || exit 96; "
        "mount -o loop image mnt 2>mount.err || exit 99; "
        "cp WP.SYS.in mnt/WP.SYS && cd mnt || exit 98; "
        "\"$0\" --undo-file ../undo.txt >/dev/null 2>../run.err || exit 97; "
        "cp WP.SYS backup && stat -c %i WP.SYS >../inode.before && rm WP.SYS && "
        "cp backup WP.SYS && stat -c %i WP.SYS >../inode.after || exit 98; "
        "ls -l --time-style=full-iso >../state.before; "
        "\"$0\" --undo ../undo.txt >../undo.out 2>../undo.err; status=$?; "
        "ls -l --time-style=full-iso >../state.after; cp WP.SYS ../wp.after; exit $status"};

    auto const run = run_kronfix(dir.path, options);
    if (run.status == 96 || run.status == 99) {
        GTEST_SKIP() << "cannot make or mount an ext4 image here: "
                     << read_file(dir / (run.status == 96 ? "mkfs.err" : "mount.err"));
    }
    ASSERT_NE(run.status, 97) << read_file(dir / "run.err");
    ASSERT_NE(run.status, 98) << run.err;
    if (read_file(dir / "inode.before") != read_file(dir / "inode.after")) {
        GTEST_SKIP() << "this ext4 gave the copy another inode (" << read_file(dir / "inode.after")
                     << "), so there is nothing that only the birth time tells";
    }

    EXPECT_EQ(run.status, 75);
    EXPECT_EQ(read_file(dir / "undo.out"), "");
    std::string const err = read_file(dir / "undo.err");
    EXPECT_NE(err.find("kronfix: ../undo.txt line 1: Path/File access error (checking the undo "
                       "file: it belongs to another WP.SYS: same device and inode, another birth "
                       "time)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(", born "), std::string::npos) << err;
    EXPECT_TRUE(read_bytes(dir / "wp.after") == fixture.repaired);
    EXPECT_EQ(read_file(dir / "state.after"), read_file(dir / "state.before"));
}

// tmpfs keeps a birth time and ramfs none: the header says which, and where there is none the
// undo goes by device and inode alone.
TEST(Undo, records_the_birth_time_where_the_file_system_keeps_one) {
    if (!running_as_root() || !have_program("unshare") || !have_program("mount")) {
        GTEST_SKIP() << "needs root, unshare and mount for file systems of its own";
    }
    WpFixture const fixture = make_wp_fixture(100, 4, 15);
    for (std::string const type : {"tmpfs", "ramfs"}) {
        SCOPED_TRACE(type);
        TempDir dir;
        write_file(dir / "WP.SYS.in", fixture.original);
        std::filesystem::create_directory(dir / "mnt");
        RunOptions options;
        options.wrapper = {"unshare", "-m", "sh", "-c",
                           "mount -t " + type +
                               " kronfix-test mnt 2>mount.err || exit 99; "
                               "cp WP.SYS.in mnt/WP.SYS && cd mnt || exit 98; "
                               "\"$0\" --undo-file ../undo.txt >/dev/null 2>../run.err || exit 97; "
                               "stat -c %w WP.SYS >../birth.human; stat -c %W WP.SYS >../birth; "
                               "\"$0\" --undo ../undo.txt >../undo.out 2>../undo.err; status=$?; "
                               "cp WP.SYS ../wp.after; exit $status"};

        auto const run = run_kronfix(dir.path, options);
        if (run.status == 99) {
            GTEST_SKIP() << "cannot mount " << type << " here: " << read_file(dir / "mount.err");
        }
        ASSERT_NE(run.status, 97) << read_file(dir / "run.err");
        EXPECT_EQ(run.status, 0) << read_file(dir / "undo.err");
        EXPECT_TRUE(read_bytes(dir / "wp.after") == fixture.original);

        auto trimmed = [](std::string text) { return text.substr(0, text.find('\n')); };
        std::string const field = birth_field_from_stat(trimmed(read_file(dir / "birth.human")),
                                                        trimmed(read_file(dir / "birth")));
        EXPECT_EQ(field == "birth=-", type == "ramfs") << field;
        std::string const header = lines_of(read_bytes(dir / "undo.txt")).at(0);
        EXPECT_NE(header.find(" " + field + " size="), std::string::npos) << header;
    }
}

// An undo file written before the birth time was kept has no such field: it is still taken,
// by device and inode, and still refused for another WP.SYS.
TEST(Undo, takes_an_undo_file_written_without_the_birth_time) {
    WpFixture const fixture = make_wp_fixture(60, 3, 16);
    for (bool const replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "a copy renamed over WP.SYS" : "the same WP.SYS");
        TempDir dir;
        write_file(dir / "WP.SYS", fixture.original);
        ASSERT_EQ(run_with_undo_file(dir.path).status, 0);
        std::string text = read_bytes(dir / "undo.txt");
        std::size_t const birth = text.find(" birth=");
        ASSERT_NE(birth, std::string::npos) << text;
        text.erase(birth, text.find(" size=") - birth);
        write_file(dir / "undo.txt", text);
        if (replaced) {
            write_file(dir / "copy", read_bytes(dir / "WP.SYS"));
            std::filesystem::rename(dir / "copy", dir / "WP.SYS");
        }

        auto const undone = undo(dir.path);

        if (replaced) {
            EXPECT_EQ(undone.status, 75);
            EXPECT_NE(undone.err.find("(checking the undo file: it belongs to another WP.SYS)"),
                      std::string::npos)
                << undone.err;
            EXPECT_TRUE(read_bytes(dir / "WP.SYS") == fixture.repaired);
        } else {
            EXPECT_EQ(undone.status, 0) << undone.err;
            EXPECT_TRUE(read_bytes(dir / "WP.SYS") == fixture.original);
        }
    }
}

// A birth time recorded but not to be had now cannot be compared: refused, as a check that
// cannot tell; one that the run could not have is no birth time, and the undo goes by device
// and inode.
TEST(Undo, a_birth_time_that_cannot_be_had_is_refused_or_not_compared) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    WpFixture const fixture = make_wp_fixture(40, 2, 17);
    auto failing_statx = [](std::string const& error, std::vector<std::string> args) {
        return under_strace({"-o", "/dev/null", "-P", "WP.SYS", "-e", "trace=statx", "-e",
                             "inject=statx:error=" + error},
                            with_args(std::move(args)));
    };
    struct Case {
        std::string error;
        int status;
        std::string line;
    };
    for (Case const& item :
         {Case{"ENOSYS", 75,
               "kronfix: undo.txt line 1: Path/File access error (checking the undo file: "
               "WP.SYS tells no birth time to compare with the one recorded)\n"},
          Case{"EIO", 57,
               "kronfix: undo.txt: Device I/O error (naming WP.SYS: Input/output error)\n"}}) {
        SCOPED_TRACE(item.error);
        TempDir dir;
        write_file(dir / "WP.SYS", fixture.original);
        ASSERT_EQ(run_with_undo_file(dir.path).status, 0);
        std::string const before = directory_state(dir.path);
        auto const refused =
            run_kronfix(dir.path, failing_statx(item.error, {"--undo", "undo.txt"}));
        EXPECT_EQ(refused.status, item.status) << refused.err;
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(lines_of(refused.err).back() + "\n", item.line) << refused.err;
        EXPECT_EQ(directory_state(dir.path), before);
    }

    TempDir dir;
    write_file(dir / "WP.SYS", fixture.original);
    auto const ran = run_kronfix(dir.path, failing_statx("ENOSYS", {"--undo-file", "undo.txt"}));
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(read_bytes(dir / "undo.txt").find(" birth=- size="), std::string::npos);
    auto const undone = undo(dir.path);
    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_TRUE(read_bytes(dir / "WP.SYS") == fixture.original);
}

// A file that is no WP.SYS at all, a program renamed so: the run rewrites bytes of it before it
// can tell, if it ever does. The preview changes nothing, and the undo gives it back whole.
TEST(Undo, gives_back_a_program_run_over_by_mistake_that_the_preview_left_alone) {
    std::string const program = read_file("/bin/ls");
    ASSERT_GT(program.size(), 194u * 10);
    TempDir dir;
    write_file(dir / "WP.SYS", program);
    std::string const before = directory_state(dir.path);

    auto const preview = run_kronfix(dir.path, with_args({"-n"}));
    EXPECT_EQ(directory_state(dir.path), before);

    auto const run = run_with_undo_file(dir.path);
    // Bytes of the program were taken for stamps and rewritten.
    ASSERT_NE(read_file(dir / "WP.SYS"), program) << run.status << run.err;
    EXPECT_EQ(preview.status, run.status) << preview.err;
    EXPECT_EQ(preview.err, run.err);

    auto const undone = undo(dir.path);
    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_EQ(read_file(dir / "WP.SYS"), program);
}
