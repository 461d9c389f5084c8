// work_directory.cpp -- -C DIR, the starting directory and the prefix of standard error's lines.
#include "platform/work_directory.h"

#include "platform/errno_failures.h"
#include "platform/failure.h"
#include "platform/standard_streams.h"
#include "platform/system_calls.h"
#include "platform/user_files.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Stays AT_FDCWD unless enter_work_directory keeps a descriptor here; that one is left open, since
// openat calls may need it as their base until the program ends.
int start_directory = AT_FDCWD;

// Set once, before any line is written; a long DIR keeps its end, where the names differ.
using Prefix = FixedText<192>;
Prefix prefix = [] {
    Prefix text;
    text.put("kronfix: ");
    return text;
}();

// A DIR over 160 bytes is shown as "..." and its last 157 bytes: of 200 bytes the first 43 are
// dropped.
void set_prefix(std::string_view directory) {
    constexpr std::size_t KEEP = 160;
    prefix = Prefix{};
    prefix.put("kronfix: ");
    if (directory.size() > KEEP) {
        prefix.put("...");
        directory.remove_prefix(directory.size() - (KEEP - 3));
    }
    prefix.put_shown(directory).put(": ");
}

// Returns `number` so that the caller can hand it on as the exit status.
int tell(std::string_view subject_prefix, std::uint16_t number, std::string_view doing, int error) {
    std::array<char, 64> reason{};
    FixedText<512> line;
    line.put(subject_prefix)
        .put(failure_text(number))
        .put(" (")
        .put(doing)
        .put(": ")
        .put(::strerror_r(error, reason.data(), reason.size()))
        .put(")")
        .cut_to_leave(1)
        .put("\n");
    write_to_standard_error(line.view());
    return number;
}

// An exact match is refused too: "wp.sys" counts for "WP.SYS", "WP.SYS" itself does not. Only A to
// Z are folded, whatever the locale.
bool same_but_case(std::string_view found, std::string_view name) {
    if (found.size() != name.size() || found == name) {
        return false;
    }
    for (std::size_t index = 0; index < name.size(); ++index) {
        auto lower = [](char byte) {
            return byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
        };
        if (lower(found[index]) != lower(name[index])) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<int> enter_work_directory(char const* directory, bool keep_start) {
    if (directory == nullptr) {
        return std::nullopt;
    }
    // Comes before the first step that can fail, so that the error lines below already name DIR.
    set_prefix(directory);
    if (keep_start) {
        // Must come before the chdir, after which "." is DIR. O_PATH asks for no read permission
        // on the directory, and openat takes such a descriptor as its base.
        int const opened = retrying([] { return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); });
        // Above the standard streams: a closed one is given /dev/null at start-up.
        int const kept =
            opened < 0 ? -1 : retrying([&] { return ::fcntl(opened, F_DUPFD_CLOEXEC, 3); });
        // Saved before the close, which may overwrite errno.
        int const error = errno;
        if (opened >= 0) {
            ::close(opened);
        }
        if (kept < 0) {
            return tell(prefix.view(), directory_failure(error),
                        "keeping the directory the undo file is relative to", error);
        }
        start_directory = kept;
    }
    if (retrying([&] { return ::chdir(directory); }) != 0) {
        int const error = errno;
        return tell(prefix.view(), directory_failure(error), "entering the directory", error);
    }
    return std::nullopt;
}

int starting_directory() {
    return start_directory;
}

std::string_view message_prefix() {
    return prefix.view();
}

OtherNames names_in_other_case(std::string_view name) {
    OtherNames names;
    int const directory = retrying([] { return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (directory < 0) {
        return names;
    }
    // getdents64 into a buffer of our own: opendir would allocate.
    alignas(dirent64) std::array<char, 8192> buffer{};
    std::string_view separator;
    for (;;) {
        // 0 is the end of the directory and -1 an error; either way the names found so far are
        // returned.
        ssize_t const count = ::getdents64(directory, buffer.data(), buffer.size());
        if (count <= 0) {
            break;
        }
        for (ssize_t offset = 0; offset < count;) {
            auto const* entry = reinterpret_cast<dirent64 const*>(buffer.data() + offset);
            std::string_view const found = entry->d_name;
            if (same_but_case(found, name)) {
                names.put(separator).put_shown(found);
                separator = ", ";
            }
            // Entries vary in length, so each one tells where the next begins.
            offset += entry->d_reclen;
        }
    }
    ::close(directory);
    return names;
}
