// wp_file.h -- WP.SYS opened, read record by record and rewritten in place, never buffered.
#pragma once

#include "wpfile/wp_record.h"

#include <cstdint>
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
bool read_wp_record(std::int64_t record_number, WpRecord& record);
// Rewrites the record in place: its first stamp alone, the only bytes a repair changes,
// stored through a mapping so that the file never grows; a record cut short meanwhile is 63.
void write_wp_record(std::int64_t record_number, WpRecord const& record);
// Every rewrite is on the medium: done before the summary claims the repairs.
void sync_wp_file();
void close_wp_file();
