// undo_lines_test.cpp -- module test: the undo file's first line, with the birth time of
// WP.SYS, without it where the file system keeps none, and as written before it was kept.
#include "wpfile/undo_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string header_line(UndoHeader const& header) {
    char line[512];
    std::size_t const size = format_undo_header(header, line, sizeof line);
    EXPECT_GT(size, 0u);
    return std::string(line, size);
}

} // namespace

TEST(UndoHeaderLine, writes_and_reads_the_birth_time_or_its_absence) {
    struct Case {
        BirthTime birth;
        std::string field;
    };
    for (Case const& item :
         {Case{{true, 1798131101, 607180774}, "birth=1798131101.607180774"},
          Case{{true, 1798131101, 5}, "birth=1798131101.000000005"},
          Case{{true, -86401, 0}, "birth=-86401.000000000"}, Case{{false, 0, 0}, "birth=-"}}) {
        SCOPED_TRACE(item.field);
        UndoHeader const written{2049,       131, true, item.birth, 1940, "2026-12-22T10:00:00Z",
                                 "/d/WP.SYS"};
        std::string const line = header_line(written);
        EXPECT_EQ(line, "KRONFIX-UNDO 1 device=2049 inode=131 " + item.field +
                            " size=1940 time=2026-12-22T10:00:00Z path=/d/WP.SYS\n");

        UndoHeader read;
        EXPECT_EQ(parse_undo_header(std::string_view(line).substr(0, line.size() - 1), read), "");
        EXPECT_EQ(read.device, 2049u);
        EXPECT_EQ(read.inode, 131u);
        EXPECT_TRUE(read.birth_recorded);
        EXPECT_EQ(read.birth, item.birth);
        EXPECT_EQ(read.size, 1940u);
        EXPECT_EQ(read.path, "/d/WP.SYS");
    }
}

// Undo files written before the birth time was kept are still read: device and inode only.
TEST(UndoHeaderLine, reads_a_header_written_without_the_field) {
    UndoHeader read;
    EXPECT_EQ(parse_undo_header("KRONFIX-UNDO 1 device=2049 inode=131 size=1940 "
                                "time=2026-12-22T10:00:00Z path=/d/WP.SYS",
                                read),
              "");
    EXPECT_FALSE(read.birth_recorded);
    EXPECT_FALSE(read.birth.known);
    EXPECT_EQ(read.inode, 131u);
    EXPECT_EQ(read.size, 1940u);
}

// Only the spelling this program writes: another would name a time it never recorded.
TEST(UndoHeaderLine, refuses_any_other_spelling_of_the_birth_time) {
    for (std::string const field :
         {"birth=", "birth=1798131101", "birth=1798131101.60718077", "birth=1798131101.6071807741",
          "birth=+1.000000000", "birth=-0.000000000", "birth=01.000000000", "birth=1.00000000x",
          "birth=1,000000000", "birth=--", "birth=- -", "birth=99999999999999999999.000000000"}) {
        SCOPED_TRACE(field);
        std::string const line = "KRONFIX-UNDO 1 device=2049 inode=131 " + field +
                                 " size=1940 time=2026-12-22T10:00:00Z path=/d/WP.SYS";
        UndoHeader read;
        EXPECT_EQ(parse_undo_header(line, read), "the first line is damaged");
    }
}
