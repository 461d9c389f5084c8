// concurrency_test.cpp -- WP.SYS written by its owner while a run rewrites it, and two runs
// started side by side in one directory.
#include "support/hostile_wp.h"
#include "support/repair_expect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace {

using namespace std::chrono_literals;

constexpr std::int32_t BASE = Y2000_01_01;

std::string const TO_REPAIR = make_record("R1", BASE, BASE + 40 * DAY);
std::string const REPAIRED = make_record("R1", BASE + 20 * DAY, BASE + 40 * DAY);
std::string const KEEP = make_record("KEEP", BASE, BASE + DAY);

// Waits until a trace file holds `text`: strace writes each call as it returns.
bool wait_for_trace(std::filesystem::path const& trace, std::string const& text, pid_t pid) {
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && !has_ended(pid)) {
        if (read_bytes(trace).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The run under strace, with calls on `file` held back at their entry by `injection`.
StartOptions delayed(TempDir const& work, std::string const& injection,
                     std::string const& file = "WP.SYS") {
    StartOptions options;
    options.out = work / "out";
    options.err = work / "err";
    options.wrapper = {"strace",
                       "-f",
                       "-qqq",
                       "-o",
                       (work / "trace").string(),
                       "-P",
                       file,
                       "-e",
                       "inject=" + injection};
    options.extra_env = {NO_LEAK_CHECK};
    return options;
}

// Standard error without strace's note on how it resolved the name.
std::string run_errors(TempDir const& work) {
    std::string err = read_bytes(work / "err");
    while (err.rfind("strace: ", 0) == 0) {
        err.erase(0, err.find('\n') + 1);
    }
    return err;
}

void write_at(std::filesystem::path const& path, std::string const& bytes, off_t offset) {
    int const descriptor = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(pwrite(descriptor, bytes.data(), bytes.size(), offset),
              static_cast<ssize_t>(bytes.size()));
    close(descriptor);
}

} // namespace

// The owner writes the record between our read and our rewrite: only the stamp is written
// back, so the owner's bytes stay. When the owner cuts the file at any moment of the rewrite
// (before the check, between the check and the store, after the store), the file is never
// made longer than the owner left it, and the rewrite is not counted as a repair.
TEST(Concurrency, the_owners_writes_during_a_rewrite_are_kept) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    std::string const cut_short = "kronfix: WP.SYS record 1: Bad record number (writing the "
                                  "record: the owner of WP.SYS cut the file short)\n";
    struct Row {
        std::string name;
        std::string injection; // holds the run back after its read of record 1
        std::optional<off_t> cut_to;
        int status;
        std::string err;
        bool bus_error_held = false;      // the caller started the run with SIGBUS blocked
        bool grown_back_on_tmpfs = false; // WP.SYS on tmpfs, grown back to its length after
    } const rows[]{
        {"the owner writes into the record", "mmap:delay_enter=1500000", {}, 0, ""},
        // The check after the store asks for the file's end.
        {"the owner cuts the file to nothing before the store", "mmap:delay_enter=1500000", 0, 63,
         cut_short},
        {"the owner cuts the file inside the stamp's page before the store",
         "mmap:delay_enter=1500000", 10, 63, cut_short},
        {"the owner cuts the file just after the store", "lseek:delay_enter=1500000:when=1", 0, 63,
         cut_short},
        {"the owner cuts the file before the store, SIGBUS blocked by the caller",
         "mmap:delay_enter=1500000", 0, 63, cut_short, true},
        // Bytes 24 and 25 of the stamp stay inside the file: they get their old values back.
        {"the owner cuts the file inside the stamp before the store", "mmap:delay_enter=1500000",
         26, 63, cut_short},
        {"the owner cuts the file inside the stamp just after the store",
         "lseek:delay_enter=1500000:when=1", 26, 63, cut_short},
        // On tmpfs the page's bytes past the end come back when the file grows again: they
        // must be the zeros the cut left, not the stamp.
        {"the owner cuts the file on tmpfs before the store, then grows it back",
         "mmap:delay_enter=1500000", 10, 63, cut_short, false, true},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        TempDir work;
        std::filesystem::path wp = dir / "WP.SYS";
        std::string shm_dir;
        if (row.grown_back_on_tmpfs) {
            char name[] = "/dev/shm/kronfix-test-XXXXXX";
            if (mkdtemp(name) == nullptr) {
                continue; // no tmpfs here: the other rows still run
            }
            shm_dir = name;
            wp = shm_dir + "/WP.SYS";
            std::filesystem::create_symlink(wp, dir / "WP.SYS");
        }
        write_file(wp, TO_REPAIR + KEEP);
        StartOptions options = delayed(work, row.injection);
        if (row.bus_error_held) {
            options.held_signals = {SIGBUS};
        }
        pid_t const pid = start_kronfix(dir.path, options);
        ASSERT_TRUE(wait_for_trace(work / "trace", "= 194", pid)) << read_bytes(work / "err");
        if (row.cut_to) {
            ASSERT_EQ(truncate((dir / "WP.SYS").c_str(), *row.cut_to), 0);
        } else {
            write_at(dir / "WP.SYS", "OWNR", 100);
            write_at(dir / "WP.SYS", "OWNER'S", 194 + 40);
        }
        EXPECT_EQ(wait_kronfix(pid), row.status);
        EXPECT_EQ(run_errors(work), row.err);

        if (row.grown_back_on_tmpfs) {
            ASSERT_EQ(truncate(wp.c_str(), static_cast<off_t>((TO_REPAIR + KEEP).size())), 0);
        }
        std::string const now = read_bytes(wp);
        if (!shm_dir.empty()) {
            std::filesystem::remove_all(shm_dir);
        }
        if (row.grown_back_on_tmpfs) {
            std::string expected =
                (TO_REPAIR + KEEP).substr(0, static_cast<std::size_t>(*row.cut_to));
            expected.resize((TO_REPAIR + KEEP).size(), '\0');
            EXPECT_TRUE(now == expected) << "bytes 24-27: " << now.substr(24, 4);
        } else if (!row.cut_to) {
            std::string expected = REPAIRED + KEEP;
            expected.replace(100, 4, "OWNR");
            expected.replace(194 + 40, 7, "OWNER'S");
            EXPECT_TRUE(now == expected);
        } else {
            // Exactly what the owner left: no stamp past the end, no hole before it.
            EXPECT_TRUE(now == (TO_REPAIR + KEEP).substr(0, static_cast<std::size_t>(*row.cut_to)))
                << now.size();
        }
    }
}

