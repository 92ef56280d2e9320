/*
 * Encodes and decodes DAG-CBOR. The writer appends to a buffer its caller owns: an item's head
 * goes first, then its payload. MapBuilder lets entries arrive in any order by encoding them into
 * a scratch buffer, then sorts and copies them out in finish(). The reader moves one position over
 * a borrowed view; typed reads call head() and, for strings, take(), while value() recurses
 * through containers under the nesting budget. Errors come back as results without rewinding the
 * position or removing bytes already written, so drop the reader or the output after a failure.
 */
#include "tavo/base/cbor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "tavo/base/strings.h"

namespace tavo {
namespace {

// The byte is the whole initial byte, not just its major: a three-character text (0x63) met where
// a map is wanted reports major 5 and byte 99.
Error mismatch(Major expect, uint8_t byte) {
  return Error::decode(
      cat("Mismatch { expect_major: ", static_cast<int>(expect), ", byte: ", int{byte}, " }"));
}
Error type_mismatch(std::string_view name, uint8_t byte) {
  return Error::decode(cat("TypeMismatch { name: \"", name, "\", byte: ", int{byte}, " }"));
}
Error unsupported(uint8_t byte) {
  return Error::decode(cat("Unsupported { byte: ", int{byte}, " }"));
}

}  // namespace

std::string msg_diagnostic(std::string_view message) {
  std::string out = "Msg(\"";
  for (char ch : message) {
    // With a signed char, bytes of multi-byte UTF-8 would be negative and pass the `c < 0x20` test
    // below, so they would be escaped as control characters.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += cat("\\u{", hex_u64(c), "}");
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\")";
  return out;
}

Error decode_msg(std::string_view message) {
  return Error::decode(msg_diagnostic(message));
}
Error encode_msg(std::string_view message) {
  return Error::encode(msg_diagnostic(message));
}

// ---- Writer ----

void CborWriter::long_head(Major major, uint64_t v) {
  // head() handles values under 24 itself, as they fit in the initial byte. Here the major fills
  // the top three bits and the low five hold 24 to 27, which announce 1, 2, 4 or 8 argument bytes.
  // The unsigned integer 500 needs n = 2 and becomes 0x19 0x01 0xf4.
  auto m = static_cast<uint8_t>(static_cast<uint8_t>(major) << 5);
  // Shortest form: one initial byte, then 1, 2, 4 or 8 big-endian bytes,
  // appended in one step.
  int n = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffff ? 4 : 8;
  uint8_t buf[9];
  buf[0] = static_cast<uint8_t>(m | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27));
  for (int i = 0; i < n; ++i) buf[1 + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  out_.insert(out_.end(), buf, buf + 1 + n);
}

// The double is written at full width even when a shorter float could hold it, because the reader
// accepts nothing but 0xfb. That byte is major 7 with 27 in the low bits, so eight big-endian
// bytes follow. The finite check comes first, so a refused number leaves the buffer untouched.
Result<void> CborWriter::f64(double d) {
  if (!std::isfinite(d)) {
    return std::unexpected(encode_msg("Float must be a finite number, not Infinity or NaN"));
  }
  uint64_t bits = std::bit_cast<uint64_t>(d);
  uint8_t buf[9] = {0xfb};
  for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  out_.insert(out_.end(), buf, buf + 9);
  return {};
}

void CborWriter::link(const Cid& cid) {
  ByteView digest = cid.digest();
  // The digest size belongs to the test because kHead has fixed lengths: 0x25 is 37, five bytes
  // from the prefix to the digest length plus 32 of digest. Other CIDs take the general path
  // below, which has the same layout.
  if (cid.version() == 1 && cid.codec() == Cid::kDagCbor && cid.hash_code() == Cid::kSha256 &&
      digest.size() == 32) {
    // The links the system mints, hundreds to a tree chunk, in one append:
    // tag 42, a byte string of 37 holding the identity multibase prefix, the
    // CID's varints (1, 0x71, 0x12, 32) and its digest.
    static constexpr uint8_t kHead[] = {0xd8, 0x2a, 0x58, 0x25, 0x00, 0x01, 0x71, 0x12, 0x20};
    uint8_t buf[sizeof kHead + 32];
    std::copy(std::begin(kHead), std::end(kHead), buf);
    std::copy(digest.begin(), digest.end(), buf + sizeof kHead);
    raw({buf, sizeof buf});
    return;
  }
  head(Major::kTag, kLinkTag);
  // The CID is built in a buffer of its own because the byte string's length has to be written
  // before its contents.
  Bytes b;
  b.reserve(1 + Cid::kMintedSize);
  b.push_back(0x00);  // multibase identity prefix
  cid.append_bytes(b);
  bytes(b);
}

// A non-finite double, at whatever depth, is what makes this fail. Items written before it stay in
// the buffer, including container heads that promise more elements than follow.
Result<void> CborWriter::value(const Value& v) {
  return std::visit(
      [&](const auto& x) -> Result<void> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          null();
        } else if constexpr (std::is_same_v<T, bool>) {
          boolean(x);
        } else if constexpr (std::is_same_v<T, Integer>) {
          integer(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return f64(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          text(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          bytes(x);
        } else if constexpr (std::is_same_v<T, ValueList>) {
          array_header(x.size());
          for (const Value& e : x) TAVO_TRY(value(e));
        } else if constexpr (std::is_same_v<T, ValueMap>) {
          return value_map(x);
        } else if constexpr (std::is_same_v<T, Cid>) {
          link(x);
        }
        return {};
      },
      v.variant());
}

Result<void> CborWriter::value_map(const ValueMap& m) {
  // The map holds its keys bytewise, so ordering its entries by key length
  // alone, stably, gives the canonical order: shorter keys first, then
  // bytewise. Small maps are ordered in place on the stack, without allocating.
  using Entry = const ValueMap::value_type*;
  // Keys held as "aa", "b", "c" must come out as "b", "c", "aa". Comparing lengths alone gives
  // this only while the sort is stable, since "b" and "c" count as equal here.
  auto shorter = [](Entry a, Entry b) { return a->first.size() < b->first.size(); };
  constexpr size_t kSmall = 32;
  Entry small[kSmall];
  std::vector<Entry> large;
  std::span<Entry> order;
  if (m.size() <= kSmall) {
    size_t n = 0;
    for (const auto& e : m) {
      // Insertion sort: stable, and quick for the few keys of a property map.
      size_t i = n++;
      // The strict comparison stops at a key of equal length, which keeps such keys in their
      // bytewise order.
      while (i > 0 && shorter(&e, small[i - 1])) {
        small[i] = small[i - 1];
        --i;
      }
      small[i] = &e;
    }
    order = {small, n};
  } else {
    large.reserve(m.size());
    for (const auto& e : m) large.push_back(&e);
    std::stable_sort(large.begin(), large.end(), shorter);
    order = large;
  }
  map_header(m.size());
  for (Entry e : order) {
    text(e->first);
    TAVO_TRY(value(e->second));
  }
  return {};
}

// ---- MapBuilder ----

MapBuilder::MapBuilder() {
  // Room for a typical block, so that building one does not regrow the buffers.
  scratch_.reserve(256);
  entries_.reserve(16);
}

// The end of a value is known only when the next entry starts or the map is finished. Clearing
// open_ makes repeated calls harmless, which matters because one finish() calls the other, and
// because after sorting back() may be a different entry.
void MapBuilder::close_entry() {
  if (open_) entries_.back().end = static_cast<uint32_t>(scratch_.size());
  open_ = false;
}

// Entries record offsets, not pointers, as scratch_ may reallocate while it grows. Adding the key
// "a" with the value 1 to an empty builder stores 0x61 0x61 0x01, with key_start 0, value_start 2
// and, once closed, end 3.
CborWriter& MapBuilder::field(std::string_view key) {
  close_entry();
  Entry e{};
  e.key_start = static_cast<uint32_t>(scratch_.size());
  writer_.text(key);
  e.value_start = static_cast<uint32_t>(scratch_.size());
  entries_.push_back(e);
  open_ = true;
  return writer_;
}

// Only the key and the byte string's head go into scratch_. The contents are remembered as a view,
// and finish() puts them directly after that head.
void MapBuilder::bytes_field(std::string_view key, ByteView b) {
  field(key).head(Major::kBytes, b.size());
  entries_.back().external = b;
}

// A key that was also added through field() is not noticed here; finish() reports it.
Result<void> MapBuilder::fields(const ValueMap& extra) {
  for (const auto& [k, v] : extra) TAVO_TRY(field(k).value(v));
  return {};
}

Result<void> MapBuilder::finish(CborWriter& out) {
  close_entry();
  // The slice includes the text head, so the length takes part in the comparison: "b" is 0x61 0x62
  // and "aa" is 0x62 0x61 0x61, which puts "b" first.
  auto key = [&](const Entry& e) {
    return ByteView(scratch_.data() + e.key_start, e.value_start - e.key_start);
  };
  // Encoded keys order shorter keys first, then bytewise: the canonical order.
  std::sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
    return std::ranges::lexicographical_compare(key(a), key(b));
  });
  // After sorting, equal keys are neighbours, so one pass finds them. It runs before the header is
  // written, so a duplicate leaves `out` unchanged.
  for (size_t i = 1; i < entries_.size(); ++i) {
    if (std::ranges::equal(key(entries_[i - 1]), key(entries_[i]))) {
      // The key is decoded again to name it in the message. The reader checks UTF-8 and the writer
      // does not, hence the fallback to "?".
      CborReader r(key(entries_[i]));
      auto k = r.text();
      return std::unexpected(encode_msg(cat("duplicate map key `", k ? *k : "?", "`")));
    }
  }
  out.map_header(entries_.size());
  for (const Entry& e : entries_) {
    // Key and value lie next to each other in scratch_, so one copy moves both. The external view
    // is empty except for entries made by bytes_field().
    out.raw(ByteView(scratch_.data() + e.key_start, e.end - e.key_start));
    out.raw(e.external);
  }
  return {};
}

Result<Bytes> MapBuilder::finish() {
  close_entry();
  // Nine bytes is the longest possible map head. External values are not in scratch_, so their
  // sizes are added separately, and the output needs one allocation.
  size_t size = scratch_.size() + 9;
  for (const Entry& e : entries_) size += e.external.size();
  Bytes out;
  out.reserve(size);
  CborWriter w(out);
  TAVO_TRY(finish(w));
  return out;
}

// ---- Reader ----

Result<void> CborReader::expect_end() const {
  if (!at_end()) return std::unexpected(Error::decode("TrailingData"));
  return {};
}

std::optional<uint8_t> CborReader::peek() const {
  if (pos_ >= in_.size()) return std::nullopt;
  return in_[pos_];
}

// The length comes from the input and may be any 64-bit number, so it is compared with what is
// left; pos_ + n could wrap. The result is a view into the input and is valid only as long as
// those bytes are.
Result<ByteView> CborReader::take(uint64_t n) {
  size_t left = in_.size() - pos_;
  if (n > left) {
    return std::unexpected(Error::decode(cat("ReadEof(needed ", n, " bytes, ", left, " left)")));
  }
  ByteView out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<CborHead> CborReader::head() {
  if (pos_ >= in_.size()) return std::unexpected(Error::decode("Eof"));
  uint8_t b = in_[pos_++];
  auto major = static_cast<Major>(b >> 5);
  uint8_t ai = b & 31;
  uint64_t v = 0;
  if (ai < 24) {
    v = ai;
  } else if (ai <= 27) {
    // The values 24, 25, 26 and 27 give 1, 2, 4 and 8 bytes. For 0x19 0x01 0xf4, two bytes are
    // folded together as 0x01 << 8 | 0xf4, which is 500.
    size_t len = size_t{1} << (ai - 24);
    if (in_.size() - pos_ < len) {
      return std::unexpected(
          Error::decode(cat("ReadEof(needed ", len, " bytes, ", in_.size() - pos_, " left)")));
    }
    for (size_t i = 0; i < len; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += len;
  } else if (ai == 31 && (major == Major::kBytes || major == Major::kText ||
                          major == Major::kArray || major == Major::kMap)) {
    return std::unexpected(Error::decode("IndefiniteSize"));
  } else {
    // This takes the reserved values 28 to 30, and 31 on integers, tags and major 7, where it is
    // the break byte.
    return std::unexpected(unsupported(b));
  }
  return CborHead{major, b, v};
}

Result<uint64_t> CborReader::map_header() {
  CborHead h = TAVO_TRY(head());
  if (h.major != Major::kMap) return std::unexpected(mismatch(Major::kMap, h.initial));
  return h.value;
}

Result<uint64_t> CborReader::array_header() {
  CborHead h = TAVO_TRY(head());
  if (h.major != Major::kArray) return std::unexpected(mismatch(Major::kArray, h.initial));
  return h.value;
}

Result<std::string_view> CborReader::text() {
  CborHead h = TAVO_TRY(head());
  if (h.major != Major::kText) return std::unexpected(mismatch(Major::kText, h.initial));
  return text_body(h);
}

// Kept apart from text() so that value_from(), which has already consumed the head, can share the
// UTF-8 check. The returned text still points into the input.
Result<std::string_view> CborReader::text_body(const CborHead& h) {
  ByteView b = TAVO_TRY(take(h.value));
  std::string_view s = as_text(b);
  size_t bad_len = 0;
  size_t valid = utf8_valid_up_to(s, bad_len);
  if (valid != s.size()) {
    return std::unexpected(Error::decode(
        cat("InvalidUtf8(invalid utf-8 sequence of ", bad_len, " bytes from index ", valid, ")")));
  }
  return s;
}

Result<ByteView> CborReader::bytes() {
  CborHead h = TAVO_TRY(head());
  if (h.major != Major::kBytes) return std::unexpected(mismatch(Major::kBytes, h.initial));
  return take(h.value);
}

Result<uint64_t> CborReader::u64() {
  CborHead h = TAVO_TRY(head());
  if (h.major != Major::kUint) return std::unexpected(mismatch(Major::kUint, h.initial));
  return h.value;
}

Result<uint32_t> CborReader::u32() {
  uint64_t v = TAVO_TRY(u64());
  if (v > UINT32_MAX) {
    return std::unexpected(
        Error::decode("CastOverflow(out of range integral type conversion attempted)"));
  }
  return static_cast<uint32_t>(v);
}

Result<bool> CborReader::boolean() {
  CborHead h = TAVO_TRY(head());
  if (h.initial == 0xf4) return false;
  if (h.initial == 0xf5) return true;
  return std::unexpected(type_mismatch("bool", h.initial));
}

Result<double> CborReader::f64() {
  CborHead h = TAVO_TRY(head());
  // Testing the initial byte rather than the major rejects half and single floats, and ensures
  // that the argument holds all 64 bits of a double.
  if (h.initial != 0xfb) return std::unexpected(type_mismatch("f64", h.initial));
  double d = std::bit_cast<double>(h.value);
  if (!std::isfinite(d)) {
    return std::unexpected(decode_msg("Float must be a finite number, not Infinity or NaN"));
  }
  return d;
}

// Reads what follows the tag; link() and value_from() have both consumed and checked the tag head
// by then.
Result<Cid> CborReader::link_body() {
  CborHead h = TAVO_TRY(head());
  if (h.major != Major::kBytes) return std::unexpected(type_mismatch("CID", h.initial));
  ByteView b = TAVO_TRY(take(h.value));
  // The links of every CID the system mints (identity prefix, version 1,
  // DAG-CBOR, SHA2-256, 32-byte digest) skip the general CID parser.
  if (b.size() == 1 + Cid::kMintedSize && b[0] == 0x00 && b[1] == 0x01 && b[2] == Cid::kDagCbor &&
      b[3] == Cid::kSha256 && b[4] == 0x20) {
    // The first five bytes were compared one by one, which works because each of these varints is
    // below 0x80 and takes a single byte. What remains is the digest.
    return Cid(1, Cid::kDagCbor, Cid::kSha256, b.subspan(5));
  }
  if (b.empty() || b[0] != 0x00) {
    return std::unexpected(decode_msg("invalid link: expected the multibase identity prefix 0x00"));
  }
  auto cid = Cid::from_bytes(b.subspan(1));
  if (!cid) return std::unexpected(decode_msg(cat("invalid link: ", cid.error().inner_message())));
  return *cid;
}

Result<Cid> CborReader::link() {
  CborHead h = TAVO_TRY(head());
  if (h.major != Major::kTag) return std::unexpected(mismatch(Major::kTag, h.initial));
  if (h.value != kLinkTag) return std::unexpected(type_mismatch("CBOR tag", h.initial));
  return link_body();
}

Result<Id16> CborReader::id16(std::string_view name) {
  ByteView b = TAVO_TRY(bytes());
  if (b.size() != 16) {
    return std::unexpected(Error::decode(
        cat("RequireLength { name: \"", name, "\", expect: 16, value: ", b.size(), " }")));
  }
  Id16 out;
  std::memcpy(out.data(), b.data(), 16);
  return out;
}

// Any other item is left unread, so an optional field can test for null and then read its value
// normally.
bool CborReader::skip_null() {
  if (pos_ < in_.size() && in_[pos_] == 0xf6) {
    ++pos_;
    return true;
  }
  return false;
}

// The count rises before the test, so 256 nested containers pass and the next one fails. Error
// returns in value_from() and map_body() skip leave(), which leaves the depth raised.
Result<void> CborReader::enter() {
  if (++depth_ > kMaxNesting) return std::unexpected(Error::decode("DepthLimit"));
  return {};
}

Result<Value> CborReader::value() {
  CborHead h = TAVO_TRY(head());
  return value_from(h);
}

Result<Value> CborReader::value_from(const CborHead& h) {
  switch (h.major) {
    case Major::kUint:
      return Value(Integer{false, h.value});
    case Major::kNint:
      // The raw argument is kept, and CBOR defines the number as -1 minus it: -1 has magnitude 0
      // and -500 has 499. This way the full 64-bit range fits.
      return Value(Integer{true, h.value});
    case Major::kBytes: {
      ByteView b = TAVO_TRY(take(h.value));
      // Copied, like text below, so that the value can outlive the input.
      return Value(Bytes(b.begin(), b.end()));
    }
    case Major::kText:
      return Value(std::string(TAVO_TRY(text_body(h))));
    case Major::kArray: {
      TAVO_TRY(enter());
      ValueList list;
      // Every element takes at least one byte, which bounds the reservation.
      list.reserve(std::min<uint64_t>(h.value, in_.size() - pos_));
      for (uint64_t i = 0; i < h.value; ++i) list.push_back(TAVO_TRY(value()));
      leave();
      return Value(std::move(list));
    }
    case Major::kMap:
      return Value(TAVO_TRY(map_body(h.value)));
    case Major::kTag:
      if (h.value != kLinkTag) return std::unexpected(type_mismatch("CBOR tag", h.initial));
      return Value(TAVO_TRY(link_body()));
    case Major::kSimple:
      switch (h.initial) {
        case 0xf4:
          return Value(false);
        case 0xf5:
          return Value(true);
        case 0xf6:
          return Value(Null{});
        case 0xfb: {
          double d = std::bit_cast<double>(h.value);
          if (!std::isfinite(d)) {
            return std::unexpected(
                decode_msg("Float must be a finite number, not Infinity or NaN"));
          }
          return Value(d);
        }
        default:
          // undefined, half and single floats, other simple values
          return std::unexpected(unsupported(h.initial));
      }
  }
  return std::unexpected(unsupported(h.initial));
}

Result<ValueMap> CborReader::map_body(uint64_t n) {
  TAVO_TRY(enter());
  ValueMap map;
  for (uint64_t i = 0; i < n; ++i) {
    std::string key(TAVO_TRY(text()));
    Value v = TAVO_TRY(value());
    // emplace() refuses a key that is already present, so a repeat is an error instead of silently
    // dropping one of the two values.
    if (!map.emplace(std::move(key), std::move(v)).second) {
      return std::unexpected(decode_msg("Duplicate map key"));
    }
  }
  leave();
  return map;
}

Result<ValueMap> CborReader::value_map() {
  return map_body(TAVO_TRY(map_header()));
}

// The item is fully decoded and thrown away, so skipped data must pass the same UTF-8, nesting and
// duplicate key checks as data that is used.
Result<void> CborReader::skip() {
  TAVO_TRY(value());
  return {};
}

Result<Bytes> encode_value(const Value& v) {
  Bytes out;
  CborWriter w(out);
  TAVO_TRY(w.value(v));
  return out;
}

// Text and byte strings inside the result are copies, so `bytes` need not outlive it.
Result<Value> decode_value(ByteView bytes) {
  CborReader r(bytes);
  Value v = TAVO_TRY(r.value());
  TAVO_TRY(r.expect_end());
  return v;
}

}  // namespace tavo
