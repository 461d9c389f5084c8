// failure.h -- the one failure type every operation raises, and its catalogue of texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Names the failing operation in a printed failure message ("at address SSSS:OOOO"):
// the subsystem first, the operation within it second.
struct Location {
    std::uint16_t subsystem = 0;
    std::uint16_t operation = 0;
};

namespace locations {
inline constexpr Location open_wp_file{0x0002, 0x0001};
inline constexpr Location read_wp_record{0x0002, 0x0002};
inline constexpr Location write_wp_record{0x0002, 0x0003};
inline constexpr Location ident_text{0x0002, 0x0004};
inline constexpr Location close_wp_file{0x0002, 0x0005};
inline constexpr Location open_run_log{0x0004, 0x0001};
inline constexpr Location log_write_out{0x0004, 0x0002};
inline constexpr Location close_run_log{0x0004, 0x0003};
inline constexpr Location memory{0x0005, 0x0001};
} // namespace locations

// Numbers 1 to 255 are ordinary failures the trap catches; above 255 they are fatal.
struct RunFailure {
    std::uint16_t number = 0;
    std::string subject; // what it concerns: a file name, perhaps with a record number
    Location location;
};

inline constexpr std::uint16_t ILLEGAL_FUNCTION_CALL = 5;
inline constexpr std::uint16_t OUT_OF_MEMORY = 7;
inline constexpr std::uint16_t FILE_NOT_FOUND = 53;
inline constexpr std::uint16_t DEVICE_IO_ERROR = 57;
inline constexpr std::uint16_t DISK_FULL = 61;
inline constexpr std::uint16_t BAD_RECORD_NUMBER = 63;
inline constexpr std::uint16_t TOO_MANY_FILES = 67;
inline constexpr std::uint16_t DEVICE_UNAVAILABLE = 68;
inline constexpr std::uint16_t PERMISSION_DENIED = 70;
inline constexpr std::uint16_t PATH_FILE_ACCESS_ERROR = 75;
inline constexpr std::uint16_t PATH_NOT_FOUND = 76;

// Exact match on the number; unknown numbers read "Unprintable error".
std::string_view failure_text(std::uint16_t number);
