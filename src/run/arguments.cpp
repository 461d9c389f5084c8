// arguments.cpp -- the options as getopt_long(3) takes them, usage, version and the refusal of
// anything else.
#include "run/arguments.h"

#include "output/run_report.h"
#include "platform/fixed_text.h"

#include <array>
#include <cstdio>
#include <getopt.h>
#include <string_view>

namespace {

constexpr int USAGE_ERROR = 2;

constexpr std::string_view USAGE =
    "Usage: kronfix [-C DIR] [-n | --undo-file FILE | --undo FILE]\n"
    "       kronfix -h | --help | --version\n"
    "Repair the first time stamp of the records of WP.SYS in the current directory.\n"
    "\n"
    "Every 194-byte record whose second stamp lies more than 30 days after its first\n"
    "gets its first stamp set to 20 days before the second (bytes 24-27 rewritten in\n"
    "place) and a line in the run log KRONFIX.LST, which is replaced on every run.\n"
    "A record to repair needs a NUL byte at one of offsets 2 to 6 to end its\n"
    "identifier, or the run stops with status 5. WP.SYS is created empty when it is\n"
    "absent (standard error says so); a trailing partial record is left untouched.\n"
    "See kronfix(1).\n"
    "\n"
    "  -n, --dry-run          write nothing: print on standard output the log a run\n"
    "                         would write, its last line a preview line\n"
    "  --undo-file=FILE       run, and write into FILE (which must not exist) what\n"
    "                         each repair overwrote, each line before its rewrite\n"
    "  --undo=FILE            give back the first stamps that run changed, where both\n"
    "                         stamps are still those it left; refused whole unless\n"
    "                         WP.SYS is the file it ran on (device, inode and, where\n"
    "                         the file system keeps one, birth time)\n"
    "  -C, --directory=DIR    work in DIR as if started there; FILE stays relative to\n"
    "                         where the command was given, and every line on standard\n"
    "                         error starts 'kronfix: DIR: '\n"
    "  -h, --help             show this text and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "A value follows its option as the next word or after '='; a long option may be\n"
    "shortened while it stays unambiguous (--dry, --undo-f); '--' ends the options.\n"
    "kronfix takes no other argument.\n"
    "\n"
    "  kronfix -n > plan.lst              see what a run would do\n"
    "  kronfix --undo-file ../run1.undo   run, keeping what it overwrites\n"
    "  kronfix --undo ../run1.undo        take that run back\n"
    "  kronfix -C /data/wp -n             the same in another directory\n"
    "\n"
    "Exit status:\n"
    "  0      completed (an undo: every entry restored or found as before)\n"
    "  1      --help or --version could not write its text\n"
    "  2      the command line was not understood; no file was touched\n"
    "  3      --undo left records changed since the run; named on standard output\n"
    "  4      --undo found lines in FILE it could not read; named on standard error\n"
    "  5, 7, 52, 53, 57, 61, 63, 67, 68, 70, 75, 76\n"
    "         the run stopped at the failure of that number, named on standard error\n"
    "         (76 or 70: DIR does not exist or may not be entered)\n"
    "  255    a stopped run could not close a file while ending; see standard output\n"
    "  128+N  stopped between two records by signal N (SIGTERM, SIGHUP, ...)\n";

void write_text(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

// One line on standard error, with any control byte of a word made harmless: a line break
// or an escape in it must not break or redraw the line. Put together in place, without
// allocating, so that it is told even when memory has run out.
int refuse(std::string_view text, std::string_view word = {}, std::string_view after = {},
           std::string_view second_word = {}, std::string_view tail = {}) {
    constexpr std::string_view HINT = " (try 'kronfix --help')\n";
    FixedText<1024> line;
    line.put("kronfix: ").put(text).put_shown(word).put(after).put_shown(second_word).put(tail);
    line.cut_to_leave(HINT.size()).put(HINT);
    std::fwrite(line.view().data(), 1, line.view().size(), stderr);
    return USAGE_ERROR;
}

enum OptionCode : int {
    DRY_RUN = 'n',
    DIRECTORY = 'C',
    HELP = 'h',
    UNDO_FILE = 256,
    UNDO,
    VERSION,
};

constexpr std::array<option, 7> LONG_OPTIONS{{
    {"dry-run", no_argument, nullptr, DRY_RUN},
    {"undo-file", required_argument, nullptr, UNDO_FILE},
    {"undo", required_argument, nullptr, UNDO},
    {"directory", required_argument, nullptr, DIRECTORY},
    {"help", no_argument, nullptr, HELP},
    {"version", no_argument, nullptr, VERSION},
    {nullptr, 0, nullptr, 0},
}};
// '+': the first operand ends the options, so argv is never reordered; ':': a missing value
// is told apart from an unknown option.
constexpr char const* SHORT_OPTIONS = "+:nC:h";

// The option as the user spelled it, without its value: "--undo-f" of "--undo-f=x", "-C" of
// "-Cdir" or of "-nC".
std::string_view spelling(std::string_view word, int code) {
    if (word.starts_with("--")) {
        return word.substr(0, word.find('='));
    }
    return code == DRY_RUN ? "-n" : code == DIRECTORY ? "-C" : code == HELP ? "-h" : word;
}

// Why getopt_long refused a word: it names no option, more than one, or gives a value to one
// that takes none.
int refuse_unknown(std::string_view word) {
    std::string_view const name =
        word.starts_with("--") ? word.substr(2, word.find('=') - 2) : std::string_view{};
    if (name.empty()) {
        return refuse("unexpected argument '", word, "'");
    }
    option const* first_match = nullptr;
    option const* second_match = nullptr;
    for (option const& candidate : LONG_OPTIONS) {
        if (candidate.name == nullptr) {
            break;
        }
        std::string_view const full = candidate.name;
        if (full == name) {
            first_match = &candidate;
            second_match = nullptr;
            break;
        }
        if (full.starts_with(name)) {
            (first_match == nullptr ? first_match : second_match) = &candidate;
        }
    }
    if (second_match != nullptr) {
        FixedText<64> both;
        both.put("--").put(first_match->name).put("' or '--").put(second_match->name);
        return refuse("'", word.substr(0, word.find('=')), "' is ambiguous: '", both.view(), "'?");
    }
    if (first_match != nullptr && word.find('=') != std::string_view::npos) {
        return refuse("'", word.substr(0, word.find('=')), "' takes no value");
    }
    return refuse("unexpected argument '", word, "'");
}

std::string_view value_name(int code) {
    return code == DIRECTORY ? "' needs a DIR" : "' needs a FILE";
}

} // namespace

std::optional<int> handle_arguments(int argc, char const* const* argv, Command& command) {
    command = Command{};
    // From the start again, silent: the one line told is ours.
    optind = 0;
    opterr = 0;
    std::string_view preview_option;
    std::string_view file_option;
    int file_code = 0;
    std::string_view directory_option;
    for (;;) {
        int const at = optind == 0 ? 1 : optind;
        // Never reordered with '+', so the words stay as given.
        int const code = getopt_long(argc, const_cast<char* const*>(argv), SHORT_OPTIONS,
                                     LONG_OPTIONS.data(), nullptr);
        if (code == -1) {
            break;
        }
        std::string_view const word = argv[at];
        if (code == '?') {
            return refuse_unknown(word);
        }
        if (code == ':') {
            return refuse("'", spelling(word, optopt), value_name(optopt));
        }
        std::string_view const spelled = spelling(word, code);
        if (code == HELP || code == VERSION) {
            // Only alone: anything beside it is the stray word.
            if (argc != 2 || !(word.starts_with("--") || word == "-h")) {
                return refuse("'", spelled, "' takes no other argument: '",
                              argc == 2 ? word : std::string_view(argv[at == 1 ? 2 : 1]), "'");
            }
            if (code == HELP) {
                write_text(stdout, USAGE);
            } else {
                write_text(stdout, BANNER_TITLE);
                write_text(stdout, "\n");
            }
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (code == DRY_RUN) {
            if (!preview_option.empty()) {
                return refuse("'", spelled, "' given twice");
            }
            preview_option = spelled;
            continue;
        }
        // An empty value is a missing one, and so is a next word that looks like an option:
        // "--undo -n" would otherwise name a file "-n". Joined to its option ("--undo=-x")
        // the value is what the user wrote.
        bool const separate = at + 1 < argc && optarg == argv[at + 1];
        if (optarg[0] == '\0' || (separate && optarg[0] == '-')) {
            return refuse("'", spelled, value_name(code));
        }
        if (code == DIRECTORY) {
            if (!directory_option.empty()) {
                return refuse("'", spelled, "' given twice");
            }
            directory_option = spelled;
            command.directory = optarg;
            continue;
        }
        if (code == file_code) {
            return refuse("'", spelled, "' given twice");
        }
        if (!file_option.empty()) {
            return refuse("'", spelled, "' and '", file_option, "' cannot be combined");
        }
        file_option = spelled;
        file_code = code;
        command.file = optarg;
        command.mode = code == UNDO ? Mode::undo : Mode::run;
    }
    if (optind < argc) {
        return refuse("unexpected argument '", argv[optind], "'");
    }
    if (!preview_option.empty() && !file_option.empty()) {
        return refuse("'", preview_option, "' and '", file_option,
                      "' cannot be combined: a preview writes nothing");
    }
    if (!preview_option.empty()) {
        command.mode = Mode::preview;
    }
    return std::nullopt;
}