// While one run holds the log, a second one stops with 70 before it reads a record, and
// changes nothing; the first one's log is whole.
TEST(Concurrency, a_second_run_beside_one_that_holds_the_log_stops_at_once) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    TempDir dir;
    TempDir work;
    std::string const records = TO_REPAIR + KEEP + TO_REPAIR;
    write_file(dir / "WP.SYS", records);
    pid_t const first = start_kronfix(dir.path, delayed(work, "pread64:delay_enter=400000"));
    // A record has been read, so the first run holds the log.
    ASSERT_TRUE(wait_for_trace(work / "trace", "= 194", first)) << read_bytes(work / "err");

    TempDir second_work;
    RunOptions const traced = under_strace(
        {"-qqq", "-o", (second_work / "trace").string(), "-P", "WP.SYS", "-P", "KRONFIX.LST"});
    auto second = run_kronfix(dir.path, traced);
    // strace's note on how it resolved the names.
    while (second.err.rfind("strace: ", 0) == 0) {
        second.err.erase(0, second.err.find('\n') + 1);
    }

    expect_stopped(second, 70, "KRONFIX.LST", "Permission denied",
                   "locking the log: another run holds the log");
    std::string const calls = read_bytes(second_work / "trace");
    EXPECT_EQ(calls.find("pread64("), std::string::npos) << "the second run read a record";
    EXPECT_EQ(calls.find("mmap("), std::string::npos);
    EXPECT_EQ(calls.find("ftruncate("), std::string::npos);
    EXPECT_NE(calls.find("flock("), std::string::npos);

    EXPECT_EQ(wait_kronfix(first), 0) << read_bytes(work / "err");
    EXPECT_TRUE(read_bytes(dir / "WP.SYS") == REPAIRED + KEEP + REPAIRED);
    std::string const line = detail_line("R1", BASE, BASE + 40 * DAY, 40);
    EXPECT_TRUE(is_completed_log(read_bytes(dir / "KRONFIX.LST"), line + line, 3, 2));
}

