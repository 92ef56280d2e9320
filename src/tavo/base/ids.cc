/*
 * Mints, parses, formats and hashes 16-byte ids, and supplies the clock and randomness that
 * minting needs. StableId::mint() locks the one process-wide generator, reads the clock and hands
 * both to uuid_v7_next(), which draws its random bits from a pool refilled by os_random_bytes().
 * Parsing picks the accepted form by text length alone, then packs hex digits two to a byte. The
 * generator's timestamp, counter and pool are shared by all threads, so minting touches them only
 * under its mutex.
 */
#include "tavo/base/ids.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "tavo/base/blake3.h"
#include "tavo/base/cid.h"
#include "tavo/base/strings.h"
#include "tavo/base/uuid_v7.h"

namespace tavo {
namespace {

// The low 42 bits. Shifted right by one it masks a seed to 41 bits, so a fresh counter starts in
// the lower half and has at least 2^41 increments before it overflows.
constexpr uint64_t kCounterMask = (uint64_t{1} << 42) - 1;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe_char(char c) {
  // The casts matter where char is signed: byte 0xC3 would otherwise be negative. It is reported
  // as "byte 0xc3", which keeps error messages printable.
  if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) {
    return cat("`", c, "`");
  }
  return cat("byte 0x", hex_u64(static_cast<unsigned char>(c)));
}

// Parses the hyphenated 8-4-4-4-12 form; `offset` is where it starts in the
// caller's text, for the error positions.
Result<StableId> parse_hyphenated(std::string_view s, size_t offset) {
  // `s` must be exactly 36 characters: less the 4 hyphens that leaves 32 digits, which fill the 16
  // bytes. A longer text would write past the end of `out`.
  Id16 out{};
  int nibble = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place) {
      if (c != '-') {
        return std::unexpected(
            Error::stable_id_not_uuid(cat("invalid group separator: expected `-` at position ",
                                          offset + i + 1, ", found ", describe_char(c))));
      }
      continue;
    }
    int v = hex_value(c);
    if (v < 0) {
      return std::unexpected(
          Error::stable_id_not_uuid(cat("invalid character: expected [0-9a-fA-F], found ",
                                        describe_char(c), " at position ", offset + i + 1)));
    }
    // Even nibbles are the high half of a byte, odd ones the low half: "a7" stores 0xa0, then ORs
    // in 7 to give 0xa7.
    out[nibble / 2] = static_cast<uint8_t>(out[nibble / 2] | (v << (nibble % 2 == 0 ? 4 : 0)));
    ++nibble;
  }
  return StableId(out);
}

// OS randomness drawn in batches: one syscall per id was a large share of
// minting. Used under the generator's lock.
class RandomPool {
 public:
  template <class T>
  T take() {
    T v;
    // Too few bytes left means a full refill, and the remainder is thrown away. With 12 bytes
    // drawn per id, 21 ids use 252 of the 256, and the next 8-byte draw discards the last 4. T
    // must be trivially copyable and no larger than the buffer.
    if (left_ < sizeof v) {
      os_random_bytes(bytes_.data(), bytes_.size());
      left_ = bytes_.size();
    }
    std::memcpy(&v, bytes_.data() + bytes_.size() - left_, sizeof v);
    left_ -= sizeof v;
    return v;
  }

  // Resetting the count is enough: the next take() refills the buffer before it reads from it.
  void drop() { left_ = 0; }

 private:
  std::array<uint8_t, 256> bytes_{};
  size_t left_ = 0;
};

// `mu` guards both `state` and `random`; the timestamp and counter must advance as one step for
// ids to stay ordered across threads.
struct ProcessGenerator {
  std::mutex mu;
  UuidV7State state;
  RandomPool random;
};

ProcessGenerator& process_generator() {
  static ProcessGenerator g;
  // A forked child must not hand out the bytes its parent hands out too.
  static const int registered = pthread_atfork(nullptr, nullptr, [] { g.random.drop(); });
  (void)registered;
  return g;
}

uint64_t now_millis() {
  return now_micros() / 1000;
}

}  // namespace

