// fuzz_repair.cpp -- libFuzzer target: each input is WP.SYS for two runs of a sanitized
// kronfix, and the files, console stream, standard error and exit status are checked.
//
// kronfix ends through exit(), so it runs as a child process (child_run.h). What every run
// must leave is worked out on its own (run_expectation.h), never with the program's code.
// Any mismatch aborts, so that libFuzzer keeps the input.
#include "byte_report.h"
#include "child_run.h"
#include "run_expectation.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/wait.h>

namespace {

// The path compiled in is only the default: LLVMFuzzerInitialize may replace it from the
// environment before the first child starts.
char const* subject = KRONFIX_FUZZ_SUBJECT;

// Callers rely on this never returning: they go on to use a pointer or a position that the failed
// check has just ruled out. `run` tells which of the two runs over the same input went wrong.
[[noreturn]] void fail(std::string_view run, std::string_view what, Outcome const& outcome,
                       std::string const& detail = "") {
    // The views need not end in a NUL, so their lengths are passed along with them.
    std::fprintf(stderr, "\n==== kronfix fuzz check failed in the %.*s: %.*s\n%s\n",
                 static_cast<int>(run.size()), run.data(), static_cast<int>(what.size()),
                 what.data(), detail.c_str());
    std::fprintf(stderr, "==== standard error of kronfix:\n%s\n", outcome.err.c_str());
    std::abort();
}

// Consumes the stream from the front, banner first, so that whatever is left must be exactly the
// progress items and one final beep.
void check_console(std::string_view run, Outcome const& outcome, Expected const& expected) {
    std::string_view rest = outcome.out;
    for (std::size_t index = 0; index < std::size(BANNER_LINES); ++index) {
        std::size_t const end = rest.find("\r\n");
        // The second and third banner lines may hold any text but must not be empty; the others
        // must match BANNER_LINES exactly.
        bool const free_text = index == 1 || index == 2;
        if (end == std::string_view::npos ||
            (free_text ? end == 0 : rest.substr(0, end) != BANNER_LINES[index])) {
            fail(run, "the banner is not as it should be", outcome,
                 "standard output: " + escaped(outcome.out));
        }
        // Drops the line and its CR LF: for "abc\r\n", `end` is 3 and five bytes go.
        rest.remove_prefix(end + 2);
    }
    std::string const after_banner = progress_stream(expected.progress_shown) + "\a";
    if (rest != after_banner) {
        fail(run, "the progress items and the beep are not as they should be", outcome,
             first_difference(after_banner, rest));
    }
}

void check_log(std::string_view run, Outcome const& outcome, Expected const& expected) {
    if (!outcome.log_exists) {
        fail(run, "KRONFIX.LST is missing", outcome);
    }
    // A run stopped by a record without ident text writes no separator, counts or closing line, so
    // the whole log is compared and the checks below are skipped.
    if (expected.status == NO_IDENT_STATUS) {
        if (outcome.log != expected.detail_lines) {
            fail(run, "a stopped run's log is not its detail lines alone", outcome,
                 first_difference(expected.detail_lines, outcome.log));
        }
        return;
    }
    std::string const head = expected.detail_lines + std::string(SEPARATOR_LINE) +
                             "Number of records checked: " + count_text(expected.checked) +
                             "\r\nNumber of records updated: " + count_text(expected.updated) +
                             "\r\n";
    // A log shorter than `head` compares unequal here instead of throwing. Past this check the log
    // is at least as long as `head`, which keeps the substr calls below in range.
    if (outcome.log.compare(0, head.size(), head) != 0) {
        fail(run, "the detail lines or the counts of the log are wrong", outcome,
             first_difference(head, outcome.log.substr(0, head.size())));
    }
    if (!is_finished_line(std::string_view(outcome.log).substr(head.size()))) {
        fail(run, "the log does not end with one closing line", outcome,
             "after the counts: " + escaped(outcome.log.substr(head.size())));
    }
}

void check_directory(std::string_view run, Outcome const& outcome) {
    DIR* directory = ::opendir(run_directory().c_str());
    if (directory == nullptr) {
        fail(run, "the run directory is gone", outcome);
    }
    std::string strays;
    // Gathers every stray name before failing, so that one report lists them all.
    while (dirent const* entry = ::readdir(directory)) {
        std::string_view const name = entry->d_name;
        if (name != "." && name != ".." && name != "WP.SYS" && name != "KRONFIX.LST") {
            strays += " " + std::string(name);
        }
    }
    ::closedir(directory);
    if (!strays.empty()) {
        fail(run, "the run left files other than WP.SYS and KRONFIX.LST", outcome, strays);
    }
}

// `absent`: WP.SYS was not there before the run, which creates it and says so.
void check(std::string_view run, Outcome const& outcome, Expected const& expected,
           bool absent = false) {
    int const status = outcome.wait_status;
    // WEXITSTATUS means something only for a child that exited, so death by signal is ruled out
    // first.
    if (WIFSIGNALED(status)) {
        fail(run, "kronfix was killed by a signal", outcome,
             "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
                 ")");
    }
    if (WEXITSTATUS(status) == SANITIZER_STATUS) {
        fail(run, "a sanitizer reported an error in kronfix (its report is below)", outcome);
    }
    if (WEXITSTATUS(status) != expected.status) {
        fail(run, "wrong exit status", outcome,
             "expected " + std::to_string(expected.status) + ", found " +
                 std::to_string(WEXITSTATUS(status)));
    }
    // The whole stream is compared, so a run that neither stops nor creates WP.SYS must print
    // nothing here. The stop message takes precedence over the creation message.
    std::string const expected_err =
        expected.status == NO_IDENT_STATUS
            ? "kronfix: WP.SYS record " + std::to_string(expected.failing_record) +
                  ": Illegal function call (taking the "
                  "identifier: no NUL byte at offsets 2 to 6)\n"
        : absent ? "kronfix: WP.SYS was absent and has been created empty\n"
                 : "";
    if (outcome.err != expected_err) {
        fail(run, "unexpected standard error", outcome,
             first_difference(expected_err, outcome.err));
    }
    // Tested apart from the contents, because a missing file could otherwise pass for an empty
    // one.
    if (!outcome.wp_exists) {
        fail(run, "WP.SYS is missing after the run", outcome);
    }
    if (outcome.wp != expected.wp) {
        fail(run, "WP.SYS is not as it should be", outcome,
             first_difference(expected.wp, outcome.wp));
    }
    check_log(run, outcome, expected);
    check_console(run, outcome, expected);
    check_directory(run, outcome);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A variable that is set but empty counts as unset and leaves the default in place.
    if (char const* chosen = std::getenv("KRONFIX_FUZZ_SUBJECT"); chosen && *chosen) {
        subject = chosen;
    }
    // Must come after the choice above, since it is handed the final path.
    prepare_child_runs(subject);
    return 0;
}

// The input is WP.SYS; an empty input stands for an absent one, which kronfix creates.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string const input(reinterpret_cast<char const*>(data), size);
    start_afresh(input);
    Expected const first_expected = expect(input);
    Outcome const first = run_kronfix();
    check("first run", first, first_expected, input.empty());

    // Over its own output, with the first run's log still in place to be replaced.
    Expected const second_expected = expect(first.wp);
    Outcome const second = run_kronfix();
    check("second run", second, second_expected);
    // Asked separately from `check`, which would accept any count that `expect` also arrived at: a
    // repaired file must need no further repair. A stopped run is exempt, as its log has no
    // counts.
    if (second_expected.status == 0 &&
        second.log.find("Number of records updated:  0 \r\n") == std::string::npos) {
        fail("second run", "the second run does not report 0 updated", second);
    }
    return 0;
}
