#include "lode/pager.h"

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

Result<Page> Pager::read_head(uint64_t page, size_t bytes) {
  if (auto hit = cache_.get(page)) return std::move(*hit);
  return read_stored(page, bytes);
}

Result<Page> Pager::read_stored(uint64_t page, size_t limit) {
  PageNumber pn = LODE_TRY(PageNumber::unpack(page));
  // Checked first so that the offset arithmetic below cannot overflow.
  if (pn.region > file_length() / geometry_.region_bytes()) {
    return fail(
        Error::corrupted("page " + std::to_string(page) + " lies past the end of the file"));
  }
  uint64_t offset = geometry_.offset_of(pn);
  uint64_t length = geometry_.length_of(pn);
  if (offset + length > file_length()) {
    return fail(
        Error::corrupted("page " + std::to_string(page) + " lies past the end of the file"));
  }
  length = std::min<uint64_t>(length, limit);
  std::shared_ptr<uint8_t[]> buf(new uint8_t[length]);
  size_t got = LODE_TRY(file_.read(offset, std::span<uint8_t>(buf.get(), length)));
  if (got != length) {
    return fail(
        Error::corrupted("page " + std::to_string(page) + " lies past the end of the file"));
  }
  return Page{std::move(buf), length};
}

}  // namespace lode
