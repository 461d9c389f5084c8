// hostile_environment_test.cpp -- special files and links in place of WP.SYS and the log, other
// holders of the files, a vanished directory, starved limits, full disks and a huge file.
#include "support/hostile_wp.h"
#include "support/repair_expect.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t BASE = Y2000_01_01;

void expect_completed(RunResult const& result) {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\a');
}

// A run that could block on a special file is ended by the clock instead of hanging the suite.
RunOptions with_time_limit(RunOptions options = {}) {
    std::vector<std::string> wrapper = {"timeout", "-s", "KILL", "30"};
    wrapper.insert(wrapper.end(), options.wrapper.begin(), options.wrapper.end());
    options.wrapper = wrapper;
    return options;
}

// The log an undisturbed run writes for `fixture`, up to its clock time.
std::string reference_log(WpFixture const& fixture) {
    TempDir dir;
    write_file(dir / "WP.SYS", fixture.original);
    EXPECT_EQ(run_kronfix(dir.path).status, 0);
    std::string const log = read_bytes(dir / "KRONFIX.LST");
    return log.substr(0, log.rfind("Finished: "));
}

std::string joined(std::vector<std::string> const& lines, std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count && index < lines.size(); ++index) {
        text += lines[index];
    }
    return text;
}

// The file with its first `count` repairs made and every other record as it was.
std::string first_repairs_made(WpFixture const& fixture, std::size_t count) {
    std::string file = fixture.original;
    for (std::size_t index = 0; index < count; ++index) {
        std::size_t const offset = fixture.repairs[index] * RECORD_SIZE;
        file.replace(offset, RECORD_SIZE, fixture.repaired, offset, RECORD_SIZE);
    }
    return file;
}

} // namespace

TEST(HostileEnvironment, a_fifo_or_device_in_place_of_either_file_is_refused_at_once) {
    struct Row {
        std::string name; // WP.SYS or KRONFIX.LST
        std::string kind; // fifo, or the device a link points to
    };
    WpFixture const fixture = make_wp_fixture(20, 4, 1);
    for (auto const& [name, kind] :
         {Row{"WP.SYS", "fifo"}, Row{"WP.SYS", "/dev/zero"}, Row{"WP.SYS", "/dev/null"},
          Row{"KRONFIX.LST", "fifo"}, Row{"KRONFIX.LST", "/dev/zero"},
          Row{"KRONFIX.LST", "/dev/null"}}) {
        SCOPED_TRACE(name + " is " + kind);
        TempDir dir;
        if (name == "KRONFIX.LST") {
            write_file(dir / "WP.SYS", fixture.original);
        }
        if (kind == "fifo") {
            ASSERT_EQ(mkfifo((dir / name).c_str(), 0666), 0);
        } else {
            fs::create_symlink(kind, dir / name);
        }

        auto const result = run_kronfix(dir.path, with_time_limit());

        expect_stopped(result, 75, name, "Path/File access error",
                       std::string(name == "WP.SYS" ? "opening the file" : "opening the log") +
                           ": not a regular file: it is a FIFO, socket or device");
        auto const status = fs::symlink_status(dir / name);
        EXPECT_EQ(status.type(), kind == "fifo" ? fs::file_type::fifo : fs::file_type::symlink);
        if (name == "WP.SYS") {
            EXPECT_FALSE(fs::exists(dir / "KRONFIX.LST")) << "the log is opened after WP.SYS";
        } else {
            EXPECT_TRUE(read_bytes(dir / "WP.SYS") == fixture.original);
        }
    }
}

TEST(HostileEnvironment, symbolic_links_to_regular_files_are_followed_for_both_files) {
    WpFixture const fixture = make_wp_fixture(50, 5, 2);
    TempDir dir;
    fs::create_directory(dir / "data");
    write_file(dir / "data" / "real.sys", fixture.original);
    write_file(dir / "data" / "run.lst", std::string(5000, 'o'));
    fs::create_symlink("data/real.sys", dir / "WP.SYS");
    fs::create_symlink(dir / "data" / "run.lst", dir / "KRONFIX.LST");

    expect_completed(run_kronfix(dir.path));

    EXPECT_TRUE(read_bytes(dir / "data" / "real.sys") == fixture.repaired);
    EXPECT_TRUE(fs::is_symlink(dir / "WP.SYS"));
    EXPECT_TRUE(fs::is_symlink(dir / "KRONFIX.LST"));
    std::string const log = read_bytes(dir / "data" / "run.lst");
    EXPECT_EQ(log.substr(0, log.rfind("Finished: ")), reference_log(fixture));
}

