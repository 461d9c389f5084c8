// mapped_store.h -- a few bytes of a file stored through a shared mapping of their page.
#pragma once

#include <array>
#include <cstddef>
#include <sys/types.h>

enum class MappedStoreResult {
    stored,     // every byte is in the file's pages
    fault,      // a page was past the file's end, or the system had no page for it
    map_failed, // `error` says why; nothing was stored
};

struct MappedStore {
    MappedStoreResult result = MappedStoreResult::map_failed;
    int error = 0;
};

// Unlike a positioned write, a store past the file's end never reaches the file, so the
// file can never grow by it, whatever its owner does meanwhile. The bytes are stored from
// the last to the first: a fault on a later page comes before any byte is stored.
MappedStore store_through_mapping(int descriptor, off_t offset, char const* bytes,
                                  std::size_t size);
// After the owner cut the file to `file_end` during a store: the bytes below the end get
// `previous` (as they were read before the store) back, those past it the zeros the cut left, so
// the store leaves nothing behind. A page now wholly past the end is gone, and so is what was
// stored in it.
void put_back_after_cut(int descriptor, off_t offset, char const* previous, std::size_t size,
                        off_t file_end);
// Unmaps what a store left mapped: before the file's descriptor is closed.
void release_mapping();
