// undo_lines.h -- the lines of an undo file: a header naming the WP.SYS it belongs to, then
// one line per repair.
#pragma once

#include "platform/user_files.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// "KRONFIX-UNDO 1 device=2049 inode=131 birth=1798131101.607180774 size=1940
// time=2026-12-22T10:00:00Z path=/d/WP.SYS" on one line; "birth=-" where the file system
// keeps no birth time. Headers written before the birth time was kept have no such field.
inline constexpr std::string_view UNDO_HEADER_START = "KRONFIX-UNDO 1 ";

struct UndoHeader {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool birth_recorded = true; // false for a header without the field
    BirthTime birth;
    std::uint64_t size = 0;
    std::string_view time; // views into the parsed line
    std::string_view path; // bytes below 32, 127 and '\' written as \xHH
};

// "12 946684800 947635200 949363200 1f0e6a3c": the record number, the old first stamp, the
// new first stamp and the second stamp, then a check of the four.
struct UndoEntry {
    std::int64_t record = 0;
    std::int32_t old_first = 0;
    std::int32_t new_first = 0;
    std::int32_t second = 0;
};

// Room enough for any entry line, its line end included.
inline constexpr std::size_t UNDO_ENTRY_MAX = 80;

// "1798131101.607180774", or "-" when not known.
std::string_view birth_text(BirthTime const& birth, std::array<char, 32>& text);

// The line with its line end, into `out`; its length, 0 when it does not fit. `path` is
// written escaped.
std::size_t format_undo_header(UndoHeader const& header, char* out, std::size_t capacity);
std::size_t format_undo_entry(UndoEntry const& entry, char* out, std::size_t capacity);

// `line` without its line end. Empty when it parses, else why not (a static text).
std::string_view parse_undo_header(std::string_view line, UndoHeader& header);
std::string_view parse_undo_entry(std::string_view line, UndoEntry& entry);
