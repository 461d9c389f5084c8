// wp_file.cpp -- opening WP.SYS and moving records in and out of it.
#include "wpfile/wp_file.h"

#include "platform/ending.h"
#include "platform/errno_failures.h"
#include "platform/failure.h"
#include "platform/file_io.h"
#include "platform/file_open.h"
#include "platform/mapped_store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <unistd.h>

WpFileState wp_file_state;

namespace {

OpenFile& wp_file = wp_file_state.file;

// When read-write access was refused and a lesser access taken, why: a rewrite on the
// fallback descriptor fails for that reason, which the user is told.
int fallback_error = 0;
std::string_view fallback_note;

// 64-bit offsets: a file of any length is read to its end.
off_t record_offset(std::int64_t record_number, Location location) {
    if (record_number < 1 || record_number > LAST_WP_RECORD) [[unlikely]] {
        fail_wp_record_number(record_number, location);
    }
    return static_cast<off_t>(record_number - 1) * static_cast<off_t>(WP_RECORD_SIZE);
}

[[noreturn]] void fail_open(OpenStep step, OpenResult const& result) {
    throw open_failure(result, wp_open_failure(step, result.error), WP_FILE_NAME,
                       locations::open_wp_file,
                       step == OpenStep::create ? "creating the file" : "opening the file");
}

// A read or write of a record failed. On a descriptor of lesser access (EBADF) the reason is
// why read-write access was refused.
RunFailure transfer_failure_of(std::int64_t record_number, int error, Location location,
                               std::string_view doing) {
    bool const lesser_access = error == EBADF && fallback_error != 0;
    int const reason = lesser_access ? fallback_error : error;
    return RunFailure{transfer_failure(reason),
                      FailureText::record(WP_FILE_NAME, record_number),
                      location,
                      doing,
                      lesser_access ? fallback_note : std::string_view{},
                      reason};
}

constexpr std::string_view CUT_SHORT = "the owner of WP.SYS cut the file short";
constexpr std::string_view NO_ROOM_FOR_PAGE = "the system had no room for the page of the stamp";
constexpr std::string_view CANNOT_MAP = "the file system cannot map WP.SYS for writing";
constexpr std::string_view REPLACED = "WP.SYS was replaced or removed during the run";

// The record must still be whole in the file: the owner may have cut it while we rewrote it,
// and a stamp written past the new end is no repair.
// The file's length now; the record's failure when it cannot be had.
off_t file_end(std::int64_t record_number, Location location) {
    off_t size = 0;
    if (int const error = file_size(wp_file.descriptor, size); error != 0) {
        throw RunFailure{transfer_failure(error),
                         FailureText::record(WP_FILE_NAME, record_number),
                         location,
                         "checking the record is still whole",
                         {},
                         error};
    }
    return size;
}

[[noreturn]] void fail_cut_short(std::int64_t record_number, Location location) {
    throw RunFailure{BAD_RECORD_NUMBER, FailureText::record(WP_FILE_NAME, record_number),
                     location,          "writing the record",
                     CUT_SHORT,         0};
}

void check_record_whole(std::int64_t record_number, off_t record_end, Location location) {
    if (file_end(record_number, location) < record_end) {
        fail_cut_short(record_number, location);
    }
}

std::string_view note_for(Access access) {
    return access == Access::write_only ? "WP.SYS could only be opened write-only"
                                        : "WP.SYS could only be opened read-only";
}

void adopt_wp_file(OpenResult const& opened) {
    FileUse const use = file_use(opened.descriptor);
    if (use.error != 0) {
        ::close(opened.descriptor);
        throw RunFailure{transfer_failure(use.error),
                         FailureText(WP_FILE_NAME),
                         locations::open_wp_file,
                         "checking who else writes the file",
                         {},
                         use.error};
    }
    if (use.any()) {
        // Standard output or error writing to WP.SYS would write into the records.
        refuse_file_in_use(opened.descriptor, use, WP_FILE_NAME, locations::open_wp_file,
                           use.by_standard_output ? "WP.SYS is standard output"
                                                  : "WP.SYS is standard error");
    }
    wp_file = OpenFile{};
    wp_file.descriptor = opened.descriptor;
    wp_file.name = WP_FILE_NAME;
    wp_file.close_location = locations::close_wp_file;
    enter_open_file(wp_file);
}

} // namespace

bool open_wp_file() {
    OpenResult opened = open_existing_file(WP_FILE_NAME, Access::read_write);
    bool const created = !opened.ok() && opened.number == 0 && opened.error == ENOENT;
    if (created) {
        opened = create_new_file(WP_FILE_NAME, Access::read_write);
        if (!opened.ok()) {
            fail_open(OpenStep::create, opened);
        }
    }
    fallback_error = 0;
    fallback_note = {};
    int const refusal = opened.error;
    for (Access const fallback : {Access::write_only, Access::read_only}) {
        if (opened.ok() || opened.number != 0 || !is_access_refusal(opened.error)) {
            break;
        }
        opened = open_existing_file(WP_FILE_NAME, fallback);
        if (opened.ok()) {
            fallback_error = refusal;
            fallback_note = note_for(fallback);
        }
    }
    if (!opened.ok()) {
        fail_open(OpenStep::open_existing, opened);
    }
    adopt_wp_file(opened);
    return created;
}

bool open_wp_file_to_read() {
    fallback_error = 0;
    fallback_note = {};
    OpenResult const opened = open_existing_file(WP_FILE_NAME, Access::read_only);
    if (!opened.ok() && opened.number == 0 && opened.error == ENOENT) {
        return false;
    }
    if (!opened.ok()) {
        fail_open(OpenStep::open_existing, opened);
    }
    adopt_wp_file(opened);
    return true;
}

