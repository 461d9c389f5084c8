// wp_record.h -- one 194-byte record of WP.SYS and the fields the program uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr std::size_t WP_RECORD_SIZE = 194;
inline constexpr std::size_t IDENT_OFFSET = 0;
inline constexpr std::size_t IDENT_SIZE = 7;
inline constexpr std::size_t FIRST_DATE_OFFSET = 24;
inline constexpr std::size_t SECOND_DATE_OFFSET = 28;

// Read whole, with one read; only `first_date` is ever changed, and only it is written back.
struct WpRecord {
    std::array<char, WP_RECORD_SIZE> bytes{};
};

std::int32_t first_date(WpRecord const& record);
std::int32_t second_date(WpRecord const& record);
void set_first_date(WpRecord& record, std::int32_t stamp);

// The bytes of `ident` before its first NUL at offsets 2 to 6 (NULs at 0 and 1 belong to
// the text). Raises failure 5 when there is none; `record_number` names the record then.
std::string_view ident_text(WpRecord const& record, std::int64_t record_number);
