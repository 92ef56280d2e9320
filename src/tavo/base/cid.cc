/*
 * Builds, parses and prints content identifiers. Binary parsing runs through read_prefix(), which
 * tells the bare version 0 form from the varint-coded version 1 form and reports how many bytes it
 * used; from_bytes() adds the demand that nothing follows. In the other direction, append_bytes()
 * produces the binary form that to_string() turns into base58 or base32 text. Hashing happens in
 * mint() and recompute().
 */
#include "tavo/base/cid.h"

#include <algorithm>

#include "tavo/base/blake3.h"
#include "tavo/base/sha256.h"
#include "tavo/base/strings.h"

namespace tavo {
namespace {

// Seven bits go into each byte, lowest first, with the top bit set while more follow: 300 becomes
// 0xac 0x02.
void put_varint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Unsigned varint as multiformats defines it: at most 9 bytes, minimally encoded.
// Returns the error text on failure.
std::optional<std::string> get_varint(ByteView in, size_t& pos, uint64_t& value) {
  value = 0;
  // Nine groups of seven bits make 63, so the largest shift is 56 and stays within the 64-bit
  // value.
  for (int i = 0; i < 9; ++i) {
    if (pos >= in.size()) return "varint: unexpected end of input";
    uint8_t b = in[pos++];
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // A last byte of zero adds no bits: 0x80 0x00 would be a second spelling of 0, and one CID
      // could then have several encodings.
      if (b == 0 && i > 0) return "varint: not minimally encoded";
      return std::nullopt;
    }
  }
  return "varint: overflow (more than 9 bytes)";
}

// `pos` is a copy, so the caller learns the end from the result. The digest is a view into `in`,
// which the Cid constructor then copies.
Result<size_t> read_multihash(ByteView in, size_t pos, uint64_t& code, ByteView& digest) {
  uint64_t len = 0;
  if (auto e = get_varint(in, pos, code)) return std::unexpected(Error::multihash(*e));
  if (auto e = get_varint(in, pos, len)) return std::unexpected(Error::multihash(*e));
  // Checked here because the constructor asserts this limit, and input from outside should yield
  // an error instead.
  if (len > Cid::kMaxDigest) {
    return std::unexpected(
        Error::multihash(cat("digest of ", len, " bytes exceeds the maximum of 64")));
  }
  if (in.size() - pos < len) {
    return std::unexpected(
        Error::multihash(cat("digest truncated: expected ", len, " bytes, got ", in.size() - pos)));
  }
  digest = in.subspan(pos, len);
  return pos + len;
}

}  // namespace

// The digest may have at most kMaxDigest bytes; parsed lengths are checked by read_multihash()
// before they get here.
Cid::Cid(uint8_t version, uint64_t codec, uint64_t hash_code, ByteView digest)
    : version_(version),
      digest_len_(static_cast<uint8_t>(std::min(digest.size(), kMaxDigest))),
      codec_(codec),
      hash_code_(hash_code) {
  TAVO_ASSERT(digest.size() <= kMaxDigest, "cid digest fits 64 bytes");
  std::copy(digest.begin(), digest.end(), digest_.begin());
}

Cid Cid::mint(ByteView block) {
  Sha256Digest d = sha256(block);
  return Cid(1, kDagCbor, kSha256, d);
}

Result<std::pair<Cid, size_t>> Cid::read_prefix(ByteView in) {
  // A version-0 CID is a bare SHA2-256 multihash.
  if (in.size() >= 2 && in[0] == 0x12 && in[1] == 0x20) {
    if (in.size() < 34) {
      return std::unexpected(
          Error::multihash(cat("digest truncated: expected 32 bytes, got ", in.size() - 2)));
    }
    // Two bytes of hash code and length plus 32 of digest make the 34 bytes used. This form names
    // no codec, so DAG-PB is implied.
    return std::pair{Cid(0, kDagPb, kSha256, in.subspan(2, 32)), size_t{34}};
  }
  size_t pos = 0;
  uint64_t version = 0;
  if (auto e = get_varint(in, pos, version)) return std::unexpected(Error::cid(*e));
  if (version != 1) return std::unexpected(Error::cid(cat("unsupported CID version ", version)));
  uint64_t codec = 0;
  if (auto e = get_varint(in, pos, codec)) return std::unexpected(Error::cid(*e));
  uint64_t code = 0;
  ByteView digest;
  size_t end = TAVO_TRY(read_multihash(in, pos, code, digest));
  return std::pair{Cid(1, codec, code, digest), end};
}

Result<Cid> Cid::from_bytes(ByteView bytes) {
  auto [cid, len] = TAVO_TRY(read_prefix(bytes));
  if (len != bytes.size()) {
    return std::unexpected(Error::cid(cat(bytes.size() - len, " trailing bytes after the CID")));
  }
  return cid;
}

void Cid::append_bytes(Bytes& out) const {
  // Version 0 has no version or codec bytes; its first two bytes are what read_prefix() recognises
  // it by.
  if (version_ == 0) {
    out.push_back(static_cast<uint8_t>(hash_code_));
    out.push_back(digest_len_);
  } else {
    put_varint(out, version_);
    put_varint(out, codec_);
    put_varint(out, hash_code_);
    put_varint(out, digest_len_);
  }
  out.insert(out.end(), digest_.begin(), digest_.begin() + digest_len_);
}

Bytes Cid::to_bytes() const {
  Bytes out;
  out.reserve(kMintedSize);
  append_bytes(out);
  return out;
}

std::string Cid::to_string() const {
  Bytes b = to_bytes();
  if (version_ == 0) return base58btc(b);
  // Appended rather than `"b" + ...`, which trips a false -Wrestrict of g++ 12 at -O3.
  std::string out = "b";
  out += base32_lower(b);
  return out;
}

// Hashes `bytes` with this CID's own function and keeps its codec, so that the result can be
// compared. Other hash codes give nullopt, which means unable to check, not a mismatch.
std::optional<Cid> Cid::recompute(ByteView bytes) const {
  if (hash_code_ == kSha256) return Cid(1, codec_, kSha256, sha256(bytes));
  if (hash_code_ == kBlake3) return Cid(1, codec_, kBlake3, blake3(bytes));
  return std::nullopt;
}

std::string base32_lower(ByteView bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    // At most four unused bits remain from earlier bytes, so 12 bits matter at a time. Older ones
    // shift out of the top or are masked off by `& 31`.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right. The byte 0x66 gives 01100, then 110 padded
  // to 11000, which is "my".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::string base58btc(ByteView bytes) {
  static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<uint8_t> digits;
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = bytes[i];
    // Multiplies the number so far by 256 and adds the new byte. For 0x01 0x00 the digits go from
    // {1} to {24, 4}, as 256 is 4 * 58 + 24, and the text is "5R".
    for (uint8_t& d : digits) {
      carry += uint32_t{d} << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  // Leading zero bytes do not change the number, so each is written as a "1" to keep the length
  // recoverable.
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

}  // namespace tavo
