// fuzz_record.cpp -- libFuzzer target, in process: the bytes of each record through the
// program's decision, its repair and its detail line, into the bytes of the run log.
//
// The input is a WP.SYS of whole records (a partial one at the end is ignored). Each record
// goes the way the run takes it: stamps, the 30-day decision, the day values, the ident
// text, the detail line and the corrected stamp; a record that needs repair but has no
// ident text ends the input, as it ends a run. Every step is compared with
// record_reference.h, and the log's bytes, read back from KRONFIX.LST after it is closed,
// with the expected detail lines.
#include "byte_report.h"
#include "fuzz_input.h"
#include "record_reference.h"

#include "output/run_log.h"
#include "output/run_report.h"
#include "platform/failure.h"
#include "run/repair_run.h"
#include "wpfile/wp_record.h"

#include <cstring>
#include <optional>
#include <string>

namespace rr = record_reference;

namespace {

std::string stamps_of(std::int32_t first, std::int32_t second) {
    return "first stamp " + std::to_string(first) + ", second stamp " + std::to_string(second);
}

// The program's ident text, or nothing when it raised failure 5.
std::optional<std::string_view> program_ident(WpRecord const& record, std::size_t number) {
    try {
        return ident_text(record, static_cast<std::int64_t>(number));
    } catch (RunFailure const& failure) {
        if (failure.number != rr::NO_IDENT_FAILURE) {
            finding("ident_text raised the wrong failure",
                    "failure " + std::to_string(failure.number) + ", expected 5");
        }
        return std::nullopt;
    }
}

// Checks one record; false when it ends the run.
bool check_record(std::string_view bytes, std::size_t number, std::string& expected_log) {
    WpRecord record;
    std::memcpy(record.bytes.data(), bytes.data(), rr::RECORD_SIZE);
    std::string const where = "record " + std::to_string(number) + " " + escaped(bytes, 32);

    std::int32_t const first = first_date(record);
    std::int32_t const second = second_date(record);
    if (first != rr::load_stamp(bytes, rr::FIRST_OFFSET) ||
        second != rr::load_stamp(bytes, rr::SECOND_OFFSET)) {
        finding("a stamp is not read as stored", where + ": " + stamps_of(first, second));
    }
    bool const repair = needs_repair(first, second);
    if (repair != rr::needs_repair(first, second)) {
        finding(repair ? "repaired without a span of more than 30 days"
                       : "not repaired although the span exceeds 30 days",
                stamps_of(first, second));
    }
    for (std::int32_t const stamp : {first, second}) {
        if (!rr::is_nearest_day_value(stamp, day_value(stamp))) {
            finding("a day value is not the nearest single-precision value",
                    "stamp " + std::to_string(stamp) + ": " +
                        std::to_string(static_cast<double>(day_value(stamp))));
        }
    }

    auto const ident = program_ident(record, number);
    auto const expected_ident = rr::ident_text(bytes);
    if (ident.has_value() != expected_ident.has_value() || (ident && *ident != *expected_ident)) {
        finding("wrong ident text", where + ": found " + (ident ? escaped(*ident) : "none") +
                                        ", expected " +
                                        (expected_ident ? escaped(*expected_ident) : "none"));
    }

    // Storing a stamp changes its four bytes alone, whatever the stamp.
    WpRecord stored = record;
    auto const any_stamp = static_cast<std::int32_t>(static_cast<std::uint32_t>(first) ^
                                                     static_cast<std::uint32_t>(second) * 3U);
    set_first_date(stored, any_stamp);
    std::string expected_bytes(bytes);
    rr::store_stamp(expected_bytes, rr::FIRST_OFFSET, any_stamp);
    expect_equal("set_first_date", expected_bytes,
                 std::string_view(stored.bytes.data(), rr::RECORD_SIZE));

    if (!repair) {
        return true;
    }
    if (!ident) {
        return false;
    }
    write_detail_line(*ident, first, second, day_value(second) - day_value(first));
    expected_log += rr::detail_line(*expected_ident, first, second);

    set_first_date(record, corrected_first_date(second));
    expected_bytes = bytes;
    rr::store_stamp(expected_bytes, rr::FIRST_OFFSET,
                    static_cast<std::int32_t>(std::int64_t{second} - rr::RESET_SPAN));
    expect_equal("the repaired record (" + stamps_of(first, second) + ")", expected_bytes,
                 std::string_view(record.bytes.data(), rr::RECORD_SIZE));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    enter_scratch_directory();
    std::string_view const file(reinterpret_cast<char const*>(data), size);
    open_run_log();
    begin_run_log();
    std::string expected_log;
    for (std::size_t start = 0; start + rr::RECORD_SIZE <= file.size(); start += rr::RECORD_SIZE) {
        if (!check_record(file.substr(start, rr::RECORD_SIZE), start / rr::RECORD_SIZE + 1,
                          expected_log)) {
            break;
        }
    }
    close_run_log();
    expect_equal("the run log's bytes", expected_log, read_run_log());
    leave_scratch_directory();
    return 0;
}
