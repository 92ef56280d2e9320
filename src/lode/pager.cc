/*
 * Serves page bytes from the cache or the file. Apart from read_stored(), the reads look in the
 * cache first, because a page pinned there may not have reached the file yet. A miss goes through
 * extent_of(), which turns a packed page number into a checked byte range, and on to
 * read_exactly(), which refuses a short read. Only read() puts pages into the cache; the other
 * paths fill it just by calling read().
 */
#include "lode/pager.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>

namespace lode {

Result<Page> Pager::read(uint64_t page) {
  if (auto hit = cache_.get(page)) return std::move(*hit);
  Page p = LODE_TRY(read_stored(page));
  cache_.put(page, p, false);
  return p;
}

Result<Page> Pager::read_value_page(uint64_t page) {
  if (auto hit = cache_.get(page)) return std::move(*hit);
  Extent e = LODE_TRY(extent_of(page));
  if (e.length >= kMapBytes) {
    // A mapping starts at a boundary of the system's pages, which may lie
    // before a page of the file.
    static const uint64_t system_page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // With system pages of 4096, a page at offset 10240 has a lead of 2048: the mapping starts at
    // 8192 and is 2048 bytes longer than the page.
    uint64_t lead = e.offset % system_page;
    std::shared_ptr<const uint8_t[]> mapped = LODE_TRY(file_.map(e.offset - lead, lead + e.length));
    if (mapped != nullptr) {
      // Shares ownership of the mapping but points at the page's first byte, so the mapping lives
      // as long as the Page and is released from its real start.
      return Page{std::shared_ptr<const uint8_t[]>(mapped, mapped.get() + lead), e.length};
    }
  }
  return read(page);
}

Result<Page> Pager::read_head(uint64_t page, size_t bytes) {
  if (auto hit = cache_.get(page)) return std::move(*hit);
  // Must stay out of the cache: a later read() would take the head for the whole page. A hit above
  // returns the whole page, so the result can be longer than `bytes`.
  return read_stored(page, bytes);
}

Result<Page> Pager::read_head_or_page(uint64_t page, size_t bytes) {
  if (auto hit = cache_.get(page)) return std::move(*hit);
  if (LODE_TRY(extent_of(page)).length <= kWholeHeadBytes) return read(page);
  return read_stored(page, bytes);
}

namespace {

Error past_the_end(uint64_t page) {
  return Error::corrupted("page " + std::to_string(page) + " lies past the end of the file");
}

}  // namespace

Result<Pager::Extent> Pager::extent_of(uint64_t page) const {
  PageNumber pn = LODE_TRY(PageNumber::unpack(page));
  // Checked first so that the offset arithmetic below cannot overflow.
  if (pn.region > file_length() / geometry_.region_bytes()) return fail(past_the_end(page));
  Extent e{geometry_.offset_of(pn), geometry_.length_of(pn)};
  // Even a read of a few bytes needs the whole page inside the file; a page ending exactly at the
  // file length passes.
  if (e.offset + e.length > file_length()) return fail(past_the_end(page));
  return e;
}

Result<void> Pager::read_exactly(uint64_t page, uint64_t offset, std::span<uint8_t> out) {
  size_t got = LODE_TRY(file_.read(offset, out));
  if (got != out.size()) return fail(past_the_end(page));
  return {};
}

Result<Page> Pager::read_stored(uint64_t page, size_t limit) {
  Extent e = LODE_TRY(extent_of(page));
  uint64_t length = std::min<uint64_t>(e.length, limit);
  // Left uninitialised, since read_exactly() either fills every byte or fails.
  std::shared_ptr<uint8_t[]> buf(new uint8_t[length]);
  LODE_TRY(read_exactly(page, e.offset, std::span<uint8_t>(buf.get(), length)));
  return Page{std::move(buf), length};
}

Result<void> Pager::read_into(uint64_t page, uint64_t from, std::span<uint8_t> out) {
  if (auto hit = cache_.get(page)) {
    // Comparing by subtraction avoids overflow in from + out.size(), and the first test keeps the
    // subtraction from wrapping. In a page of 4096 bytes, 96 bytes from 4000 pass and 97 fail.
    if (from > hit->size || out.size() > hit->size - from) {
      return fail(Error::corrupted("value outside page " + std::to_string(page)));
    }
    std::copy_n(hit->data.get() + from, out.size(), out.begin());
    return {};
  }
  Extent e = LODE_TRY(extent_of(page));
  if (from > e.length || out.size() > e.length - from) {
    return fail(Error::corrupted("value outside page " + std::to_string(page)));
  }
  return read_exactly(page, e.offset + from, out);
}

}  // namespace lode