// A clean-up that removes the log of a run does not let a second run or an undo work beside
// it: the directory's lock still holds them off. The first run then finds at its next
// write-out that KRONFIX.LST is not the file it writes, and fails rather than end with 0.
TEST(Concurrency, a_removed_log_lets_no_second_run_or_undo_beside_the_first) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    std::string const records = TO_REPAIR + KEEP + TO_REPAIR;
    for (bool const second_is_undo : {false, true}) {
        SCOPED_TRACE(second_is_undo ? "an undo" : "a second run");
        TempDir dir;
        TempDir work;
        write_file(dir / "WP.SYS", records);
        if (second_is_undo) {
            // An undo file of this very WP.SYS, then the records as they were.
            RunOptions keep;
            keep.args = {"--undo-file", (work / "undo.txt").string()};
            ASSERT_EQ(run_kronfix(dir.path, keep).status, 0);
            write_file(dir / "WP.SYS", records);
        }
        pid_t const first = start_kronfix(dir.path, delayed(work, "pread64:delay_enter=400000"));
        ASSERT_TRUE(wait_for_trace(work / "trace", "= 194", first)) << read_bytes(work / "err");
        std::filesystem::remove(dir / "KRONFIX.LST");

        RunOptions options;
        if (second_is_undo) {
            options.args = {"--undo", (work / "undo.txt").string()};
        }
        auto const second = run_kronfix(dir.path, options);
        // An undo has no console, so no beep; the line and the status are the same.
        EXPECT_EQ(second.status, 70);
        EXPECT_EQ(second.err, "kronfix: the directory: Permission denied (locking the "
                              "directory: another run, undo or flock holds its lock)\n");

        EXPECT_EQ(wait_kronfix(first), 75);
        std::string const err = run_errors(work);
        // Every repair's line went into the removed file: standard error names them all.
        EXPECT_EQ(err, "kronfix: KRONFIX.LST: Path/File access error (checking the log is still "
                       "KRONFIX.LST: the log was removed or replaced during the run)\n"
                       "kronfix: KRONFIX.LST lacks the lines of 2 repairs made: WP.SYS records 1 "
                       "to 3\n");
        // The repairs were made; their lines went with the removed file, and the log of the
        // second one, refused before it wrote a byte, is empty.
        EXPECT_TRUE(read_bytes(dir / "WP.SYS") == REPAIRED + KEEP + REPAIRED);
        EXPECT_EQ(read_bytes(dir / "KRONFIX.LST"), "");
    }
}

// The directory's lock needs the directory open for reading: where it cannot be had, the lock
// cannot be taken, and a lock that cannot be taken refuses the run before a record is read.
TEST(Concurrency, a_directory_that_cannot_be_locked_refuses_the_run) {
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root to run as an unprivileged user";
    }
    TempDir dir;
    write_file(dir / "WP.SYS", TO_REPAIR);
    std::filesystem::permissions(dir / "WP.SYS", std::filesystem::perms::all);
    // Anyone may enter it and make files in it, nobody may list it.
    std::filesystem::permissions(
        dir.path, std::filesystem::perms::owner_write | std::filesystem::perms::owner_exec |
                      std::filesystem::perms::group_write | std::filesystem::perms::group_exec |
                      std::filesystem::perms::others_write | std::filesystem::perms::others_exec);

    auto const result = run_kronfix(dir.path, as_unprivileged());
    std::filesystem::permissions(dir.path, std::filesystem::perms::all);

    expect_stopped(result, 75, "the directory", "Path/File access error",
                   "opening the directory to lock it: Permission denied");
    EXPECT_TRUE(read_bytes(dir / "WP.SYS") == TO_REPAIR);
    EXPECT_EQ(read_bytes(dir / "KRONFIX.LST"), "");
}

