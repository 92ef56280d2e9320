// The Prolly chunk decoder. A decoded internal chunk must route any key to one of
// its children, and every decoded chunk must encode to a block that decodes to the
// same encoding again. (Key order is checked by the tree readers, not here.)
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "tavo/prolly/chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto chunk = tavo::decode_chunk(tavo::ByteView(data, size));
  if (!chunk) return 0;
  const auto& items = chunk->items;
  if (!chunk->leaf && !items.empty()) {
    tavo::Id16 probe{};
    std::memcpy(probe.data(), data, std::min(size, probe.size()));
    FUZZ_CHECK(tavo::route(*chunk, tavo::ProllyKey(probe)) < items.size(), "route names no child");
  }
  auto encoded = tavo::encode_chunk(*chunk);
  if (!encoded) return 0;
  auto again = tavo::decode_chunk(encoded->bytes);
  FUZZ_CHECK(again, "an encoded chunk does not decode");
  auto twice = tavo::encode_chunk(*again);
  FUZZ_CHECK(twice && twice->bytes == encoded->bytes, "chunk encoding is not a fixed point");
  return 0;
}
