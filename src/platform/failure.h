// failure.h -- the one failure type every operation raises, and its catalogue of texts.
#pragma once

#include "platform/fixed_text.h"

#include <array>
#include <cstdint>
#include <string_view>

// Names the failing operation in a printed failure message ("at address SSSS:OOOO"):
// the subsystem first, the operation within it second. Subsystems: 0002 WP.SYS, 0004 the run
// log KRONFIX.LST, 0005 memory, 0006 the undo file and the undo's lock (wpfile/undo_file.h).
// kronfix(1) lists every address.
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
inline constexpr Location sync_wp_file{0x0002, 0x0006};
inline constexpr Location open_run_log{0x0004, 0x0001};
inline constexpr Location log_write_out{0x0004, 0x0002};
inline constexpr Location close_run_log{0x0004, 0x0003};
inline constexpr Location lock_run_log{0x0004, 0x0004};
inline constexpr Location memory{0x0005, 0x0001};
} // namespace locations

// A short text held in place: a failure is raised and told without allocating, since
// memory may be what ran out. Longer texts are cut.
struct FailureText {
    std::array<char, 48> bytes{};
    std::uint8_t size = 0;

    FailureText() = default;
    FailureText(std::string_view text); // NOLINT: converting on purpose
    // "WP.SYS record 12"
    static FailureText record(std::string_view file, std::int64_t record_number);
    // A path of the user's: its end is what tells one file from another, so a long one keeps
    // its end and `suffix` (" line 12").
    static FailureText path(std::string_view path, std::string_view suffix = {});
    std::string_view view() const { return {bytes.data(), size}; }
    bool operator==(std::string_view text) const { return view() == text; }
};

// Numbers 1 to 255 are ordinary failures the trap catches; above 255 they are fatal.
// The last three fields give the reason shown in parentheses after the catalogue text:
// "(writing the record: WP.SYS could only be opened read-only: Permission denied)".
struct RunFailure {
    std::uint16_t number = 0;
    FailureText subject; // what it concerns: a file name, perhaps with a record number
    Location location;
    std::string_view doing; // what the program was doing; static text
    std::string_view rule;  // the program's own refusal, or a note before the system's reason
    int error = 0;          // the system's errno behind it, 0 for none
};

inline constexpr std::uint16_t ILLEGAL_FUNCTION_CALL = 5;
inline constexpr std::uint16_t OUT_OF_MEMORY = 7;
inline constexpr std::uint16_t BAD_FILE_NAME_OR_NUMBER = 52;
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

// "WHAT: catalogue text (doing: rule: system reason)", allocating nothing.
using FailureLine = FixedText<400>;
FailureLine describe_failure(RunFailure const& failure);