TEST(HostileEnvironment, a_dangling_link_is_never_followed_to_create_a_file_elsewhere) {
    WpFixture const fixture = make_wp_fixture(20, 4, 3);
    for (std::string const name : {"WP.SYS", "KRONFIX.LST"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        fs::create_directory(dir / "elsewhere");
        fs::create_symlink(dir / "elsewhere" / "created", dir / name);
        if (name == "KRONFIX.LST") {
            write_file(dir / "WP.SYS", fixture.original);
        }

        auto const result = run_kronfix(dir.path);

        expect_stopped(result, 75, name, "Path/File access error");
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
        EXPECT_TRUE(fs::is_symlink(dir / name));
        if (name == "WP.SYS") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "KRONFIX.LST")));
        } else {
            EXPECT_TRUE(read_bytes(dir / "WP.SYS") == fixture.original);
        }
    }
}

// No lock is asked for on WP.SYS, so its owner's locks are no obstacle, and the log's own lock
// is not a record lock another program may hold.
TEST(HostileEnvironment, files_held_open_and_locked_by_another_process_are_still_repaired) {
    WpFixture const fixture = make_wp_fixture(50, 5, 4);
    TempDir dir;
    write_file(dir / "WP.SYS", fixture.original);
    write_file(dir / "KRONFIX.LST", "an earlier log\r\n");
    std::vector<int> held;
    for (std::string const name : {"WP.SYS", "KRONFIX.LST"}) {
        int const descriptor = open((dir / name).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(descriptor, F_SETLK, &whole), 0);
        if (name == "WP.SYS") {
            ASSERT_EQ(flock(descriptor, LOCK_EX | LOCK_NB), 0);
        }
        held.push_back(descriptor);
    }

    auto const result = run_kronfix(dir.path, with_time_limit());
    for (int const descriptor : held) {
        close(descriptor);
    }

    expect_completed(result);
    EXPECT_TRUE(read_bytes(dir / "WP.SYS") == fixture.repaired);
    std::string const log = read_bytes(dir / "KRONFIX.LST");
    EXPECT_EQ(log.substr(0, log.rfind("Finished: ")), reference_log(fixture));
}

TEST(HostileEnvironment, a_removed_current_directory_gives_file_not_found_and_creates_nothing) {
    TempDir dir;
    RunOptions options;
    options.wrapper = {"sh", "-c", "mkdir gone && cd gone && rmdir ../gone && exec \"$0\""};

    auto const result = run_kronfix(dir.path, options);

    expect_stopped(result, 53, "WP.SYS", "File not found");
    EXPECT_EQ(result.out.substr(0, 7), "KRONFIX");
    EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(HostileEnvironment, a_log_that_cannot_be_created_stops_the_run_before_any_record) {
    WpFixture const fixture = make_wp_fixture(20, 4, 5);
    TempDir dir;
    auto const locked = dir / "locked";
    fs::create_directory(locked);
    write_file(locked / "WP.SYS", fixture.original);
    RunOptions options;
    if (running_as_root()) {
        // Root passes every permission check: the run drops to a user that may write WP.SYS
        // but not the directory.
        ASSERT_EQ(chown((locked / "WP.SYS").c_str(), UNPRIVILEGED_USER, UNPRIVILEGED_USER), 0);
        options.user = UNPRIVILEGED_USER;
    }
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);

    auto const result = run_kronfix(locked, options);

    expect_stopped(result, 75, "KRONFIX.LST", "Path/File access error");
    EXPECT_TRUE(read_bytes(locked / "WP.SYS") == fixture.original);
    EXPECT_FALSE(fs::exists(locked / "KRONFIX.LST"));
}

