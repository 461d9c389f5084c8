// repair_run.h -- the one pass over WP.SYS.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr std::int32_t SECONDS_PER_DAY = 86400;
inline constexpr std::int32_t SPAN_LIMIT_DAYS = 30;
inline constexpr std::int32_t RESET_SPAN_SECONDS = 20 * SECONDS_PER_DAY;

// Whether a record with these stamps is repaired: its second stamp lies more than 30 days
// after its first. Exact for every pair of 32-bit stamps.
bool needs_repair(std::int32_t first_date, std::int32_t second_date);
// The first stamp a repair gives: 20 days before the second.
std::int32_t corrected_first_date(std::int32_t second_date);
// A stamp in days, rounded once to single precision.
float day_value(std::int32_t stamp);

// One note on standard error that WP.SYS was not there (`what` says what became of it), naming
// any file of that name in another letter case: the run may be in the wrong directory.
void tell_absent_wp_file(std::string_view what);

// Arms the trap, shows the banner, repairs every record and ends the program.
[[noreturn]] void run_repair();