void open_wp_file_to_undo() {
    fallback_error = 0;
    fallback_note = {};
    OpenResult opened = open_existing_file(WP_FILE_NAME, Access::read_write);
    if (!opened.ok() && opened.number == 0 && opened.error == ENOENT) {
        // Nothing to give back to: the file an undo file names is gone.
        opened.number = FILE_NOT_FOUND;
    }
    if (!opened.ok()) {
        fail_open(OpenStep::open_existing, opened);
    }
    adopt_wp_file(opened);
}

int wp_file_descriptor() {
    return wp_file.descriptor;
}

[[noreturn, gnu::cold, gnu::noinline]] void fail_wp_record_number(std::int64_t record_number,
                                                                  Location location) {
    throw RunFailure{BAD_RECORD_NUMBER,
                     FailureText::record(WP_FILE_NAME, record_number),
                     location,
                     "finding the record",
                     {},
                     0};
}

// Out of line, and cold: the record loop stays small without it.
[[gnu::cold, gnu::noinline]] bool finish_wp_record_read(std::int64_t record_number,
                                                        WpRecord& record, off_t offset,
                                                        ssize_t first_count) {
    ssize_t const count = finish_read_at(wp_file.descriptor, record.bytes.data(), WP_RECORD_SIZE,
                                         offset, first_count);
    if (count < 0) {
        throw transfer_failure_of(record_number, static_cast<int>(-count),
                                  locations::read_wp_record, "reading the record");
    }
    auto const found = static_cast<std::size_t>(count);
    std::fill(record.bytes.begin() + static_cast<std::ptrdiff_t>(found), record.bytes.end(), '\0');
    wp_file_state.record_read_last = record_number;
    std::copy_n(record.bytes.begin() + FIRST_DATE_OFFSET, wp_file_state.first_date_as_read.size(),
                wp_file_state.first_date_as_read.begin());
    return found == WP_RECORD_SIZE;
}

void write_wp_record(std::int64_t record_number, WpRecord const& record) {
    // Only the stamp that changed: the owning system may have written other bytes of the
    // record since it was read, and those must stay as it wrote them.
    off_t const record_start = record_offset(record_number, locations::write_wp_record);
    off_t const record_end = record_start + static_cast<off_t>(WP_RECORD_SIZE);
    off_t const offset = record_start + static_cast<off_t>(FIRST_DATE_OFFSET);
    constexpr std::size_t STAMP_SIZE = 4;
    // Through a mapping, not a positioned write: should the owner cut the file at any moment,
    // the stamp still never lands past its new end and never makes the file longer.
    MappedStore const store = store_through_mapping(
        wp_file.descriptor, offset, record.bytes.data() + FIRST_DATE_OFFSET, STAMP_SIZE);
    switch (store.result) {
    case MappedStoreResult::stored: {
        off_t const end = file_end(record_number, locations::write_wp_record);
        if (end < record_end) {
            // Cut during the store: what of the stamp is still inside the file goes back as
            // it was, and what lies past the end back to the zeros the cut left there.
            if (wp_file_state.record_read_last == record_number) {
                put_back_after_cut(wp_file.descriptor, offset,
                                   wp_file_state.first_date_as_read.data(), STAMP_SIZE, end);
            }
            fail_cut_short(record_number, locations::write_wp_record);
        }
        return;
    }
    case MappedStoreResult::fault: {
        // The owner cut the file, the page could not be read in, or the system found no room
        // for it.
        check_record_whole(record_number, record_end, locations::write_wp_record);
        std::array<char, STAMP_SIZE> stamp{};
        ssize_t const read = read_at(wp_file.descriptor, stamp.data(), STAMP_SIZE, offset);
        release_mapping();
        if (read < 0) {
            throw transfer_failure_of(record_number, static_cast<int>(-read),
                                      locations::write_wp_record, "writing the record");
        }
        release_file(wp_file);
        throw RunFailure{DISK_FULL,
                         FailureText::record(WP_FILE_NAME, record_number),
                         locations::write_wp_record,
                         "writing the record",
                         NO_ROOM_FOR_PAGE,
                         0};
    }
    case MappedStoreResult::map_failed:
        break;
    }
    // A descriptor of lesser access cannot be mapped for writing.
    int const error = store.error == EACCES && fallback_error != 0 ? EBADF : store.error;
    RunFailure failure =
        transfer_failure_of(record_number, error, locations::write_wp_record, "writing the record");
    if (error == ENODEV) {
        failure.number = PATH_FILE_ACCESS_ERROR;
        failure.rule = CANNOT_MAP;
        failure.error = 0;
    }
    throw failure;
}

void sync_wp_file() {
    if (int const error = sync_data(wp_file.descriptor); error != 0) {
        throw RunFailure{transfer_failure(error),
                         FailureText(WP_FILE_NAME),
                         locations::sync_wp_file,
                         "making the repairs durable",
                         {},
                         error};
    }
    // Repairs made to a file that has since been renamed over or removed are not in WP.SYS.
    if (auto const failure = name_lost_failure(
            wp_file.descriptor, WP_FILE_NAME, PATH_FILE_ACCESS_ERROR, locations::sync_wp_file,
            "checking WP.SYS is still the file repaired", REPLACED)) {
        throw *failure;
    }
}

void close_wp_file() {
    release_mapping();
    close_file(wp_file);
}
