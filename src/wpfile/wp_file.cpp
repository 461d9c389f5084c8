// wp_file.cpp -- opening WP.SYS and moving whole records in and out of it.
#include "wpfile/wp_file.h"

#include "platform/ending.h"
#include "platform/errno_failures.h"
#include "platform/failure.h"
#include "platform/files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <unistd.h>

namespace {

OpenFile wp_file;
// Set when read-write access was refused because the medium is read-only: a rewrite on
// the fallback descriptor then fails as on a write-protected medium.
bool medium_read_only = false;

// The first stamp of the record last read, as it stands in the file: a short write that ends
// inside the stamp would leave it half old, half new.
std::int64_t record_read_last = 0;
std::array<char, 4> first_date_as_read{};

std::string record_subject(std::int64_t record_number) {
    return std::string(WP_FILE_NAME) + " record " + std::to_string(record_number);
}

// 64-bit offsets: a file of any length is read to its end.
off_t record_offset(std::int64_t record_number, Location location) {
    constexpr std::int64_t LAST_RECORD =
        std::numeric_limits<off_t>::max() / static_cast<off_t>(WP_RECORD_SIZE);
    if (record_number < 1 || record_number > LAST_RECORD) {
        throw RunFailure{BAD_RECORD_NUMBER, record_subject(record_number), location};
    }
    return static_cast<off_t>(record_number - 1) * static_cast<off_t>(WP_RECORD_SIZE);
}

[[noreturn]] void fail_open(OpenStep step, int error) {
    throw RunFailure{wp_open_failure(step, error), std::string(WP_FILE_NAME),
                     locations::open_wp_file};
}

} // namespace

void open_wp_file() {
    int descriptor = open_existing_file(WP_FILE_NAME, Access::read_write);
    if (descriptor == -ENOENT) {
        descriptor = create_new_file(WP_FILE_NAME, Access::read_write);
        if (descriptor < 0) {
            fail_open(OpenStep::create, -descriptor);
        }
    }
    medium_read_only = descriptor == -EROFS;
    for (Access const fallback : {Access::write_only, Access::read_only}) {
        if (descriptor >= 0 || !is_access_refusal(-descriptor)) {
            break;
        }
        descriptor = open_existing_file(WP_FILE_NAME, fallback);
    }
    if (descriptor < 0) {
        fail_open(OpenStep::open_existing, -descriptor);
    }
    if (FileUse const use = file_use(descriptor); use.any()) {
        // Standard output or error writing to WP.SYS would write into the records.
        refuse_file_in_use(descriptor, use, WP_FILE_NAME, locations::open_wp_file);
    }
    wp_file = OpenFile{};
    wp_file.descriptor = descriptor;
    wp_file.name = WP_FILE_NAME;
    wp_file.close_location = locations::close_wp_file;
    enter_open_file(wp_file);
}

bool read_wp_record(std::int64_t record_number, WpRecord& record) {
    off_t const offset = record_offset(record_number, locations::read_wp_record);
    ssize_t const count = read_at(wp_file.descriptor, record.bytes.data(), WP_RECORD_SIZE, offset);
    if (count < 0) {
        throw RunFailure{transfer_failure(static_cast<int>(-count)), record_subject(record_number),
                         locations::read_wp_record};
    }
    auto const found = static_cast<std::size_t>(count);
    std::fill(record.bytes.begin() + static_cast<std::ptrdiff_t>(found), record.bytes.end(), '\0');
    record_read_last = record_number;
    std::copy_n(record.bytes.begin() + FIRST_DATE_OFFSET, first_date_as_read.size(),
                first_date_as_read.begin());
    return found == WP_RECORD_SIZE;
}

void write_wp_record(std::int64_t record_number, WpRecord const& record) {
    off_t const offset = record_offset(record_number, locations::write_wp_record);
    ssize_t const count = write_at(wp_file.descriptor, record.bytes.data(), WP_RECORD_SIZE, offset);
    if (count == static_cast<ssize_t>(WP_RECORD_SIZE)) {
        return;
    }
    int error = count < 0 ? static_cast<int>(-count) : ENOSPC;
    if (error == EBADF && medium_read_only) {
        error = EROFS;
    }
    auto const stored = static_cast<std::size_t>(std::max<ssize_t>(count, 0));
    if (record_number == record_read_last && stored > FIRST_DATE_OFFSET &&
        stored < FIRST_DATE_OFFSET + first_date_as_read.size()) {
        // What was stored of the stamp lies below the point where writing stopped, so putting
        // the old bytes back can succeed; the record is then as it was.
        write_at(wp_file.descriptor, first_date_as_read.data(), stored - FIRST_DATE_OFFSET,
                 offset + static_cast<off_t>(FIRST_DATE_OFFSET));
    }
    if (is_disk_full(error)) {
        release_file(wp_file);
    }
    throw RunFailure{transfer_failure(error), record_subject(record_number),
                     locations::write_wp_record};
}

void close_wp_file() {
    close_file(wp_file);
}
