// make_demo_wp.cpp -- writes the demo WP.SYS: a few records, some 30 days off or more,
// and a trailing partial record that the repair must leave alone.
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::string record(std::string const& ident, std::int32_t first, std::int32_t second) {
    std::string bytes(194, '\0');
    for (std::size_t index = 7; index < bytes.size(); ++index) {
        bytes[index] = static_cast<char>('a' + index % 26); // stands for the other system's data
    }
    bytes.replace(0, ident.size(), ident);
    for (std::size_t index = 0; index < 4; ++index) {
        bytes[24 + index] = static_cast<char>(static_cast<std::uint32_t>(first) >> (8 * index));
        bytes[28 + index] = static_cast<char>(static_cast<std::uint32_t>(second) >> (8 * index));
    }
    return bytes;
}

} // namespace

int main(int argc, char* argv[]) {
    char const* path = argc > 1 ? argv[1] : "WP.SYS";
    std::string file;
    file += record("AB12", 852076800, 857174400); // 1997-01-01 .. 1997-03-01: repaired
    file += record("CD34", 852076800, 853286400); // 14 days apart: left alone
    file += record("EF56", 946684800, 949276800); // exactly 30 days: left alone
    file += record("GH78", 946684800, 949363200); // 31 days: repaired
    file += record("IJ9", 852076800, 959817600);  // 1247 days: repaired, widened field
    file += record("KL0", 949363200, 946684800);  // second before first: left alone
    file += std::string(100, 'z');                // a trailing partial record
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size() ||
        std::fclose(out) != 0) {
        std::perror(path);
        return 1;
    }
    return 0;
}
