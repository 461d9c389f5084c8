// documents_test.cpp -- what README.md and kronfix(1) list agrees with the program's source.
#include "support/kronfix_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

namespace {

// Each test reads files under the source directory and compares what the documentation says with
// what the code defines or with a minimum content. For the 255 addresses, constants are pulled
// from two headers by regex, merged into a sorted map and compared with the tags found in the man
// page. For the README, the text is first cut into titled sections; fenced blocks are then checked
// section by section, and two tables are looked up by exact section title. Renaming those headings
// therefore makes the lookup fail.
std::filesystem::path const SOURCE = KRONFIX_SOURCE_DIR;

// "0004:0003" -> its name, for every `inline constexpr Location name{0x0004, 0x0003};`.
std::map<std::string, std::string> locations_in_source(std::string const& header) {
    std::map<std::string, std::string> found;
    std::regex const definition(
        R"(inline constexpr Location (\w+)\{0x([0-9A-Fa-f]{4}), 0x([0-9A-Fa-f]{4})\};)");
    for (std::sregex_iterator it(header.begin(), header.end(), definition), end; it != end; ++it) {
        std::string address = (*it)[2].str() + ":" + (*it)[3].str();
        // Upper case matters twice: the man page pattern accepts only A-F, and these strings are
        // the map keys that fix the expected order.
        for (char& digit : address) {
            digit = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
        }
        found.emplace(address, (*it)[1].str());
    }
    return found;
}

// The tags of the .TP list in the man page's subsection on the 255 ending.
std::vector<std::string> addresses_in_man_page(std::string const& page) {
    std::size_t const section = page.find("\n.SS The 255 ending\n");
    EXPECT_NE(section, std::string::npos);
    // The search starts one past the heading so that it finds the next .SH or .SS, not this one;
    // with no later heading the text runs to the end of the page.
    std::istringstream lines(page.substr(section, page.find("\n.S", section + 1) - section));
    std::vector<std::string> found;
    std::regex const tag(R"(\.B ([0-9A-F]{4}:[0-9A-F]{4}))");
    std::string line;
    bool after_tag = false;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (after_tag && std::regex_match(line, match, tag)) {
            found.push_back(match[1]);
        }
        // Set after the test above, so only the line directly below .TP counts; an address in bold
        // elsewhere in the text is ignored.
        after_tag = line == ".TP";
    }
    return found;
}

struct Section {
    std::string title;
    std::string text;
};

// The README cut at its "## " and "### " headings.
std::vector<Section> readme_sections() {
    std::istringstream lines(read_file(SOURCE / "README.md"));
    // The untitled first section takes whatever precedes the first heading, so back() is valid
    // from the first line.
    std::vector<Section> sections{{"", ""}};
    std::string line;
    bool in_code = false;
    while (std::getline(lines, line)) {
        // Each fence line flips the state, which keeps a shell comment such as "# make" inside a
        // block from being cut as a heading.
        in_code = in_code != (line.rfind("```", 0) == 0);
        if (!in_code && line.rfind("#", 0) == 0) {
            sections.push_back({line.substr(line.find(' ') + 1), ""});
        }
        sections.back().text += line + "\n";
    }
    return sections;
}

} // namespace

TEST(Documents, the_man_page_explains_every_address_of_the_255_message) {
    std::map<std::string, std::string> defined =
        locations_in_source(read_file(SOURCE / "src" / "platform" / "failure.h"));
    std::map<std::string, std::string> const of_undo =
        locations_in_source(read_file(SOURCE / "src" / "wpfile" / "undo_file.h"));
    // These floors keep a pattern that stopped matching from passing, since two empty lists would
    // compare equal.
    ASSERT_GE(defined.size(), 11u);
    ASSERT_GE(of_undo.size(), 6u);
    defined.insert(of_undo.begin(), of_undo.end());

    std::vector<std::string> listed =
        addresses_in_man_page(read_file(SOURCE / "doc" / "kronfix.1"));
    std::vector<std::string> expected;
    for (auto const& [address, name] : defined) {
        expected.push_back(address);
    }
    // Each once, in order.
    EXPECT_EQ(listed, expected);
}

// A table or an example announced and left empty is a promise not kept.
TEST(Documents, no_code_block_or_table_of_the_readme_is_empty) {
    std::vector<Section> const sections = readme_sections();
    std::size_t blocks = 0;
    for (Section const& section : sections) {
        std::istringstream lines(section.text);
        std::string line;
        bool in_code = false;
        std::string body;
        while (std::getline(lines, line)) {
            if (line.rfind("```", 0) == 0) {
                if (in_code) {
                    ++blocks;
                    // Judged at the closing fence, when body holds the whole block; blanks and
                    // newlines alone count as empty.
                    EXPECT_NE(body.find_first_not_of(" \n"), std::string::npos)
                        << "an empty code block in " << section.title;
                }
                in_code = !in_code;
                body.clear();
            } else if (in_code) {
                body += line + "\n";
            }
        }
        EXPECT_FALSE(in_code) << "a code block left open in " << section.title;
    }
    EXPECT_GE(blocks, 10u);

    auto const exit_status = std::find_if(sections.begin(), sections.end(), [](Section const& s) {
        return s.title == "Exit status";
    });
    ASSERT_NE(exit_status, sections.end());
    // A status and a meaning in every row.
    std::regex const row(R"(\| (\d+|128\+N) \| .*\w.* \|)");
    std::istringstream lines(exit_status->text);
    std::string line;
    int rows = 0;
    while (std::getline(lines, line)) {
        // The whole line must match: "| 2 | bad option |" counts, while the header, the dashes and
        // a row with a blank meaning do not.
        rows += std::regex_match(line, row) ? 1 : 0;
    }
    EXPECT_GE(rows, 19);

    // The benchmark's table: a row for each size it measures, and its targets.
    auto const performance = std::find_if(sections.begin(), sections.end(), [](Section const& s) {
        return s.title == "Performance";
    });
    ASSERT_NE(performance, sections.end());
    // The surrounding spaces stop 10000 from being found inside 100000.
    for (std::string const size : {"  10000 ", "  100000 ", "  1000000 ", "  4000000 "}) {
        EXPECT_NE(performance->text.find(size), std::string::npos) << "no row for" << size;
    }
    EXPECT_NE(performance->text.find("targets:"), std::string::npos);
}
