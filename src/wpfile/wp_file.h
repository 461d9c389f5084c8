// wp_file.h -- WP.SYS opened, read record by record and rewritten in place, never buffered.
#pragma once

#include "platform/file_io.h"
#include "wpfile/wp_record.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

inline constexpr std::string_view WP_FILE_NAME = "WP.SYS";

// Read-write, else write-only, else read-only; created empty when absent, and then true.
bool open_wp_file();
// For a preview: read-only, never created; false when there is no WP.SYS.
bool open_wp_file_to_read();
// For an undo: read-write or not at all, never created (failure 53 when absent).
void open_wp_file_to_undo();
int wp_file_descriptor();
// One positioned read of record n (1-based). False at the end of the records: the buffer
// then holds what was found, then zero bytes.
inline bool read_wp_record(std::int64_t record_number, WpRecord& record);
// Rewrites the record in place: its first stamp alone, the only bytes a repair changes,
// stored through a mapping so that the file never grows; a record cut short meanwhile is 63.
void write_wp_record(std::int64_t record_number, WpRecord const& record);
// Every rewrite is on the medium: done before the summary claims the repairs.
void sync_wp_file();
void close_wp_file();

// What the record read below needs. It is inline so that each pread returns straight into
// the record loop: a call level more around a system call costs more than the loop's work.
struct WpFileState {
    OpenFile file;
    // The first stamp of the record last read, as it stood in the file: what a store that a
    // cut overtook must put back.
    std::int64_t record_read_last = 0;
    std::array<char, 4> first_date_as_read{};
};
extern WpFileState wp_file_state;

inline constexpr std::int64_t LAST_WP_RECORD =
    std::numeric_limits<off_t>::max() / static_cast<off_t>(WP_RECORD_SIZE);
[[noreturn]] void fail_wp_record_number(std::int64_t record_number, Location location);
// A read that was not whole at its first call: its rest, or its failure.
bool finish_wp_record_read(std::int64_t record_number, WpRecord& record, off_t offset,
                           ssize_t first_count);

inline bool read_wp_record(std::int64_t record_number, WpRecord& record) {
    if (record_number < 1 || record_number > LAST_WP_RECORD) [[unlikely]] {
        fail_wp_record_number(record_number, locations::read_wp_record);
    }
    auto const offset = static_cast<off_t>(record_number - 1) * static_cast<off_t>(WP_RECORD_SIZE);
    ssize_t const count =
        ::pread(wp_file_state.file.descriptor, record.bytes.data(), WP_RECORD_SIZE, offset);
    if (count != static_cast<ssize_t>(WP_RECORD_SIZE)) [[unlikely]] {
        return finish_wp_record_read(record_number, record, offset, count);
    }
    wp_file_state.record_read_last = record_number;
    std::memcpy(wp_file_state.first_date_as_read.data(), record.bytes.data() + FIRST_DATE_OFFSET,
                wp_file_state.first_date_as_read.size());
    return true;
}