void os_random_bytes(void* out, size_t len) {
  auto* p = static_cast<uint8_t*>(out);
  // getrandom may return fewer bytes than asked for, so the loop moves on by what arrived. A call
  // interrupted by a signal is retried. The lines after the error branch rely on internal_fault
  // not returning, since `n` is negative there.
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      internal_fault(cat("could not retrieve random bytes for uuid: ", std::strerror(errno)));
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

Id16 uuid_v7_next(UuidV7State& st, uint64_t unix_ms, const UuidRandom& random) {
  // `started` makes the first call seed the counter even when unix_ms is 0. For example, calls at
  // 1000, 1000 and 990 give time 1000 with counters s, s+1 and s+2; a call at 1001 then seeds
  // afresh.
  if (!st.started || unix_ms > st.last_ms) {
    st.started = true;
    st.last_ms = unix_ms;
    st.counter = random.counter_seed() & (kCounterMask >> 1);
  } else {
    // Same millisecond, or the clock went backwards: keep the last timestamp.
    ++st.counter;
    // An exhausted counter borrows the next millisecond, which puts last_ms ahead of the clock.
    // Later calls keep counting there until the clock passes it.
    if (st.counter > kCounterMask) {
      ++st.last_ms;
      st.counter = random.counter_seed() & (kCounterMask >> 1);
    }
  }
  uint64_t ms = st.last_ms;
  uint64_t c = st.counter;
  uint32_t tail = random.tail();
  Id16 b;
  // Big-endian time first, counter next, random tail last: bytewise comparison therefore follows
  // minting order.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  // The 42 counter bits are split 4, 8, 6, 8, 8, 8 from the top down. The version bits (0x70) and
  // variant bits (0x80) are the same in every id, so they do not disturb the order.
  b[6] = static_cast<uint8_t>(0x70 | ((c >> 38) & 0x0f));
  b[7] = static_cast<uint8_t>(c >> 30);
  b[8] = static_cast<uint8_t>(0x80 | ((c >> 24) & 0x3f));
  b[9] = static_cast<uint8_t>(c >> 16);
  b[10] = static_cast<uint8_t>(c >> 8);
  b[11] = static_cast<uint8_t>(c);
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(tail >> (24 - 8 * i));
  return b;
}

StableId StableId::mint() {
  // Both draws run under the generator's lock, taken below.
  static const UuidRandom kOsRandom{
      [] { return process_generator().random.take<uint64_t>(); },
      [] { return process_generator().random.take<uint32_t>(); },
  };
  // The two draws above use the pool without locking. They must not take `mu` themselves, because
  // std::mutex is not recursive and this thread already holds it.
  ProcessGenerator& g = process_generator();
  std::lock_guard lock(g.mu);
  return StableId(uuid_v7_next(g.state, now_millis(), kOsRandom));
}

Result<StableId> StableId::from_bytes(ByteView bytes) {
  // Only the length is checked; the version and variant bits may hold anything.
  if (bytes.size() != 16) return std::unexpected(Error::stable_id_length(bytes.size()));
  Id16 b;
  std::memcpy(b.data(), bytes.data(), 16);
  return StableId(b);
}

Result<StableId> StableId::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // 38 is 36 plus two braces, and 45 is 36 plus the 9-character prefix, so each case passes
  // parse_hyphenated() exactly 36 characters. Hex digits may be in either case, but the prefix
  // must match in lower case.
  switch (text.size()) {
    case 36:
      return parse_hyphenated(text, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return std::unexpected(Error::stable_id_not_uuid(
            "invalid braced form: expected `{` and `}` around a hyphenated uuid"));
      }
      return parse_hyphenated(text.substr(1, 36), 1);
    case 45:
      if (!text.starts_with(kUrn)) {
        return std::unexpected(
            Error::stable_id_not_uuid("invalid urn form: expected the prefix `urn:uuid:`"));
      }
      // The offset makes error positions count from the start of the whole text: a bad first digit
      // is reported at position 10.
      return parse_hyphenated(text.substr(kUrn.size()), kUrn.size());
    case 32: {
      Id16 out{};
      for (size_t i = 0; i < 32; ++i) {
        int v = hex_value(text[i]);
        if (v < 0) {
          return std::unexpected(
              Error::stable_id_not_uuid(cat("invalid character: expected [0-9a-fA-F], found ",
                                            describe_char(text[i]), " at position ", i + 1)));
        }
        out[i / 2] = static_cast<uint8_t>(out[i / 2] | (v << (i % 2 == 0 ? 4 : 0)));
      }
      return StableId(out);
    }
    default:
      return std::unexpected(Error::stable_id_not_uuid(
          cat("invalid length: expected 32, 36, 38 or 45 characters, found ", text.size())));
  }
}

void StableId::format_into(std::span<char, 36> out) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t at = 0;
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // These hyphens land at character positions 8, 13, 18 and 23, the places parse_hyphenated()
    // expects. 32 digits and 4 hyphens fill `out` exactly, with no terminating NUL.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    out[at++] = kDigits[bytes_[i] >> 4];
    out[at++] = kDigits[bytes_[i] & 15];
  }
}

std::string StableId::to_string() const {
  // One allocation, not three: a bulk load formats an id per node.
  std::string out(36, '-');
  format_into(std::span<char, 36>(out.data(), 36));
  return out;
}

std::string ProllyKey::debug_string() const {
  return cat("ProllyKey(", hex_bytes(bytes_), ")");
}

size_t Id16Hash::operator()(const Id16& b) const noexcept {
  // Minted ids start with a timestamp, so mix both halves.
  uint64_t lo, hi;
  // The words are loaded in native byte order, so hash values differ between little- and
  // big-endian machines and suit in-memory tables only.
  std::memcpy(&hi, b.data(), 8);
  std::memcpy(&lo, b.data() + 8, 8);
  uint64_t h = (hi ^ (lo * 0x9E3779B97F4A7C15ull));
  // Multiplication carries differences only towards the high bits; the shifts fold them back into
  // the low bits, which a table may use to pick a bucket.
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

ProllyKey embedding_key(const Cid& node_cid) {
  return ProllyKey(blake3_id16(node_cid.to_bytes()));
}

Id16 blake3_id16(std::span<const uint8_t> data) {
  Blake3Digest d = blake3(data);
  Id16 id;
  std::memcpy(id.data(), d.data(), id.size());
  return id;
}

uint64_t now_micros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A negative time would wrap to a huge unsigned value. Otherwise 2 s and 3500 ns give 2000003.
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace tavo
