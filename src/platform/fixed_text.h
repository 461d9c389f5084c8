// fixed_text.h -- a line put together in a buffer of its own. Nothing is allocated, since
// failures are told with it when memory has run out; what does not fit is cut.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

// A byte of a text from outside as it is shown on a terminal: a control byte as '?'.
constexpr char shown_byte(char byte) {
    return static_cast<unsigned char>(byte) < 32 || byte == 127 ? '?' : byte;
}

template <std::size_t CAPACITY> class FixedText {
  public:
    FixedText& put(std::string_view text) {
        std::size_t const take = std::min(text.size(), CAPACITY - used_);
        std::copy_n(text.data(), take, bytes_.data() + used_);
        used_ += take;
        return *this;
    }
    // A text from outside (a path, a word of the command line): a control byte in it must not
    // reach a terminal as one.
    FixedText& put_shown(std::string_view text) {
        for (char const byte : text) {
            if (used_ == CAPACITY) {
                break;
            }
            bytes_[used_++] = shown_byte(byte);
        }
        return *this;
    }
    template <typename Integer> FixedText& number(Integer value) {
        std::array<char, 24> digits{};
        char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
        return put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    }
    // Four uppercase hexadecimal digits.
    FixedText& hex4(std::uint16_t value) {
        constexpr std::string_view DIGITS = "0123456789ABCDEF";
        for (int shift = 12; shift >= 0; shift -= 4) {
            put(DIGITS.substr(static_cast<std::size_t>((value >> shift) & 0xF), 1));
        }
        return *this;
    }
    // Keeps the last `reserve` bytes free, for an ending that must not be cut.
    FixedText& cut_to_leave(std::size_t reserve) {
        used_ = std::min(used_, CAPACITY - std::min(reserve, CAPACITY));
        return *this;
    }
    std::string_view view() const { return {bytes_.data(), used_}; }

  private:
    std::array<char, CAPACITY> bytes_{};
    std::size_t used_ = 0;
};
