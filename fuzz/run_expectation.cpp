// run_expectation.cpp -- the expected files and streams of one run, record by record.
#include "run_expectation.h"

#include "record_reference.h"

namespace rr = record_reference;

// Starts from a copy of the input and patches only the first stamp of repaired records, so all
// other bytes must come out as they went in.
Expected expect(std::string const& file) {
    Expected expected;
    expected.wp = file;
    // The division drops an incomplete last record: 400 bytes give 2 records, and the remaining 12
    // bytes stay in `wp` unchanged and uncounted.
    std::size_t const full_records = file.size() / rr::RECORD_SIZE;
    for (std::size_t index = 0; index < full_records; ++index) {
        std::size_t const start = index * rr::RECORD_SIZE;
        std::string_view const record(file.data() + start, rr::RECORD_SIZE);
        std::int32_t const first = rr::load_stamp(record, rr::FIRST_OFFSET);
        std::int32_t const second = rr::load_stamp(record, rr::SECOND_OFFSET);
        if (rr::needs_repair(first, second)) {
            auto const ident = rr::ident_text(record);
            if (!ident) {
                expected.status = NO_IDENT_STATUS;
                expected.failing_record = index + 1;
                // Leaves `checked` at 0, while repairs and detail lines of earlier records remain.
                // The failing record is not in `progress_shown`, which equals `index` here.
                return expected;
            }
            expected.detail_lines += rr::detail_line(*ident, first, second);
            // Cannot wrap: second lies more than 30 days above the smallest stamp.
            rr::store_stamp(expected.wp, start + rr::FIRST_OFFSET, second - rr::RESET_SPAN);
            ++expected.updated;
        }
        ++expected.progress_shown;
    }
    expected.checked = full_records;
    return expected;
}

std::string count_text(std::size_t count) {
    return " " + std::to_string(count) + " ";
}

std::string progress_stream(std::size_t records) {
    std::string stream;
    std::size_t column = 0;
    auto const item = [&](std::string const& text) {
        // An item may fill the line exactly, and one at column 0 is never preceded by a break.
        // Records 1 to 7 take 11 characters each and end at column 77, so the eighth "Record: "
        // starts a new line.
        if (column != 0 && text.size() > 80 - column) {
            stream += "\r\n";
            column = 0;
        }
        stream += text;
        column += text.size();
    };
    for (std::size_t record = 1; record <= records; ++record) {
        item("Record: ");
        item(count_text(record));
    }
    return stream;
}

namespace {

// Reads two characters from `at`, so the caller must have checked the length.
bool digits_in_range(std::string_view text, std::size_t at, int lowest, int highest) {
    if (text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9') {
        return false;
    }
    int const value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return value >= lowest && value <= highest;
}

} // namespace

// The size test comes first because the later indexing and substr calls rely on it. The year is
// checked as two pairs, 19 or 20 and then 00 to 99, which admits 1900 to 2099.
bool is_finished_line(std::string_view line) {
    return line.size() == 38 && line.substr(0, 10) == "Finished: " &&
           digits_in_range(line, 10, 1, 12) && line[12] == '-' &&
           digits_in_range(line, 13, 1, 31) && line[15] == '-' &&
           digits_in_range(line, 16, 19, 20) && digits_in_range(line, 18, 0, 99) &&
           line.substr(20, 8) == "        " && digits_in_range(line, 28, 0, 24) &&
           line[30] == ':' && digits_in_range(line, 31, 0, 59) && line[33] == ':' &&
           digits_in_range(line, 34, 0, 59) && line.substr(36) == "\r\n";
}