TEST(HostileEnvironment, the_lowest_open_file_limits_each_end_clearly_and_leave_wp_sys_whole) {
    WpFixture const fixture = make_wp_fixture(20, 4, 6);
    for (bool const streams_closed : {false, true}) {
        for (rlim_t limit = 0; limit <= 6; ++limit) {
            SCOPED_TRACE((streams_closed ? "standard streams closed, limit " : "limit ") +
                         std::to_string(limit));
            if (SANITIZER_BUILD && streams_closed && limit >= 1 && limit <= 3) {
                // The sanitizer runtime opens files of its own before the program starts and
                // spins when it cannot; the plain build runs these rows.
                continue;
            }
            TempDir dir;
            write_file(dir / "WP.SYS", fixture.original);
            // The limit is set by the shell, so that only the program meets it.
            RunOptions options;
            options.wrapper = {"sh", "-c",
                               std::string(streams_closed ? "exec <&- >&- 2>&- && " : "") +
                                   "ulimit -n " + std::to_string(limit) + " && exec \"$0\""};

            auto const result = run_kronfix(dir.path, with_time_limit(options));

            // Three standard streams (open, or reopened on /dev/null) leave the fourth handle
            // for WP.SYS, the fifth for the log and the sixth for the directory's lock. The
            // loader needs one for the libraries before the program starts at all.
            if (limit == 6) {
                EXPECT_EQ(result.status, 0);
                EXPECT_TRUE(read_bytes(dir / "WP.SYS") == fixture.repaired);
                continue;
            }
            if (result.status == 127) {
                EXPECT_FALSE(streams_closed && limit > 0) << "the loader had a free handle";
                if (!streams_closed) {
                    EXPECT_NE(result.err.find("error while loading shared libraries"),
                              std::string::npos)
                        << result.err;
                }
            } else {
                EXPECT_EQ(result.status, 67);
                if (!streams_closed) {
                    expect_stopped(result, 67,
                                   limit == 5   ? "the directory"
                                   : limit == 4 ? "KRONFIX.LST"
                                                : "WP.SYS",
                                   "Too many files");
                }
            }
            EXPECT_TRUE(read_bytes(dir / "WP.SYS") == fixture.original);
            // Refused at the directory's lock, the log is created but never taken over.
            if (limit == 5) {
                EXPECT_EQ(read_bytes(dir / "KRONFIX.LST"), "");
            } else {
                EXPECT_FALSE(fs::exists(dir / "KRONFIX.LST"));
            }
        }
    }
}

// A rewrite never makes WP.SYS longer, so a file-size limit below its length stops none of
// them, wherever the limit falls among the records and their stamps; only the log's writes
// are held to it, and this log fits.
TEST(HostileEnvironment, a_file_size_limit_inside_the_records_stops_no_rewrite) {
    WpFixture const fixture = make_wp_fixture(40, 10, 7);
    std::string const log = reference_log(fixture);
    ASSERT_LT(log.size(), 512u);
    for (rlim_t const limit : {512u, 1024u, 4074u, 4098u, 4099u, 4100u, 4101u, 4102u, 4268u}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        TempDir dir;
        write_file(dir / "WP.SYS", fixture.original);
        RunOptions options;
        options.limits = {{RLIMIT_FSIZE, limit}};
        options.ignore_sigxfsz = true;

        auto const result = run_kronfix(dir.path, options);

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(read_bytes(dir / "WP.SYS") == fixture.repaired);
        EXPECT_EQ(detail_lines(read_bytes(dir / "KRONFIX.LST")), detail_lines(log));
    }
}

