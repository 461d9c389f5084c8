// undo_lines.cpp -- writing and strictly reading the lines of an undo file.
#include "wpfile/undo_lines.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// Turns the header and the entries of an undo file into lines of text, and reads them back
// strictly. Both formatters write through a bounded buffer that remembers an overflow, and return
// the line's length with its line feed, or 0 when it did not fit. Both parsers take a line without
// its line feed, return an empty text on success or the reason for refusal, and fill the caller's
// struct only on success. An entry is proved by formatting its parsed numbers again and comparing
// the text, so any change to the entry format changes what is accepted.
struct Out {
    char* out;
    std::size_t capacity;
    std::size_t used = 0;
    bool overflow = false;
    void put(std::string_view text) {
        // Written as a subtraction because used never exceeds capacity, so it cannot wrap. A piece
        // that does not fit is dropped whole; a shorter one may still go in after it, but the flag
        // stays set and length() gives 0.
        if (text.size() > capacity - used) {
            overflow = true;
            return;
        }
        std::copy_n(text.data(), text.size(), out + used);
        used += text.size();
    }
    template <typename Number> void put_number(Number value) {
        // The longest 64-bit number takes 20 characters, sign included, so to_chars cannot run out
        // of room.
        char digits[24];
        auto const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    std::size_t length() const { return overflow ? 0 : used; }
};

constexpr std::string_view HEX = "0123456789abcdef";

// FNV-1a: a changed digit, a swapped pair of numbers or a line cut short all show.
std::uint32_t line_check(std::string_view text) {
    std::uint32_t hash = 2166136261U;
    for (char const byte : text) {
        hash ^= static_cast<unsigned char>(byte);
        // Unsigned arithmetic wraps modulo 2^32 here, which the hash relies on.
        hash *= 16777619U;
    }
    return hash;
}

// Fills from the right and keeps leading zeros, so the check is eight digits wide whatever its
// value: 42 becomes 0000002a.
void put_hex8(Out& out, std::uint32_t value) {
    char text[8];
    for (int index = 7; index >= 0; --index) {
        text[index] = HEX[value & 0xF];
        value >>= 4;
    }
    out.put(std::string_view(text, 8));
}

// Takes "NAME=digits" (then a space) from the front of `rest`.
bool take_field(std::string_view& rest, std::string_view name, std::uint64_t& value) {
    if (rest.substr(0, name.size()) != name) {
        return false;
    }
    rest.remove_prefix(name.size());
    // Reading into an unsigned value refuses a minus sign, and a number beyond 64 bits comes back
    // as an error. On failure the name is already gone from the front, so the caller must give up
    // the line.
    auto const [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    auto const used = static_cast<std::size_t>(end - rest.data());
    if (error != std::errc{} || used == 0 || used >= rest.size() || rest[used] != ' ') {
        return false;
    }
    rest.remove_prefix(used + 1);
    return true;
}

// Takes "birth=SECONDS.NNNNNNNNN " or "birth=- " from the front of `rest`, when there.
bool take_birth(std::string_view& rest, UndoHeader& header) {
    constexpr std::string_view NAME = "birth=";
    if (rest.substr(0, NAME.size()) != NAME) {
        // A header without the field is still accepted; check_header then goes by device and inode
        // alone.
        header.birth_recorded = false;
        return true;
    }
    rest.remove_prefix(NAME.size());
    header.birth = BirthTime{};
    if (rest.substr(0, 2) == "- ") {
        rest.remove_prefix(2);
        return true;
    }
    std::int64_t seconds = 0;
    auto const [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
    auto used = static_cast<std::size_t>(end - rest.data());
    // After the seconds come a dot, nine digits and a space, 11 characters in all. In
    // "12.000000005 " used is 2, the dot is at 2 and the space at 12. The length is tested first
    // so that both indexes stay inside the text.
    if (error != std::errc{} || used == 0 || rest.size() < used + 11 || rest[used] != '.' ||
        rest[used + 10] != ' ') {
        return false;
    }
    std::uint32_t nanoseconds = 0;
    for (char const digit : rest.substr(used + 1, 9)) {
        if (digit < '0' || digit > '9') {
            return false;
        }
        // Nine digits reach 999999999 at most, which fits in 32 bits.
        nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(digit - '0');
    }
    header.birth = BirthTime{true, seconds, nanoseconds};
    // Only the spelling written is taken: "-0" or "+1" would name the same time otherwise.
    std::array<char, 32> written{};
    if (birth_text(header.birth, written) != rest.substr(0, used + 10)) {
        return false;
    }
    rest.remove_prefix(used + 11);
    return true;
}

} // namespace

std::string_view birth_text(BirthTime const& birth, std::array<char, 32>& text) {
    if (!birth.known) {
        return "-";
    }
    // Seconds take up to 20 characters, and the dot and nine digits bring that to 30 of the 32.
    // The view returned points into the caller's array.
    char* end = std::to_chars(text.data(), text.data() + 20, birth.seconds).ptr;
    *end++ = '.';
    std::uint32_t rest = birth.nanoseconds % 1'000'000'000U;
    // Zeros pad the fraction to the nine digits take_birth insists on: 5 nanoseconds become
    // 000000005.
    for (int index = 8; index >= 0; --index) {
        end[index] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    end += 9;
    return std::string_view(text.data(), static_cast<std::size_t>(end - text.data()));
}

std::size_t format_undo_header(UndoHeader const& header, char* out, std::size_t capacity) {
    Out line{out, capacity};
    line.put(UNDO_HEADER_START);
    line.put("device=");
    line.put_number(header.device);
    line.put(" inode=");
    line.put_number(header.inode);
    std::array<char, 32> birth{};
    line.put(" birth=");
    line.put(birth_text(header.birth, birth));
    line.put(" size=");
    line.put_number(header.size);
    line.put(" time=");
    line.put(header.time);
    // The path goes last because it may hold spaces: the parser takes everything after this label
    // as the path.
    line.put(" path=");
    // A line end or control byte in a directory name must not break the line.
    for (char const byte : header.path) {
        auto const code = static_cast<unsigned char>(byte);
        // The backslash is escaped too, so that one in a name cannot pass for the start of an
        // escape: a line feed becomes \x0a, a backslash \x5c. Without the unsigned code, bytes
        // above 127 could count as negative and be escaped as control bytes.
        if (code < 32 || code == 127 || byte == '\\') {
            char const escaped[4] = {'\\', 'x', HEX[code >> 4], HEX[code & 0xF]};
            line.put(std::string_view(escaped, 4));
        } else {
            line.put(std::string_view(&byte, 1));
        }
    }
    line.put("\n");
    return line.length();
}

std::size_t format_undo_entry(UndoEntry const& entry, char* out, std::size_t capacity) {
    Out line{out, capacity};
    line.put_number(entry.record);
    line.put(" ");
    line.put_number(entry.old_first);
    line.put(" ");
    line.put_number(entry.new_first);
    line.put(" ");
    line.put_number(entry.second);
    // Tested before the check is computed, since a dropped number would leave a hash over
    // incomplete text.
    if (line.overflow) {
        return 0;
    }
    // Covers the four numbers and the three spaces between them, not the space before the check.
    // Record 7 with stamps 0 and 5000000 is hashed as "7 0 3272000 5000000", the new first stamp
    // being 1728000 seconds below the second.
    std::uint32_t const check = line_check(std::string_view(out, line.used));
    line.put(" ");
    put_hex8(line, check);
    line.put("\n");
    return line.length();
}

std::string_view parse_undo_header(std::string_view line, UndoHeader& header) {
    if (line.substr(0, UNDO_HEADER_START.size()) != UNDO_HEADER_START) {
        return "not the first line of a kronfix undo file";
    }
    std::string_view rest = line.substr(UNDO_HEADER_START.size());
    UndoHeader found;
    if (!take_field(rest, "device=", found.device) || !take_field(rest, "inode=", found.inode) ||
        !take_birth(rest, found) || !take_field(rest, "size=", found.size) ||
        rest.substr(0, 5) != "time=") {
        return "the first line is damaged";
    }
    rest.remove_prefix(5);
    std::size_t const space = rest.find(' ');
    if (space == 0 || space == std::string_view::npos || rest.substr(space, 6) != " path=") {
        return "the first line is damaged";
    }
    // Time and path are views into the caller's line, and the path keeps its escapes. They hold
    // only while that buffer is unchanged, so check_header uses them before it reads another line.
    found.time = rest.substr(0, space);
    found.path = rest.substr(space + 6);
    header = found;
    return {};
}

std::string_view parse_undo_entry(std::string_view line, UndoEntry& entry) {
    UndoEntry found;
    char const* position = line.data();
    char const* const end = line.data() + line.size();
    // Each number is followed by a space: the check comes last.
    auto take = [&](auto& value) {
        // A number too large for its field is an error here, so a stamp beyond 32 bits is refused
        // rather than cut down.
        auto const [after, error] = std::from_chars(position, end, value);
        if (error != std::errc{} || after == position) {
            return false;
        }
        position = after;
        if (position == end || *position != ' ') {
            return false;
        }
        ++position;
        return true;
    };
    if (!take(found.record) || !take(found.old_first) || !take(found.new_first) ||
        !take(found.second)) {
        return "not four numbers and a check";
    }
    // Records count from 1, as in run_repair.
    if (found.record < 1) {
        return "the record number is below 1";
    }
    // Only the exact text this program writes is taken: no other spelling of a number,
    // no other check, nothing after it.
    char expected[UNDO_ENTRY_MAX];
    std::size_t const length = format_undo_entry(found, expected, sizeof expected);
    // The line arrives without its line feed, hence length - 1; testing for 0 first keeps that
    // from wrapping. A record written as 07 parses as 7 but is refused here, because the text
    // differs.
    if (length == 0 || std::string_view(expected, length - 1) != line) {
        return "its check does not match: the line is damaged";
    }
    entry = found;
    return {};
}
