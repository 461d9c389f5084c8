// number_text_reference.h -- the text of a number item worked out from the exact binary
// value with a decimal bignum: a reference for the number texts, shared by the tests and
// the fuzz targets.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace number_reference {

// A natural number in base 10^9, least significant limb first: wide enough for the exact
// decimal expansion of any single-precision value (at most 112 significant digits).
// Plain arrays keep it quick in unoptimised builds, where it runs many millions of times.
class Natural {
  public:
    explicit Natural(std::uint32_t value) {
        limbs_[0] = value % BASE;
        limbs_[1] = value / BASE;
        size_ = limbs_[1] != 0 ? 2 : 1;
    }

    void multiply(std::uint32_t factor) {
        std::uint64_t carry = 0;
        for (int at = 0; at < size_; ++at) {
            std::uint64_t const product = std::uint64_t{limbs_[at]} * factor + carry;
            limbs_[at] = static_cast<std::uint32_t>(product % BASE);
            carry = product / BASE;
        }
        for (; carry != 0; carry /= BASE) {
            limbs_[size_++] = static_cast<std::uint32_t>(carry % BASE);
        }
    }

    // Adds 5 x 10^place.
    void add_half_unit(int place) {
        std::uint32_t addend = 5;
        for (int i = 0; i < place % 9; ++i) {
            addend *= 10;
        }
        for (int at = place / 9; addend != 0; ++at) {
            if (at == size_) {
                limbs_[size_++] = 0;
            }
            std::uint32_t const sum = limbs_[at] + addend;
            limbs_[at] = sum % BASE;
            addend = sum / BASE;
        }
    }

    // Writes its decimal digits, most significant first and with no leading zeros, to `out`
    // and returns their number.
    int write_digits(char* out) const {
        char reversed[LIMBS * 9];
        int count = 0;
        for (int at = 0; at < size_; ++at) {
            std::uint32_t limb = limbs_[at];
            for (int place = 0; place < 9 && (at + 1 < size_ || limb != 0); ++place) {
                reversed[count++] = static_cast<char>('0' + limb % 10);
                limb /= 10;
            }
        }
        for (int i = 0; i < count; ++i) {
            out[i] = reversed[count - 1 - i];
        }
        return count;
    }

  private:
    static constexpr std::uint32_t BASE = 1000000000;
    static constexpr int LIMBS = 16;
    std::uint32_t limbs_[LIMBS] = {};
    int size_ = 1;
};

struct ReferenceCounts {
    long long carried_to_new_digit = 0; // 9999999|5.. became 1000000 one place up
};

// The text of `value` worked out from its exact value m x 2^e: m x 2^e written out when
// e >= 0, else m x 5^-e with the point -e places from the right; rounded to 7 significant
// digits by adding half of the last kept place and cutting.
inline std::string reference_text(float value, ReferenceCounts& counts) {
    auto const bits = std::bit_cast<std::uint32_t>(value);
    std::uint32_t const biased_exponent = (bits >> 23) & 0xFFU;
    std::uint32_t const fraction = bits & 0x7FFFFFU;
    std::uint32_t const mantissa = biased_exponent == 0 ? fraction : fraction | 0x800000U;
    int binary_exponent = biased_exponent == 0 ? -149 : static_cast<int>(biased_exponent) - 150;
    if (mantissa == 0) {
        return " 0 ";
    }
    char text[32];
    int length = 0;
    text[length++] = (bits >> 31) != 0 ? '-' : ' ';

    Natural exact(mantissa);
    int power = 0; // of ten, of the last digit of `exact`
    if (binary_exponent < 0) {
        power = binary_exponent;
        for (; binary_exponent <= -13; binary_exponent += 13) {
            exact.multiply(1220703125); // 5^13
        }
        for (; binary_exponent < 0; ++binary_exponent) {
            exact.multiply(5);
        }
    } else {
        for (; binary_exponent >= 31; binary_exponent -= 31) {
            exact.multiply(1U << 31);
        }
        exact.multiply(1U << binary_exponent);
    }

    char digits[160];
    int n = exact.write_digits(digits);
    if (n > 7) {
        exact.add_half_unit(n - 8);
        int const rounded = exact.write_digits(digits);
        if (rounded > n) {
            ++counts.carried_to_new_digit;
        }
        power += rounded - 7;
        n = 7;
    }
    while (n > 1 && digits[n - 1] == '0') {
        --n;
        ++power;
    }

    int const before_point = n + power;
    if (power >= -7 && before_point <= 7) {
        // Digit by place: places above the last digit are zeros, and no 0 leads the point.
        auto digit_at = [&](int place) {
            return place >= power && place < before_point ? digits[before_point - 1 - place] : '0';
        };
        for (int place = before_point - 1; place >= 0; --place) {
            text[length++] = digit_at(place);
        }
        if (power < 0) {
            text[length++] = '.';
            for (int place = -1; place >= power; --place) {
                text[length++] = digit_at(place);
            }
        }
    } else {
        text[length++] = digits[0];
        if (n > 1) {
            text[length++] = '.';
            for (int i = 1; i < n; ++i) {
                text[length++] = digits[i];
            }
        }
        int const decimal_exponent = before_point - 1;
        int const magnitude = std::abs(decimal_exponent);
        text[length++] = 'E';
        text[length++] = decimal_exponent < 0 ? '-' : '+';
        text[length++] = static_cast<char>('0' + magnitude / 10);
        text[length++] = static_cast<char>('0' + magnitude % 10);
    }
    text[length++] = ' ';
    return std::string(text, static_cast<std::size_t>(length));
}

inline std::string reference_text(float value) {
    ReferenceCounts counts;
    return reference_text(value, counts);
}

// The decimal digits of a float that holds a whole number, exactly.
inline std::string whole_number_digits(float whole) {
    auto const bits = std::bit_cast<std::uint32_t>(whole);
    std::uint32_t const biased_exponent = (bits >> 23) & 0xFFU;
    if (biased_exponent < 127) {
        return "0"; // below 1: only a whole number if zero
    }
    std::uint32_t const mantissa = (bits & 0x7FFFFFU) | 0x800000U;
    int binary_exponent = static_cast<int>(biased_exponent) - 150;
    Natural exact(mantissa);
    for (; binary_exponent >= 31; binary_exponent -= 31) {
        exact.multiply(1U << 31);
    }
    std::string digits(64, '0');
    if (binary_exponent >= 0) {
        exact.multiply(1U << binary_exponent);
        digits.resize(static_cast<std::size_t>(exact.write_digits(digits.data())));
        return digits;
    }
    // Fewer than 24 binary places: the mantissa shifted right is exact.
    return std::to_string(mantissa >> -binary_exponent);
}

} // namespace number_reference
