// undo_file.cpp -- creating the undo file and writing its lines during a run.
#include "wpfile/undo_file.h"

#include "platform/errno_failures.h"
#include "platform/file_io.h"
#include "platform/file_open.h"
#include "platform/standard_streams.h"
#include "platform/user_files.h"
#include "wpfile/undo_lines.h"
#include "wpfile/wp_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace {

// Keeps an optional record of what a repair run overwrites, so that the undo can give it back. A
// path stored by use_undo_file switches it on; while undo_path is null, the opening, entry and
// finishing calls return at once. The order is fixed: create the file and write the header, append
// one line ahead of each record's rewrite, then sync and close. Header and entries both go through
// write_line, which keeps lines_end at the end of the last whole line. Failures leave as a thrown
// RunFailure naming the undo file.
char const* undo_path = nullptr;
OpenFile undo_file;
off_t lines_end = 0; // the length of the whole lines written so far

[[noreturn]] void fail(std::uint16_t number, Location location, std::string_view doing,
                       std::string_view rule, int error) {
    throw RunFailure{number, FailureText::path(undo_path), location, doing, rule, error};
}

// "2026-12-22T10:00:00Z": when the run began, in UTC so that it reads the same anywhere.
std::string_view run_time(std::array<char, 32>& text) {
    std::time_t const now = std::time(nullptr);
    std::tm utc{};
    // The fallback must hold no space: parse_undo_header ends the time at the first space and
    // expects the path field right after it.
    if (::gmtime_r(&now, &utc) == nullptr) {
        return "unknown";
    }
    std::size_t const length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return length == 0 ? std::string_view("unknown") : std::string_view(text.data(), length);
}

void write_line(char const* line, std::size_t size) {
    // One write: a kill leaves the line whole or missing, and a cut one fails its check.
    WriteResult const written = write_once(undo_file.descriptor, line, size);
    if (written.stored == size) {
        // Moves on only after a complete write, so that cut_to below can take the file back to the
        // end of the previous line.
        lines_end += static_cast<off_t>(size);
        return;
    }
    if (written.stored > 0) {
        // A cut line would read as a bad one; the repair it was for is not made.
        cut_to(undo_file.descriptor, lines_end);
    }
    // A write can come back short with no error of its own; it then counts as a full disk, so 20
    // bytes stored of 45 still stop the run.
    int const error = written.error != 0 ? written.error : ENOSPC;
    if (is_disk_full(error)) {
        release_file(undo_file);
    }
    fail(transfer_failure(error), locations::write_undo_file, "writing the undo file", {}, error);
}

} // namespace

void use_undo_file(char const* path) {
    undo_path = path;
}

void open_undo_file() {
    if (undo_path == nullptr) {
        return;
    }
    OpenResult const created = create_exclusively(undo_path);
    if (!created.ok()) {
        bool const exists = created.error == EEXIST;
        fail(undo_create_failure(created.error), locations::create_undo_file,
             "creating the undo file", exists ? "an undo file is never replaced" : "",
             created.error);
    }
    undo_file = OpenFile{};
    lines_end = 0;
    undo_file.descriptor = created.descriptor;
    undo_file.name = undo_path;
    undo_file.close_location = locations::close_undo_file;
    enter_open_file(undo_file);

    // Asked of the open descriptor rather than the name, so the header describes the very file
    // under repair. WP.SYS must therefore be open before this call.
    FileIdentity const wp = file_identity(wp_file_descriptor());
    if (wp.error != 0) {
        fail(transfer_failure(wp.error), locations::create_undo_file, "naming WP.SYS", {},
             wp.error);
    }
    std::array<char, PATH_MAX + 8> path{};
    std::size_t length = current_directory(path.data(), path.size() - 8);
    if (length == 0) {
        fail(PATH_NOT_FOUND, locations::create_undo_file, "naming WP.SYS",
             "the current directory has no path", errno);
    }
    // The root directory already ends in a slash; adding another would give two. The bytes held
    // back from current_directory above leave room for the slash and the file name.
    if (path[length - 1] != '/') {
        path[length++] = '/';
    }
    std::memcpy(path.data() + length, WP_FILE_NAME.data(), WP_FILE_NAME.size());
    length += WP_FILE_NAME.size();

    std::array<char, 32> time_text{};
    // The header only views time_text and path, so both arrays must outlive the formatting below.
    UndoHeader const header{wp.device,
                            wp.inode,
                            true,
                            wp.birth,
                            wp.size,
                            run_time(time_text),
                            std::string_view(path.data(), length)};
    // Escaping can make the path four times longer.
    static std::array<char, 4 * PATH_MAX + 256> line;
    std::size_t const size = format_undo_header(header, line.data(), line.size());
    write_line(line.data(), size);
}

void write_undo_entry(std::int64_t record, std::int32_t old_first, std::int32_t new_first,
                      std::int32_t second) {
    if (undo_path == nullptr) {
        return;
    }
    std::array<char, UNDO_ENTRY_MAX> line{};
    std::size_t const size = format_undo_entry(UndoEntry{record, old_first, new_first, second},
                                               line.data(), line.size());
    write_line(line.data(), size);
}

void finish_undo_file() {
    if (undo_path == nullptr) {
        return;
    }
    // The sync needs the descriptor, so it comes before the close. A failure throws, and
    // run_repair then never reaches the summary that claims the repairs.
    if (int const error = sync_data(undo_file.descriptor); error != 0) {
        fail(transfer_failure(error), locations::sync_undo_file, "making the undo file durable", {},
             error);
    }
    close_file(undo_file);
}
