// record_reference.h -- what the repair of one record must give, worked out from the rules
// alone: the stamps, the 30-day decision, the corrected stamp, the ident text and the
// detail line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace record_reference {

inline constexpr std::size_t RECORD_SIZE = 194;
inline constexpr std::size_t IDENT_SIZE = 7;
inline constexpr std::size_t FIRST_OFFSET = 24;
inline constexpr std::size_t SECOND_OFFSET = 28;
inline constexpr std::int32_t RESET_SPAN = 1'728'000; // 20 days
inline constexpr int NO_IDENT_FAILURE = 5;

std::int32_t load_stamp(std::string_view record, std::size_t offset);
void store_stamp(std::string& bytes, std::size_t offset, std::int32_t stamp);

// The span in days as a single-precision quotient, greater than 30.
bool needs_repair(std::int32_t first, std::int32_t second);
// A stamp in days, rounded once to single precision.
float day_value(std::int32_t stamp);
// Whether `days` is the single-precision value nearest to stamp / 86400 (ties to even),
// judged by exact errors rather than by dividing.
bool is_nearest_day_value(std::int32_t stamp, float days);

// The bytes before the first NUL at offsets 2 to 6, or nothing when there is none.
std::optional<std::string_view> ident_text(std::string_view record);

// A number in a numeric field of `positions`: rounded half away from zero on the exact
// value, right-aligned, or "%" and every digit when it does not fit.
std::string numeric_field(float value, int positions);

// The detail line of a repaired record, CR LF included.
std::string detail_line(std::string_view ident, std::int32_t first, std::int32_t second);

} // namespace record_reference