// The log on a file system of one, two and three pages: the write-out after them finds the
// disk full. The log then holds exactly those pages of the right lines, and the record whose
// detail line filled the last buffer is not rewritten.
TEST(HostileEnvironment, a_full_disk_at_any_write_out_of_the_log_keeps_what_was_written_out) {
    if (!running_as_root() || !have_program("unshare") || !have_program("mount")) {
        GTEST_SKIP() << "needs root, unshare and mount for a small file system of its own";
    }
    WpFixture const fixture = make_wp_fixture(400, 1, 8);
    std::vector<std::string> const lines = detail_lines(reference_log(fixture));
    ASSERT_EQ(lines.size(), fixture.records);
    long const page = sysconf(_SC_PAGESIZE);
    for (std::size_t const pages : {1u, 2u, 3u}) {
        SCOPED_TRACE(std::to_string(pages) + " pages");
        std::size_t const room = pages * static_cast<std::size_t>(page);
        TempDir dir;
        write_file(dir / "WP.SYS", fixture.original);
        fs::create_directory(dir / "small");
        fs::create_symlink("small/KRONFIX.LST", dir / "KRONFIX.LST");
        // A private mount, gone with the run; the log is copied out before it goes.
        RunOptions options;
        options.wrapper = {
            "unshare", "-m", "sh", "-c",
            "mount -t tmpfs -o size=" + std::to_string(room) + " kronfix-test small || exit 99; " +
                ": > small/KRONFIX.LST; \"$0\"; status=$?; cp small/KRONFIX.LST log.copy; " +
                "exit $status"};

        auto const result = run_kronfix(dir.path, options);
        if (result.status == 99) {
            GTEST_SKIP() << "cannot mount a file system here: " << result.err;
        }

        // The stopped line, then which repairs made the log lacks.
        RunResult stopped = result;
        std::size_t const second_line = result.err.find('\n') + 1;
        stopped.err = result.err.substr(0, second_line);
        expect_stopped(stopped, 61, "KRONFIX.LST", "Disk full");
        std::string const all = joined(lines, lines.size());
        EXPECT_EQ(read_bytes(dir / "log.copy"), all.substr(0, room));
        // The buffer that failed was full after the line of this record.
        std::size_t handed = 0;
        std::size_t failed = 0;
        std::size_t first_lacking = 0;
        while (handed < room + 512) {
            handed += lines[failed++].size();
            if (handed <= room) {
                first_lacking = failed;
            }
        }
        --failed;
        EXPECT_TRUE(read_bytes(dir / "WP.SYS") == first_repairs_made(fixture, failed));
        EXPECT_EQ(result.err.substr(second_line),
                  "kronfix: KRONFIX.LST lacks the lines of " +
                      std::to_string(failed - first_lacking) + " repairs made: WP.SYS records " +
                      std::to_string(fixture.repairs[first_lacking] + 1) + " to " +
                      std::to_string(fixture.repairs[failed - 1] + 1) + "\n");
    }
}

// A stamp that lies in a hole of a sparse WP.SYS needs a new page when it is stored; on a
// full file system there is none. The run stops with 61 at that record, and WP.SYS is as it
// was: the hole is still a hole and the file no longer.
TEST(HostileEnvironment, a_stamp_in_a_hole_of_a_full_file_system_is_a_full_disk) {
    if (!running_as_root() || !have_program("unshare") || !have_program("mount") ||
        !have_program("fallocate")) {
        GTEST_SKIP() << "needs root, unshare, mount and fallocate for a full file system";
    }
    long const page = sysconf(_SC_PAGESIZE);
    ASSERT_EQ(page, 4096) << "the layout below assumes 4 KiB pages";
    // Record 1331 starts at 258,020: its bytes 0 to 27 end page 62, its second stamp starts
    // page 63. With page 62 punched out, its first stamp reads as 0, so it needs repair.
    constexpr std::size_t HOLE_RECORD = 1331;
    std::string records;
    for (std::size_t number = 1; number <= HOLE_RECORD + 20; ++number) {
        records += number == HOLE_RECORD ? make_record("HOLE", 0, BASE + 40 * DAY)
                                         : make_record("KEEP", BASE, BASE + DAY);
    }
    TempDir dir;
    write_file(dir / "records", records);
    fs::create_directory(dir / "small");
    fs::create_symlink("small/WP.SYS", dir / "WP.SYS");
    RunOptions options;
    options.wrapper = {
        "unshare", "-m", "sh", "-c",
        "mount -t tmpfs -o size=" + std::to_string(80 * page) +
            " kronfix-test small || exit 99; cp records small/WP.SYS && "
            "fallocate -p -o " +
            std::to_string(62 * page) + " -l " + std::to_string(page) +
            " small/WP.SYS && { dd if=/dev/zero of=small/fill bs=4096 2>/dev/null; true; } && "
            "cp small/WP.SYS punched; \"$0\"; status=$?; cp small/WP.SYS after; exit $status"};

    auto const result = run_kronfix(dir.path, options);
    if (result.status == 99) {
        GTEST_SKIP() << "cannot mount a file system here: " << result.err;
    }

    expect_stopped(result, 61, "WP.SYS record " + std::to_string(HOLE_RECORD), "Disk full",
                   "writing the record: the system had no room for the page of the stamp");
    std::string const punched = read_bytes(dir / "punched");
    ASSERT_EQ(punched.size(), records.size());
    EXPECT_EQ(punched.substr(62 * 4096, 4096), std::string(4096, '\0'));
    EXPECT_TRUE(read_bytes(dir / "after") == punched);
    // Its line was made before the rewrite that failed.
    EXPECT_EQ(read_bytes(dir / "KRONFIX.LST"),
              std::string(2, '\0') + "      1970-01-01  2000-02-10  %10997 \r\n");
}

