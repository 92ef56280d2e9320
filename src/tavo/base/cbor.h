// Strict DAG-CBOR: a writer that emits canonical items and a reader that
// accepts only definite lengths, text map keys, 64-bit floats and tag 42 links,
// with a nesting budget. Decoder failures are codec decode errors whose text
// is the diagnostic (`Eof`, `Mismatch { .. }`, `Msg("...")`, ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavo/base/bytes.h"
#include "tavo/base/cid.h"
#include "tavo/base/error.h"
#include "tavo/base/ids.h"
#include "tavo/base/value.h"

namespace tavo {

// CBOR major types.
enum class Major : uint8_t {
  kUint = 0,
  kNint = 1,
  kBytes = 2,
  kText = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,
};

// The tag that marks a link; part of the stored format.
constexpr uint64_t kLinkTag = 42;
// Containers may nest this deep when decoding.
constexpr int kMaxNesting = 256;

// Quotes a message as the `Msg("...")` diagnostic, escaping like a debug string.
std::string msg_diagnostic(std::string_view message);
// Codec errors of the two directions with a `Msg(...)` diagnostic.
Error decode_msg(std::string_view message);
Error encode_msg(std::string_view message);

class CborWriter {
 public:
  explicit CborWriter(Bytes& out) : out_(out) {}

  void head(Major major, uint64_t value) {
    if (value < 24) {
      out_.push_back(static_cast<uint8_t>(static_cast<uint8_t>(major) << 5 | value));
    } else {
      long_head(major, value);
    }
  }
  void uint(uint64_t v) { head(Major::kUint, v); }
  void integer(const Integer& v) { head(v.negative ? Major::kNint : Major::kUint, v.magnitude); }
  void text(std::string_view s) {
    head(Major::kText, s.size());
    raw(as_bytes(s));
  }
  void bytes(ByteView b) {
    head(Major::kBytes, b.size());
    raw(b);
  }
  void boolean(bool b) { out_.push_back(b ? 0xf5 : 0xf4); }
  void null() { out_.push_back(0xf6); }
  // Fails for NaN and the infinities, which DAG-CBOR cannot hold.
  Result<void> f64(double d);
  // Floats held in single precision are written as the exactly equal double.
  Result<void> f32_as_f64(float f) { return f64(static_cast<double>(f)); }
  void link(const Cid& cid);
  void array_header(uint64_t n) { head(Major::kArray, n); }
  void map_header(uint64_t n) { head(Major::kMap, n); }
  // Any value; maps in canonical key order.
  Result<void> value(const Value& v);
  // A map of values in canonical key order (shorter keys first, then bytewise).
  Result<void> value_map(const ValueMap& m);
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }

  Bytes& out() { return out_; }

 private:
  // A head whose argument needs bytes of its own.
  void long_head(Major major, uint64_t value);

  Bytes& out_;
};

// Collects the entries of one map and writes them in canonical order (shorter
// keys first, then bytewise), whatever order they were added in.
class MapBuilder {
 public:
  MapBuilder();
  // The writer refers to this builder's own buffer, so a move rebinds it.
  MapBuilder(MapBuilder&& other) noexcept
      : scratch_(std::move(other.scratch_)),
        entries_(std::move(other.entries_)),
        open_(other.open_) {}
  MapBuilder(const MapBuilder&) = delete;
  MapBuilder& operator=(const MapBuilder&) = delete;
  MapBuilder& operator=(MapBuilder&&) = delete;
  // Starts the entry `key`; write its value through the returned writer
  // before starting the next entry.
  CborWriter& field(std::string_view key);
  // The entry `key` with the byte string `b` as its value, which is copied
  // only once, by finish(): `b` must stay valid until then. For large values.
  void bytes_field(std::string_view key, ByteView b);
  // Adds every entry of `extra` (preserved unknown fields).
  Result<void> fields(const ValueMap& extra);
  // Writes the map. Two entries with the same key are an encode error.
  Result<void> finish(CborWriter& out);
  Result<Bytes> finish();

 private:
  void close_entry();
  struct Entry {
    uint32_t key_start, value_start, end;
    ByteView external;  // value bytes written after [key_start, end)
  };
  Bytes scratch_;
  CborWriter writer_{scratch_};
  std::vector<Entry> entries_;
  bool open_ = false;
};

struct CborHead {
  Major major;
  uint8_t initial;  // the initial byte, for diagnostics
  uint64_t value;   // argument: length, integer or simple value
};

class CborReader {
 public:
  explicit CborReader(ByteView in) : in_(in) {}

  bool at_end() const { return pos_ == in_.size(); }
  size_t position() const { return pos_; }
  // Fails with `TrailingData` unless the input is used up.
  Result<void> expect_end() const;

  Result<CborHead> head();
  // The next initial byte without consuming it; nullopt at the end.
  std::optional<uint8_t> peek() const;
  Result<uint64_t> map_header();
  Result<uint64_t> array_header();
  Result<std::string_view> text();
  Result<ByteView> bytes();
  Result<uint64_t> u64();
  Result<uint32_t> u32();
  Result<bool> boolean();
  Result<double> f64();
  Result<Cid> link();
  // Bytes holding exactly 16, for ids and tree keys.
  Result<Id16> id16(std::string_view name);
  // Consumes a null if one is next.
  bool skip_null();
  Result<Value> value();
  // A map of text keys to values (properties).
  Result<ValueMap> value_map();
  Result<void> skip();

  // Nesting guard for containers decoded by hand: call enter() after reading
  // a container header and leave() after its contents.
  Result<void> enter();
  void leave() { --depth_; }

 private:
  Result<ByteView> take(uint64_t n);
  Result<std::string_view> text_body(const CborHead& h);
  Result<ValueMap> map_body(uint64_t n);
  Result<Value> value_from(const CborHead& h);
  Result<Cid> link_body();

  ByteView in_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// Encodes one value alone.
Result<Bytes> encode_value(const Value& v);
// Decodes exactly one value (no trailing bytes).
Result<Value> decode_value(ByteView bytes);

}  // namespace tavo
