// number_text.cpp -- single-precision values in seven significant digits.
#include "output/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace {

// Turns a float into text of at most seven significant digits between a sign position and a
// trailing space. Whole magnitudes below 10^7 take a short path through whole_text, and infinities
// and NaN get fixed words. Other values go through rounded_decimal, and the size of the resulting
// Decimal selects positional or exponent form. The helpers work on the magnitude alone, the sign
// being settled first.
constexpr int SIGNIFICANT_DIGITS = 7;
// Every float's exact decimal expansion has fewer significant digits than this.
constexpr int EXACT_DIGITS = 120;

// The value is the digits read as an integer times ten to the exponent: 12.5 is "125" with -1.
struct Decimal {
    std::string digits; // D: no trailing zeros, at least one digit
    int exponent = 0;   // e: the power of ten of the last digit
};

void strip_trailing_zeros(Decimal& decimal) {
    // Each zero dropped raises the exponent, so the value stays: "1250000" with -5 becomes "125"
    // with -1.
    while (decimal.digits.size() > 1 && decimal.digits.back() == '0') {
        decimal.digits.pop_back();
        ++decimal.exponent;
    }
}

// Integers below 10^7 are exact and always positional: their digits are the text. The
// record counter of every progress line is one, so it skips the general path.
std::string whole_text(char sign, std::uint32_t magnitude) {
    std::array<char, 10> text{}; // sign, up to 7 digits, space
    char* const end = text.data() + text.size();
    char* start = end;
    *--start = ' ';
    // Digits are filled in from the right, and the test comes last so that 0 still yields one
    // digit.
    do {
        *--start = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    *--start = sign;
    return std::string(start, end);
}

Decimal rounded_decimal(float magnitude) {
    // The exact expansion, so that rounding sees the true value and not a tie-to-even guess.
    std::array<char, EXACT_DIGITS + 16> text{};
    // Widening to double is exact. The result has one digit, a point, 120 more digits and an
    // exponent, for which the 16 extra bytes leave room.
    auto const result =
        std::to_chars(text.data(), text.data() + text.size(), static_cast<double>(magnitude),
                      std::chars_format::scientific, EXACT_DIGITS);
    std::string_view const written(text.data(), static_cast<std::size_t>(result.ptr - text.data()));
    std::size_t const exponent_at = written.find('e');
    int power = 0;
    std::string_view const exponent_text = written.substr(exponent_at + 1);
    // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), power);

    std::string all_digits;
    all_digits += written.front();
    all_digits.append(written.substr(2, exponent_at - 2));

    Decimal decimal;
    decimal.digits = all_digits.substr(0, SIGNIFICANT_DIGITS);
    // The power belongs to the first digit, and the seventh stands six places lower: 12.5 has
    // power 1, giving -5.
    decimal.exponent = power - (SIGNIFICANT_DIGITS - 1);
    // The digits are exact, so the eighth alone tells whether the rest is at least half.
    if (all_digits[SIGNIFICANT_DIGITS] >= '5') {
        int place = SIGNIFICANT_DIGITS - 1;
        while (place >= 0 && decimal.digits[static_cast<std::size_t>(place)] == '9') {
            decimal.digits[static_cast<std::size_t>(place)] = '0';
            --place;
        }
        // Seven nines have all turned to zeros: "0000000" becomes "1000000" with the exponent one
        // higher.
        if (place < 0) {
            decimal.digits.insert(decimal.digits.begin(), '1');
            decimal.digits.pop_back();
            ++decimal.exponent;
        } else {
            ++decimal.digits[static_cast<std::size_t>(place)];
        }
    }
    strip_trailing_zeros(decimal);
    return decimal;
}

void append_positional(std::string& text, Decimal const& decimal) {
    int const n = static_cast<int>(decimal.digits.size());
    int const before_point = n + decimal.exponent;
    // Rounding can make a fraction whole: 1234567.875 arrives here as "1234568" with exponent 0.
    if (decimal.exponent >= 0) {
        text += decimal.digits;
        text.append(static_cast<std::size_t>(decimal.exponent), '0');
    } else if (before_point > 0) {
        text.append(decimal.digits, 0, static_cast<std::size_t>(before_point));
        text += '.';
        text.append(decimal.digits, static_cast<std::size_t>(before_point));
    } else {
        // No zero is put before the point: "5" with -3 has before_point -2 and gives ".005".
        text += '.';
        text.append(static_cast<std::size_t>(-before_point), '0');
        text += decimal.digits;
    }
}

void append_exponent_form(std::string& text, Decimal const& decimal) {
    int const n = static_cast<int>(decimal.digits.size());
    // This is the first digit's power: "1677722" with exponent 1 gives 7 + 1 - 1 = 7, hence E+07.
    int const power = n + decimal.exponent - 1;
    text += decimal.digits.front();
    if (n > 1) {
        text += '.';
        text.append(decimal.digits, 1);
    }
    text += 'E';
    text += power < 0 ? '-' : '+';
    int const magnitude = power < 0 ? -power : power;
    // Two digits suffice, as float magnitudes run from about 1E-45 to 3E+38.
    text += static_cast<char>('0' + magnitude / 10);
    text += static_cast<char>('0' + magnitude % 10);
}

} // namespace

std::string number_text(float value) {
    // Negative zero gets a blank, not a minus.
    char const sign = std::signbit(value) && value != 0.0F ? '-' : ' ';
    float const magnitude = std::fabs(value);
    // NaN and infinity fail this test, so the cast below sees only values that fit.
    if (magnitude < 1e7F && magnitude == std::trunc(magnitude)) {
        return whole_text(sign, static_cast<std::uint32_t>(magnitude));
    }
    std::string text(1, sign);
    if (!std::isfinite(magnitude)) {
        text += std::isnan(magnitude) ? "NAN " : "INF ";
        return text;
    }
    Decimal const decimal = rounded_decimal(magnitude);
    int const n = static_cast<int>(decimal.digits.size());
    // Positional form needs at most seven decimals and seven places before the point: .0000001
    // qualifies, while .01234567 has exponent -8 and becomes 1.234567E-02.
    if (decimal.exponent >= -7 && n + decimal.exponent <= SIGNIFICANT_DIGITS) {
        append_positional(text, decimal);
    } else {
        append_exponent_form(text, decimal);
    }
    text += ' ';
    return text;
}