// Anything that holds the directory's lock (flock(1) on it, say) holds a run off, since it
// cannot be told from a run; where the file system keeps no lock on a directory, the run goes
// on with the log's lock and the checks of its name.
TEST(Concurrency, the_directory_lock_held_elsewhere_or_not_kept_by_the_file_system) {
    {
        TempDir dir;
        write_file(dir / "WP.SYS", TO_REPAIR);
        int const directory = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(directory, 0);
        ASSERT_EQ(flock(directory, LOCK_EX | LOCK_NB), 0);
        auto const result = run_kronfix(dir.path);
        close(directory);
        expect_stopped(result, 70, "the directory", "Permission denied",
                       "locking the directory: another run, undo or flock holds its lock");
        EXPECT_TRUE(read_bytes(dir / "WP.SYS") == TO_REPAIR);
    }
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    TempDir dir;
    write_file(dir / "WP.SYS", TO_REPAIR);
    // The second flock is the directory's; the first, the log's.
    auto const result = run_kronfix(dir.path, under_strace({"-qqq", "-o", "/dev/null", "-e",
                                                            "inject=flock:error=ENOLCK:when=2"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(read_bytes(dir / "WP.SYS") == REPAIRED);
    std::string const line = detail_line("R1", BASE, BASE + 40 * DAY, 40);
    EXPECT_TRUE(is_completed_log(read_bytes(dir / "KRONFIX.LST"), line, 1, 1));
}

// Removed while its last write-out is on its way: the check after that write finds it, so
// the run that wrote its summary into a removed file does not end with 0.
TEST(Concurrency, a_log_removed_during_its_last_write_out_is_a_failure) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    TempDir dir;
    TempDir work;
    write_file(dir / "WP.SYS", TO_REPAIR + KEEP + TO_REPAIR);
    write_long_earlier_log(dir.path); // strace follows a name that exists
    pid_t const run =
        start_kronfix(dir.path, delayed(work, "write:delay_enter=1500000", "KRONFIX.LST"));
    // The cut before the write has returned: the write is being held back.
    ASSERT_TRUE(wait_for_trace(work / "trace", "ftruncate", run)) << read_bytes(work / "err");
    std::filesystem::remove(dir / "KRONFIX.LST");

    EXPECT_EQ(wait_kronfix(run), 75);
    EXPECT_EQ(run_errors(work),
              "kronfix: KRONFIX.LST: Path/File access error (checking the log is still "
              "KRONFIX.LST: the log was removed or replaced during the run)\n"
              "kronfix: KRONFIX.LST lacks the lines of 2 repairs made: WP.SYS records 1 to 3\n");
    EXPECT_TRUE(read_bytes(dir / "WP.SYS") == REPAIRED + KEEP + REPAIRED);
}

// A file system that caches names and attributes (FUSE here; NFS alike) removes the log
// behind our back, as a clean-up on another host does: the cached name still shows our
// file, only a fresh look at the open file itself tells that it has no name left. The run
// must not end with 0 and its summary in the removed file.
TEST(Concurrency, a_log_removed_behind_a_caching_file_system_is_a_failure) {
    if (!strace_usable() || !running_as_root() || !have_program("bindfs")) {
        GTEST_SKIP() << "needs strace, root and bindfs";
    }
    TempDir backing;
    TempDir mounted;
    TempDir work;
    // Names and attributes cached far longer than the run: no reliance on its speed.
    std::string const mount = "bindfs -o entry_timeout=3600,attr_timeout=3600 " +
                              backing.path.string() + " " + mounted.path.string() + " 2>/dev/null";
    if (std::system(mount.c_str()) != 0) {
        GTEST_SKIP() << "FUSE cannot mount here";
    }
    struct Unmount {
        std::string command;
        ~Unmount() { std::ignore = std::system(command.c_str()); }
    } const unmount{"umount " + mounted.path.string()};

    write_file(mounted / "WP.SYS", TO_REPAIR + KEEP + TO_REPAIR);
    pid_t const run = start_kronfix(mounted.path, delayed(work, "pread64:delay_enter=400000"));
    ASSERT_TRUE(wait_for_trace(work / "trace", "= 194", run)) << read_bytes(work / "err");
    std::filesystem::remove(backing / "KRONFIX.LST");

    EXPECT_EQ(wait_kronfix(run), 75);
    EXPECT_EQ(run_errors(work),
              "kronfix: KRONFIX.LST: Path/File access error (checking the log is still "
              "KRONFIX.LST: the log was removed or replaced during the run)\n"
              "kronfix: KRONFIX.LST lacks the lines of 2 repairs made: WP.SYS records 1 to 3\n");
    EXPECT_TRUE(read_bytes(mounted / "WP.SYS") == REPAIRED + KEEP + REPAIRED);
}

// KRONFIX.LST replaced, after a write-out, by a link that leads nowhere (to itself, or through a
// file as if it were a directory): the name is no longer the log's, every line written so far
// went with the file it replaced, and standard error says so and names every repair.
TEST(Concurrency, a_log_replaced_by_a_link_that_leads_nowhere_is_a_removed_log) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    constexpr int RECORDS = 20; // the first write-out holds the lines of records 1 to 13
    std::string records;
    std::string repaired;
    for (int index = 0; index < RECORDS; ++index) {
        records += TO_REPAIR;
        repaired += REPAIRED;
    }
    // With another link kept to the log, the open file still has a name: only the lookup of
    // KRONFIX.LST can tell, and it fails with ELOOP or ENOTDIR.
    for (auto const& [target, kept] :
         {std::pair{"KRONFIX.LST", false}, std::pair{"WP.SYS/KRONFIX.LST", false},
          std::pair{"KRONFIX.LST", true}, std::pair{"WP.SYS/KRONFIX.LST", true}}) {
        SCOPED_TRACE(std::string("a link to ") + target +
                     (kept ? ", the log kept as KRONFIX.OLD" : ""));
        TempDir dir;
        TempDir work;
        write_file(dir / "WP.SYS", records);
        // The reads from record 16 on are held back: the first write-out is done by then.
        pid_t const run =
            start_kronfix(dir.path, delayed(work, "pread64:delay_enter=400000:when=16+"));
        ASSERT_TRUE(wait_for_trace(work / "trace", std::to_string(14 * 194) + ") = 194", run))
            << read_bytes(work / "err");
        if (kept) {
            std::filesystem::create_hard_link(dir / "KRONFIX.LST", dir / "KRONFIX.OLD");
        }
        std::filesystem::create_symlink(target, dir / "link");
        std::filesystem::rename(dir / "link", dir / "KRONFIX.LST"); // at once, as mv does

        EXPECT_EQ(wait_kronfix(run), 75);
        EXPECT_EQ(run_errors(work),
                  "kronfix: KRONFIX.LST: Path/File access error (checking the log is still "
                  "KRONFIX.LST: the log was removed or replaced during the run)\n"
                  "kronfix: KRONFIX.LST lacks the lines of 20 repairs made: WP.SYS records 1 "
                  "to 20\n");
        EXPECT_TRUE(read_bytes(dir / "WP.SYS") == repaired);
    }
}

// An undo whose lock file is removed under it does not call itself done.
TEST(Concurrency, an_undo_whose_log_was_removed_fails_before_its_summary) {
    if (!strace_usable()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    TempDir dir;
    TempDir work;
    write_file(dir / "WP.SYS", TO_REPAIR + KEEP + TO_REPAIR);
    RunOptions keep;
    keep.args = {"--undo-file", (work / "undo.txt").string()};
    ASSERT_EQ(run_kronfix(dir.path, keep).status, 0);

    StartOptions options = delayed(work, "pread64:delay_enter=400000");
    options.wrapper.insert(options.wrapper.end() - 2, "-P");
    options.wrapper.insert(options.wrapper.end() - 2, (work / "undo.txt").string());
    options.args = {"--undo", (work / "undo.txt").string()};
    pid_t const undo = start_kronfix(dir.path, options);
    ASSERT_TRUE(wait_for_trace(work / "trace", "= 194", undo)) << read_bytes(work / "err");
    std::filesystem::remove(dir / "KRONFIX.LST");

    EXPECT_EQ(wait_kronfix(undo), 75);
    EXPECT_EQ(run_errors(work),
              "kronfix: KRONFIX.LST: Path/File access error (checking the log still holds the "
              "lock: the log was removed or replaced during the undo)\n");
    EXPECT_EQ(read_bytes(work / "out").find("undo from"), std::string::npos);
}

// Runs started together: one takes the log and the other stops, or they follow one another;
// either way the log is one run's whole log, never a mixture.
TEST(Concurrency, runs_started_together_never_mix_their_logs) {
    WpFixture const fixture = make_wp_fixture(20'000, 100, 31);
    std::string details;
    {
        TempDir reference;
        write_file(reference / "WP.SYS", fixture.original);
        ASSERT_EQ(wait_kronfix(start_kronfix(reference.path)), 0);
        for (auto const& line : detail_lines(read_bytes(reference / "KRONFIX.LST"))) {
            details += line;
        }
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        TempDir dir;
        write_file(dir / "WP.SYS", fixture.original);
        StartOptions one;
        one.err = dir / "err.1";
        StartOptions two;
        two.err = dir / "err.2";
        pid_t const first = start_kronfix(dir.path, one);
        pid_t const second = start_kronfix(dir.path, two);
        int const statuses[2] = {wait_kronfix(first), wait_kronfix(second)};

        for (int const status : statuses) {
            EXPECT_TRUE(status == 0 || status == 70) << status;
        }
        EXPECT_TRUE(statuses[0] == 0 || statuses[1] == 0);
        for (auto const& err : {read_bytes(one.err), read_bytes(two.err)}) {
            // Refused at the log's lock, or, once the first has closed its log, at the
            // directory's, which it holds to its exit.
            EXPECT_TRUE(err.empty() ||
                        err == "kronfix: KRONFIX.LST: Permission denied (locking the log: "
                               "another run holds the log)\n" ||
                        err == "kronfix: the directory: Permission denied (locking the "
                               "directory: another run, undo or flock holds its lock)\n")
                << err;
        }
        EXPECT_TRUE(read_bytes(dir / "WP.SYS") == fixture.repaired);
        std::string const log = read_bytes(dir / "KRONFIX.LST");
        long const records = static_cast<long>(fixture.records);
        EXPECT_TRUE(
            is_completed_log(log, details, records, static_cast<long>(fixture.repairs.size())) ||
            is_completed_log(log, "", records, 0))
            << "a log of " << log.size() << " bytes is neither run's whole log";
    }
}
