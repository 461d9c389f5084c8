// wp_record_test.cpp -- the ident text of a record and its two little-endian stamps.
#include "platform/failure.h"
#include "wpfile/wp_record.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

namespace {

// Bytes after the ident are non-zero, so a search that runs past the 7-byte field finds no NUL
// there to stop at. `at` throws if `ident` is shorter than 7 bytes.
WpRecord record_with_ident(std::string const& ident) {
    WpRecord record;
    for (std::size_t index = 0; index < record.bytes.size(); ++index) {
        record.bytes[index] = static_cast<char>(0xC3 ^ index); // never NUL
    }
    for (std::size_t index = 0; index < 7; ++index) {
        record.bytes[index] = ident.at(index);
    }
    return record;
}

// Turns the failure into an empty optional, so one table can hold both idents with a text and
// idents without one.
std::optional<std::string> ident_of(WpRecord const& record) {
    try {
        return std::string(ident_text(record, 1));
    } catch (RunFailure const&) {
        return std::nullopt;
    }
}

} // namespace

// The first two bytes belong to the text even when they are NUL: "A" and six NULs give "A\0", two
// bytes long. A NUL at byte 3 or later ends the text, and without one there the read fails, as for
// "\0\0CDEFG".
TEST(IdentText, ends_at_the_first_nul_from_the_third_byte_on) {
    using namespace std::string_literals;
    struct Row {
        // The s suffix keeps embedded NULs, which a plain C string would be cut at.
        std::string ident; // all 7 bytes of the field
        std::optional<std::string> text;
    } const rows[]{
        {"ABC\0\0\0\0"s, "ABC"s},
        {"ABCDEF\0"s, "ABCDEF"s},
        {"AB\0\0\0\0\0"s, "AB"s},
        {"\0\0\0\0\0\0\0"s, "\0\0"s},
        {"\0\0\0XYZW"s, "\0\0"s},
        {"A\0\0\0\0\0\0"s, "A\0"s},
        {"\0BC\0EFG"s, "\0BC"s},
        {"ABCD\0F\0"s, "ABCD"s},
        {"ABCDEFG"s, std::nullopt},
        {"\0\0CDEFG"s, std::nullopt},
        {"\xFF\x80\x01\x7F\x20\x09\x0A"s, std::nullopt},
    };
    for (auto const& row : rows) {
        // Catches a miscounted literal; record_with_ident would silently ignore bytes beyond the
        // seventh.
        ASSERT_EQ(row.ident.size(), 7u);
        EXPECT_EQ(ident_of(record_with_ident(row.ident)), row.text)
            << testing::PrintToString(row.ident);
    }
}

TEST(IdentText, without_a_text_raises_failure_five_naming_the_record) {
    WpRecord const record = record_with_ident("1234567");
    // 16777217 is 2^24 + 1, which a 32-bit float cannot hold, so a record number passed through
    // one would show up as 16777216.
    try {
        (void)ident_text(record, 16777217);
        // Without this, a call that raised nothing would skip the checks in the handler and pass.
        FAIL() << "no failure raised";
    } catch (RunFailure const& failure) {
        EXPECT_EQ(failure.number, 5);
        EXPECT_EQ(failure_text(failure.number), "Illegal function call");
        EXPECT_EQ(failure.subject, "WP.SYS record 16777217");
    }
}

TEST(RecordStamps, are_signed_little_endian_at_bytes_24_and_28) {
    WpRecord record;
    std::string const stamps("\x01\x02\x03\x04\xFF\xFF\xFF\xFF", 8);
    std::copy(stamps.begin(), stamps.end(), record.bytes.begin() + 24);
    // The lowest byte comes first, so 01 02 03 04 reads as 0x04030201; four FF bytes are -1 in
    // two's complement.
    EXPECT_EQ(first_date(record), 0x04030201);
    EXPECT_EQ(second_date(record), -1);

    // Only the top byte carries the sign: 00 00 00 80 is 0x80000000, INT_MIN. Bytes 28 to 30 are
    // still FF from above, so 7F in byte 31 makes 0x7FFFFFFF, INT_MAX.
    record.bytes[27] = static_cast<char>(0x80);
    record.bytes[24] = record.bytes[25] = record.bytes[26] = 0;
    record.bytes[31] = 0x7F;
    EXPECT_EQ(first_date(record), INT_MIN);
    EXPECT_EQ(second_date(record), INT_MAX);
}

TEST(RecordStamps, setting_the_first_stamp_changes_bytes_24_to_27_only) {
    WpRecord record;
    for (std::size_t index = 0; index < record.bytes.size(); ++index) {
        // Neighbouring bytes differ, so a byte moved or overwritten outside the stamp shows up in
        // the comparison with `before`.
        record.bytes[index] = static_cast<char>(index * 7 + 1);
    }
    WpRecord const before = record;
    for (std::int32_t const stamp : {INT_MIN, -1728000, -1, 0, 947635200, INT_MAX}) {
        set_first_date(record, stamp);
        EXPECT_EQ(first_date(record), stamp);
        // Shifting an unsigned value avoids sign extension. -1728000 is 0xFFE5A200, so bytes 24 to
        // 27 must be 00 A2 E5 FF.
        auto const bits = static_cast<std::uint32_t>(stamp);
        for (std::size_t index = 0; index < 4; ++index) {
            EXPECT_EQ(static_cast<unsigned char>(record.bytes[24 + index]),
                      bits >> (8 * index) & 0xFF);
        }
        for (std::size_t index = 0; index < record.bytes.size(); ++index) {
            // The same record is reused for every stamp, so a stray write by any round stays
            // visible here.
            if (index < 24 || index >= 28) {
                EXPECT_EQ(record.bytes[index], before.bytes[index]) << index;
            }
        }
    }
}
