// wp_record.cpp -- little-endian stamps and the ident text of a record.
#include "wpfile/wp_record.h"

#include "platform/failure.h"

namespace {

// Spelt out byte by byte, which the compiler turns into one load on a little-endian machine.
std::int32_t load_stamp(WpRecord const& record, std::size_t offset) {
    // Widening through unsigned char keeps a byte above 127 from spreading its sign: 0x80 must
    // give 0x00000080, not 0xFFFFFF80, which would swamp the higher bytes in the OR.
    auto const byte = [&](std::size_t index) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(record.bytes[offset + index]));
    };
    // Bytes 80 43 6D 38 give 0x386D4380, which is 946684800; four FF bytes give -1.
    return static_cast<std::int32_t>(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24);
}

} // namespace

std::int32_t first_date(WpRecord const& record) {
    return load_stamp(record, FIRST_DATE_OFFSET);
}

std::int32_t second_date(WpRecord const& record) {
    return load_stamp(record, SECOND_DATE_OFFSET);
}

// The inverse of load_stamp, lowest byte first. It changes the buffer alone; the file keeps its
// old stamp until write_wp_record.
void set_first_date(WpRecord& record, std::int32_t stamp) {
    auto value = static_cast<std::uint32_t>(stamp);
    for (std::size_t index = 0; index < 4; ++index) {
        record.bytes[FIRST_DATE_OFFSET + index] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
}

std::string_view ident_text(WpRecord const& record, std::int64_t record_number) {
    // The result is 2 to 6 bytes long and points into `record`, so it must not outlive it.
    for (std::size_t offset = 2; offset < IDENT_SIZE; ++offset) {
        if (record.bytes[IDENT_OFFSET + offset] == '\0') {
            return std::string_view(record.bytes.data() + IDENT_OFFSET, offset);
        }
    }
    throw RunFailure{ILLEGAL_FUNCTION_CALL,           FailureText::record("WP.SYS", record_number),
                     locations::ident_text,           "taking the identifier",
                     "no NUL byte at offsets 2 to 6", 0};
}
