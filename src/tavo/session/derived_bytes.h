// Plain little-endian writing and reading of the derived structures the
// session saves beside a repository. A reader never trusts what it reads:
// every length is checked against what is left.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "tavo/base/bytes.h"
#include "tavo/base/cid.h"
#include "tavo/base/ids.h"

namespace tavo {

// Appends values to a byte buffer and reads them back in the same order, with no tags or padding
// between them, so both sides must agree on the sequence. Numbers are copied as they lie in
// memory; strings and CIDs carry a length in front. The reader's failure is sticky: after one bad
// read every later one yields zero or empty, so a caller may read a whole record and check once at
// the end.
class DerivedWriter {
 public:
  explicit DerivedWriter(Bytes& out) : out_(out) {}

  template <class T>
  void raw(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out_.insert(out_.end(), p, p + sizeof(T));
  }
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void text(const std::string& s) {
    // The length takes four bytes, so "ab" becomes six bytes in all.
    raw(static_cast<uint32_t>(s.size()));
    bytes(s.data(), s.size());
  }
  void id(const Id16& b) { bytes(b.data(), b.size()); }
  void cid(const Cid& c) {
    Bytes b = c.to_bytes();
    raw(static_cast<uint8_t>(b.size()));
    bytes(b.data(), b.size());
  }

 private:
  Bytes& out_;
};

class DerivedReader {
 public:
  explicit DerivedReader(ByteView in) : in_(in) {}

  bool ok() const { return ok_; }
  // False also when bytes are left over, which catches a payload longer than its layout.
  bool at_end() const { return ok_ && pos_ == in_.size(); }

  template <class T>
  T raw() {
    static_assert(std::is_trivially_copyable_v<T>);
    T v{};
    if (const uint8_t* p = take(sizeof(T))) std::memcpy(&v, p, sizeof(T));
    return v;
  }
  // A count of items of at least `item_bytes` each that can still follow.
  uint64_t count(size_t item_bytes) {
    auto n = raw<uint64_t>();
    // Dividing avoids the overflow that n * item_bytes could have. With 20 bytes left and items of
    // 8, a count of 2 passes and 3 fails; a failed count returns 0, so loops over it do not run.
    if (item_bytes != 0 && n > (in_.size() - pos_) / item_bytes) ok_ = false;
    return ok_ ? n : 0;
  }
  const uint8_t* take(size_t n) {
    // pos_ never exceeds the size, so the subtraction cannot wrap.
    if (!ok_ || n > in_.size() - pos_) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::string text() {
    auto n = raw<uint32_t>();
    const uint8_t* p = take(n);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }
  Id16 id() {
    Id16 b{};
    if (const uint8_t* p = take(b.size())) std::memcpy(b.data(), p, b.size());
    return b;
  }
  Cid cid() {
    auto n = raw<uint8_t>();
    const uint8_t* p = take(n);
    if (p == nullptr) return Cid();
    Result<Cid> c = Cid::from_bytes(ByteView(p, n));
    if (!c) ok_ = false;
    return c ? *c : Cid();
  }

 private:
  ByteView in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace tavo