// 2^24 + 1 records: past the count where a single-precision counter stops advancing.
TEST(HostileEnvironment, a_sparse_file_of_16777217_records_is_scanned_to_its_end) {
    constexpr off_t RECORDS = 16'777'217;
    TempDir dir;
    auto const wp = dir / "WP.SYS";
    {
        int const descriptor = open(wp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(ftruncate(descriptor, RECORDS * static_cast<off_t>(RECORD_SIZE)), 0);
        close(descriptor);
    }
    struct stat before {};
    ASSERT_EQ(stat(wp.c_str(), &before), 0);

    // Some 17 million progress items: thrown away rather than collected.
    StartOptions options;
    options.err = dir / "console.err";
    options.wrapper = {"timeout", "-s", "KILL", "600"}; // a counter stuck at 2^24 never ends
    EXPECT_EQ(wait_kronfix(start_kronfix(dir.path, options)), 0);

    EXPECT_EQ(read_bytes(options.err), "");
    std::string const log = read_bytes(dir / "KRONFIX.LST");
    EXPECT_EQ(log.substr(0, log.rfind("Finished: ")),
              "-----------------------------------------\r\n"
              "Number of records checked:  1.677722E+07 \r\n"
              "Number of records updated:  0 \r\n");
    struct stat after {};
    ASSERT_EQ(stat(wp.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    // Nothing was written: a write would have given the file blocks and a new time.
    EXPECT_EQ(after.st_blocks, before.st_blocks);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A read-only file system stands for a write-protected medium.
TEST(HostileEnvironment, a_read_only_file_system_is_a_write_protected_medium) {
    if (!running_as_root() || !have_program("unshare") || !have_program("mount")) {
        GTEST_SKIP() << "needs root, unshare and mount for a small file system of its own";
    }
    struct Case {
        std::string name;
        std::string log_link; // a writable log outside the medium, or none
        std::string subject;
        std::string reason;
    };
    for (Case const& entry :
         {Case{"log on the medium", "", "KRONFIX.LST", "creating the log: Read-only file system"},
          Case{"log elsewhere", ": > KRONFIX.LST && ln -s ../KRONFIX.LST medium/KRONFIX.LST && ",
               "WP.SYS record 1",
               "writing the record: WP.SYS could only be opened read-only: Read-only file "
               "system"}}) {
        SCOPED_TRACE(entry.name);
        TempDir dir;
        std::string const original = make_record("AB12", 852076800, 857174400);
        write_file(dir / "original", original);
        fs::create_directory(dir / "medium");
        RunOptions options;
        options.wrapper = {"unshare", "-m", "sh", "-c",
                           "mount -t tmpfs kronfix-test medium || exit 99; "
                           "cp original medium/WP.SYS && " +
                               entry.log_link +
                               "mount -o remount,ro medium && cd medium || exit 99; "
                               "\"$0\"; status=$?; cp WP.SYS ../after; exit $status"};

        auto const result = run_kronfix(dir.path, options);
        if (result.status == 99) {
            GTEST_SKIP() << "cannot mount a file system here: " << result.err;
        }

        expect_stopped(result, 70, entry.subject, "Permission denied", entry.reason);
        EXPECT_EQ(read_bytes(dir / "after"), original);
    }
}
