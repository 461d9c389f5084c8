// repair_expect.cpp -- expected log lines and console items, from the C library alone.
#include "support/repair_expect.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <regex>

namespace {

// Builds the log lines and console text a correct run should give, and checks a finished run
// against them. Detail lines and the fixed start of the summary are compared exactly, while the
// finishing time is only matched by its shape. Other helpers adjust RunOptions for an unprivileged
// or traced run, and expect_stopped checks the status, error line and console of a run that gave
// up.
std::string utc_date(std::int32_t stamp) {
    time_t const seconds = stamp;
    tm calendar{};
    gmtime_r(&seconds, &calendar);
    // A 32-bit stamp stays within the years 1901 to 2038, so the text is 10 characters and a NUL.
    // A stamp of -1 gives 1969-12-31.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &calendar);
    return text;
}

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

} // namespace

// The day difference is taken as given, not worked out from the dates. It is right-aligned in
// three places: 5 becomes two spaces and "5", -30 fills the field. An ident longer than 6
// characters is not cut.
std::string detail_line(std::string const& ident, std::int32_t first_date, std::int32_t second_date,
                        int day_difference) {
    char days[8];
    std::snprintf(days, sizeof days, "%3d", day_difference);
    return padded(ident, 6) + "  " + utc_date(first_date) + "  " + utc_date(second_date) + "  " +
           days + " \r\n";
}

std::string summary_start(long checked, long updated) {
    return std::string(41, '-') + "\r\nNumber of records checked:  " + std::to_string(checked) +
           " \r\nNumber of records updated:  " + std::to_string(updated) + " \r\nFinished: ";
}

bool is_completed_log(std::string const& log, std::string const& detail_lines, long checked,
                      long updated) {
    std::string const start = detail_lines + summary_start(checked, updated);
    static std::regex const clock("[0-9]{2}-[0-9]{2}-[0-9]{4} {8}[0-9]{2}:[0-9]{2}:[0-9]{2}\r\n");
    // regex_match must cover the whole remainder, so anything after the clock line's CR LF makes
    // the log fail.
    return log.size() > start.size() && log.compare(0, start.size(), start) == 0 &&
           std::regex_match(log.substr(start.size()), clock);
}

std::string progress_items(std::string const& out) {
    std::size_t const first = out.find("Record: ");
    if (first == std::string::npos) {
        return {};
    }
    std::string items;
    for (std::size_t index = first; index < out.size(); ++index) {
        // Line breaks are dropped wherever they fall, so the items compare equal to
        // expected_progress however the console wrapped them. A lone CR or LF is kept.
        if (out.compare(index, 2, "\r\n") == 0) {
            ++index;
        } else {
            items += out[index];
        }
    }
    return items;
}

std::string expected_progress(long last_record) {
    std::string items;
    for (long record = 1; record <= last_record; ++record) {
        items += "Record:  " + std::to_string(record) + " ";
    }
    return items;
}

std::size_t count_bytes(std::string const& text, char byte) {
    std::size_t count = 0;
    for (char const found : text) {
        count += found == byte ? 1 : 0;
    }
    return count;
}

// Root bypasses file permission checks; any other user is already subject to them and keeps its
// own identity.
RunOptions as_unprivileged(RunOptions options) {
    if (running_as_root()) {
        options.user = UNPRIVILEGED_USER;
    }
    return options;
}

bool strace_usable() {
    // strace may be installed yet not allowed to trace, so it is tried on a trivial command.
    return have_program("strace") && std::system("strace -f -o /dev/null true 2>/dev/null") == 0;
}

RunOptions under_strace(std::vector<std::string> const& strace_options, RunOptions options) {
    // Any wrapper already in the options is replaced, while their environment entries are kept.
    options.wrapper = {"strace", "-f"};
    options.wrapper.insert(options.wrapper.end(), strace_options.begin(), strace_options.end());
    options.extra_env.push_back(NO_LEAK_CHECK);
    return options;
}

std::string stopped_line_reason(std::string const& err, std::string const& subject,
                                std::string const& text) {
    std::string const start = "kronfix: " + subject + ": " + text + " (";
    // The size check keeps the prefix and the closing ")\n" from overlapping, so the length taken
    // below cannot underflow. Exactly one newline means nothing else was printed to standard
    // error.
    if (err.rfind(start, 0) != 0 || err.size() < start.size() + 2 ||
        err.substr(err.size() - 2) != ")\n" || count_bytes(err, '\n') != 1) {
        ADD_FAILURE() << "not the stopped line for " << subject << ": " << text << ": " << err;
        return {};
    }
    return err.substr(start.size(), err.size() - start.size() - 2);
}

void expect_stopped(RunResult const& result, int number, std::string const& subject,
                    std::string const& text, std::string const& reason) {
    EXPECT_EQ(result.status, number);
    std::string const found = stopped_line_reason(result.err, subject, text);
    // An empty reason leaves the wording open; the form of the line has still been checked.
    if (!reason.empty()) {
        EXPECT_EQ(found, reason);
    }
    // This one must return on failure, since back() on an empty string is undefined.
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\a');
    EXPECT_EQ(count_bytes(result.out, '\a'), 1u);
    EXPECT_EQ(result.out.find(text), std::string::npos);
}
