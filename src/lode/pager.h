// Page reads through the cache, with the file as backing store.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <span>

#include "lode/error.h"
#include "lode/file.h"
#include "lode/format.h"
#include "lode/page_cache.h"

namespace lode {

class Pager {
 public:
  // Value pages at least this long are mapped from a file that maps them
  // (File::map) instead of being read and cached.
  static constexpr uint64_t kMapBytes = uint64_t{256} << 10;

  // Only the page size and region geometry of `g` are used; they never change.
  Pager(File& file, const Geometry& g, size_t cache_bytes, uint64_t file_length)
      : file_(file), geometry_(g), cache_(cache_bytes), file_length_(file_length) {}

  // The page's bytes, from the cache or else the file (then cached). A page number
  // that is malformed or lies past the end of the file is corruption.
  Result<Page> read(uint64_t page);
  // Reads from the file only, leaving the cache alone: for checks of what is stored.
  // At most `limit` bytes are read.
  Result<Page> read_stored(uint64_t page, size_t limit = std::numeric_limits<size_t>::max());
  // read() for the page of a large value kept alone: from a file that maps
  // it, a page of at least kMapBytes comes back mapped, and is not cached.
  Result<Page> read_value_page(uint64_t page);
  // The first `bytes` bytes of the page (fewer when it is shorter): the cached page
  // when there is one, else a read of just that much, not cached.
  Result<Page> read_head(uint64_t page, size_t bytes);
  // read_head(), except that a page of at most kWholeHeadBytes is read whole,
  // and cached: for readers that mostly want the rest next, where one read of
  // a few pages costs about what one of a few bytes does.
  Result<Page> read_head_or_page(uint64_t page, size_t bytes);
  static constexpr uint64_t kWholeHeadBytes = uint64_t{16} << 10;

  // Copies out.size() bytes from `from` bytes into the page: from the cached page
  // when there is one, else straight from the file into `out`, not cached.
  Result<void> read_into(uint64_t page, uint64_t from, std::span<uint8_t> out);

  PageCache& cache() { return cache_; }
  uint32_t page_size() const { return geometry_.page_size; }
  uint64_t max_page_bytes() const { return uint64_t{geometry_.page_size} << geometry_.max_order(); }
  // Called by the writer after the file has grown or been synced to a new length.
  void set_file_length(uint64_t length) { file_length_.store(length, std::memory_order_release); }
  uint64_t file_length() const { return file_length_.load(std::memory_order_acquire); }

 private:
  struct Extent {
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  // Where the page lies in the file; corruption when it lies past the end.
  Result<Extent> extent_of(uint64_t page) const;
  Result<void> read_exactly(uint64_t page, uint64_t offset, std::span<uint8_t> out);

  File& file_;
  Geometry geometry_;
  PageCache cache_;
  std::atomic<uint64_t> file_length_;
};

}  // namespace lode
