// number_text_test.cpp -- number texts by hand and against an exact decimal reference.
#include "output/number_text.h"

#include "support/number_text_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

using number_reference::reference_text;
using number_reference::ReferenceCounts;

// Compares a stream of values with the reference and reports the first few differences.
class Differential {
  public:
    void check(float value) {
        ++checked_;
        std::string const expected = reference_text(value, counts_);
        std::string const actual = number_text(value);
        if (actual != expected && ++mismatches_ <= 20) {
            ADD_FAILURE() << "bits 0x" << std::hex << std::bit_cast<std::uint32_t>(value)
                          << std::dec << " (" << static_cast<double>(value) << "): \"" << actual
                          << "\", expected \"" << expected << "\"";
        }
    }
    void check_bits(std::uint32_t bits) { check(std::bit_cast<float>(bits)); }

    ~Differential() { EXPECT_EQ(mismatches_, 0) << "of " << checked_ << " values"; }
    Differential() = default;
    Differential(Differential const&) = delete;
    Differential& operator=(Differential const&) = delete;

    long long checked() const { return checked_; }
    ReferenceCounts const& counts() const { return counts_; }

  private:
    long long checked_ = 0;
    long long mismatches_ = 0;
    ReferenceCounts counts_;
};

constexpr std::uint32_t EXPONENT_BITS = 0x7F800000U;
bool is_finite_pattern(std::uint32_t bits) {
    return (bits & EXPONENT_BITS) != EXPONENT_BITS;
}

// An exact tie has 5 as its 8th and last significant digit. A float m x 2^-k (m odd) is one
// when m x 5^k has 8 digits, which needs k <= 11; for k = 0, m must also end in 5. The odd
// m of class k lie in [low, high).
struct TieClass {
    int k;
    std::uint64_t low;
    std::uint64_t high;
};

TieClass tie_class(int k) {
    std::uint64_t five_power = 1;
    for (int i = 0; i < k; ++i) {
        five_power *= 5;
    }
    return {k, ((10000000 + five_power - 1) / five_power) | 1,
            std::min<std::uint64_t>(100000000 / five_power, std::uint64_t{1} << 24)};
}

bool is_tie(TieClass const& ties, std::uint64_t m) {
    return ties.k > 0 || m % 5 == 0;
}

float tie_value(TieClass const& ties, std::uint64_t m) {
    return std::ldexp(static_cast<float>(m), -ties.k);
}

// All ties near the ends of each class and near each power of two (where the spacing of
// floats changes), and every 127th odd m elsewhere.
bool in_tie_sample(TieClass const& ties, std::uint64_t m) {
    constexpr std::uint64_t WINDOW = 2 * 8192;
    if (m - ties.low < WINDOW || ties.high - m <= WINDOW || (m - ties.low) / 2 % 127 == 0) {
        return true;
    }
    std::uint64_t const power_below = std::bit_floor(m);
    return m - power_below < WINDOW || 2 * power_below - m <= WINDOW;
}

} // namespace

TEST(NumberText, writes_the_listed_values_as_listed) {
    struct Case {
        float value;
        char const* text;
    };
    Case const cases[] = {
        {0.0F, " 0 "},
        {-0.0F, " 0 "},
        {1.0F, " 1 "},
        {123.0F, " 123 "},
        {1234.5F, " 1234.5 "},
        {2.25F, " 2.25 "},
        {0.5F, " .5 "},
        {-0.5F, "-.5 "},
        {-3.0F, "-3 "},
        {12.0F, " 12 "},
        {9999999.0F, " 9999999 "},
        {1048576.5F, " 1048577 "},
        {-1048576.5F, "-1048577 "},
        {123456.95F, " 123457 "},
        {10000000.0F, " 1E+07 "},
        {16777216.0F, " 1.677722E+07 "},
        {0.0001234F, " .0001234 "},
        {0.01234567F, " 1.234567E-02 "},
        {1e-7F, " .0000001 "},
        {1.5e-7F, " 1.5E-07 "},
        {12345678.0F, " 1.234568E+07 "},
        {10000005.0F, " 1.000001E+07 "},
        {std::numeric_limits<float>::max(), " 3.402823E+38 "},
        {-std::numeric_limits<float>::max(), "-3.402823E+38 "},
        {std::numeric_limits<float>::min(), " 1.175494E-38 "},
        {std::numeric_limits<float>::denorm_min(), " 1.401298E-45 "},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(number_text(c.value), c.text) << static_cast<double>(c.value);
        // The reference must agree too, or the comparisons below prove nothing.
        EXPECT_EQ(reference_text(c.value), c.text) << static_cast<double>(c.value);
    }
}

TEST(NumberText, matches_the_exact_reference_across_all_bit_patterns) {
    Differential differential;
    // A prime stride reaches every exponent and walks the low mantissa bits too.
    constexpr std::uint64_t STRIDE = 3079;
    for (std::uint64_t bits = 5; bits <= 0xFFFFFFFFU; bits += STRIDE) {
        if (is_finite_pattern(static_cast<std::uint32_t>(bits))) {
            differential.check_bits(static_cast<std::uint32_t>(bits));
        }
    }
    // Denormals, the edges of the normal range, the largest finite value, both zeros.
    for (std::uint32_t bits = 1; bits < 0x800000U; bits += 61) {
        differential.check_bits(bits);
    }
    for (std::uint32_t const bits :
         {0x0U, 0x1U, 0x2U, 0x3U, 0x7FFFFFU, 0x800000U, 0x800001U, 0x7F7FFFFFU, 0x7F7FFFFEU}) {
        differential.check_bits(bits);
        differential.check_bits(bits | 0x80000000U);
    }
    // Around each power of ten, where rounding carries into a new digit and the form changes.
    for (int power = -45; power <= 38; ++power) {
        float const near = std::strtof(("1e" + std::to_string(power)).c_str(), nullptr);
        std::int64_t const centre = std::bit_cast<std::uint32_t>(near);
        for (std::int64_t bits = std::max<std::int64_t>(centre - 16, 0); bits <= centre + 16;
             ++bits) {
            differential.check_bits(static_cast<std::uint32_t>(bits));
        }
    }
    EXPECT_GT(differential.counts().carried_to_new_digit, 0);
}

// The floats either side of a tie are not ties: they round to the nearer side.
TEST(NumberText, rounds_exact_ties_away_from_zero_and_their_neighbours_to_the_nearer_side) {
    Differential differential;
    for (int k = 0; k <= 11; ++k) {
        TieClass const ties = tie_class(k);
        long long sampled = 0;
        for (std::uint64_t m = ties.low; m < ties.high; m += 2) {
            if (!is_tie(ties, m) || !in_tie_sample(ties, m)) {
                continue;
            }
            float const tie = tie_value(ties, m);
            differential.check((m & 2) != 0 ? -tie : tie);
            if (sampled++ % 8 == 0) {
                differential.check(std::nextafter(tie, 0.0F));
                differential.check(std::nextafter(tie, 1e30F));
            }
        }
        EXPECT_GT(sampled, 0) << "no ties of class " << k;
    }
}
