// directory_state.cpp -- a directory's entries and their times and bytes as one text.
#include "support/directory_state.h"

#include "support/hostile_wp.h"

#include <algorithm>
#include <sys/stat.h>
#include <vector>

namespace {

// Flattens one level of a directory into a single text, so that two snapshots can be compared as
// strings; the contents of subdirectories are not listed.
std::string time_text(timespec time) {
    return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec);
}

} // namespace

std::string directory_state(std::filesystem::path const& dir) {
    std::vector<std::string> entries;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        struct stat found {};
        // lstat describes a symbolic link itself, so a link that loops or dangles still gets its
        // own entry.
        lstat(entry.path().c_str(), &found);
        entries.push_back(
            entry.path().filename().string() + " mode " + std::to_string(found.st_mode) + " size " +
            std::to_string(found.st_size) + " mtime " + time_text(found.st_mtim) + " ctime " +
            time_text(found.st_ctim) + " bytes " +
            (S_ISREG(found.st_mode) ? read_bytes(entry.path()) : std::string()) + "\n");
    }
    // Iteration order is unspecified, so unsorted snapshots of an unchanged directory could
    // differ.
    std::sort(entries.begin(), entries.end());
    std::string state;
    for (auto const& entry : entries) {
        state += entry;
    }
    return state;
}
