// record_reference.cpp -- the repair rules for one record, written from their statement.
#include "record_reference.h"

#include "support/civil_date_reference.h"
#include "support/number_text_reference.h"

#include <bit>
#include <cmath>

namespace record_reference {

// Builds the value from the highest byte down, so the byte at `offset` ends up lowest: 80 51 01 00
// loads as 86400. Four bytes must exist from `offset` on; neither this nor store_stamp checks the
// range.
std::int32_t load_stamp(std::string_view record, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t index = 4; index-- > 0;) {
        // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and fill the
        // higher bytes with ones.
        value = value << 8 | static_cast<unsigned char>(record[offset + index]);
    }
    return static_cast<std::int32_t>(value);
}

void store_stamp(std::string& bytes, std::size_t offset, std::int32_t stamp) {
    auto value = static_cast<std::uint32_t>(stamp);
    for (std::size_t index = 0; index < 4; ++index) {
        bytes[offset + index] = static_cast<char>(value & 0xFFu);
        value >>= 8;
    }
}

bool needs_repair(std::int32_t first, std::int32_t second) {
    // Widened before subtracting, because stamps of opposite sign can lie further apart than 32
    // bits hold. A span of 2,592,000 seconds gives exactly 30 and no repair; 2,592,001 gives about
    // 30.00001, which a float still tells from 30.
    double const span = static_cast<double>(std::int64_t{second} - std::int64_t{first});
    return static_cast<float>(span / 86400.0) > 30.0F;
}

float day_value(std::int32_t stamp) {
    return static_cast<float>(static_cast<double>(stamp) / 86400.0);
}

bool is_nearest_day_value(std::int32_t stamp, float days) {
    // days x 86400 needs at most 24 + 17 bits: exact in double, and so is each error.
    auto const error = [stamp](float candidate) {
        return std::fabs(static_cast<double>(stamp) - static_cast<double>(candidate) * 86400.0);
    };
    double const own = error(days);
    // The error grows steadily away from the nearest value, so comparing with the two adjacent
    // floats is enough.
    for (float const neighbour : {std::nextafter(days, -1e30F), std::nextafter(days, 1e30F)}) {
        double const other = error(neighbour);
        if (other < own) {
            return false;
        }
        if (other == own && std::bit_cast<std::uint32_t>(days) % 2 != 0) {
            return false;
        }
    }
    return true;
}

std::optional<std::string_view> ident_text(std::string_view record) {
    // The search starts at 2, so a NUL in the first two bytes stays in the text, which is 2 to 6
    // bytes long.
    std::size_t const end = record.substr(0, IDENT_SIZE).find('\0', 2);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return record.substr(0, end);
}

std::string numeric_field(float value, int positions) {
    float const magnitude = std::fabs(value);
    std::string digits;
    if (magnitude < 8388608.0F) { // below 2^23 a float may hold a fraction
        float const whole = std::floor(magnitude);
        // Comparing the fraction avoids adding 0.5, which would carry 0.49999997F up to 1.
        bool const up = magnitude - whole >= 0.5F; // both differences are exact
        digits = std::to_string(static_cast<std::uint64_t>(whole) + (up ? 1 : 0));
    } else {
        digits = number_reference::whole_number_digits(magnitude);
    }
    bool const negative = value < 0.0F && digits != "0";
    std::string const number = (negative ? "-" : "") + digits;
    auto const width = static_cast<int>(number.size());
    if (width > positions) {
        return "%" + number;
    }
    return std::string(static_cast<std::size_t>(positions - width), ' ') + number;
}

std::string detail_line(std::string_view ident, std::int32_t first, std::int32_t second) {
    std::string line(ident.substr(0, 6));
    line.append(6 - line.size(), ' ');
    // Each day value is rounded before the subtraction, so the count need not match the span in
    // needs_repair: near day 10,000 a float moves in steps of about 84 seconds.
    line += "  " + date_reference::stamp_text(first) + "  " + date_reference::stamp_text(second) +
            "  " + numeric_field(day_value(second) - day_value(first), 3) + " \r\n";
    return line;
}

} // namespace record_reference
