// The DAG-CBOR block decoders. The first input byte picks a decoder, the rest is
// the block. Whatever decodes must encode again, and the encoding of a decoded
// block must be a fixed point: decoding and encoding it once more gives the same
// bytes. Decoders must never throw.
#include <cstdint>

#include "fuzz_check.h"
#include "tavo/base/cbor.h"
#include "tavo/base/cid.h"
#include "tavo/base/ids.h"
#include "tavo/index/adjacency.h"
#include "tavo/index/index_set.h"
#include "tavo/model/commit.h"
#include "tavo/model/edge.h"
#include "tavo/model/embedding.h"
#include "tavo/model/node.h"
#include "tavo/model/operation.h"
#include "tavo/model/view.h"

namespace {

using tavo::Bytes;
using tavo::ByteView;

// Decode, encode, decode, encode: the two encodings must agree.
template <class Decode, class Encode>
void round_trip(ByteView in, Decode decode, Encode encode) {
  auto first = decode(in);
  if (!first) return;
  auto encoded = encode(*first);
  if (!encoded) return;  // a decoded value the encoder refuses (e.g. extra fields)
  auto second = decode(ByteView(encoded->bytes));
  FUZZ_CHECK(second, "an encoded block does not decode");
  auto again = encode(*second);
  FUZZ_CHECK(again && again->bytes == encoded->bytes, "block encoding is not a fixed point");
  FUZZ_CHECK(again->cid == tavo::Cid::mint(again->bytes), "block CID does not match its bytes");
}

// decode_value has no Block-returning encoder.
void value_round_trip(ByteView in) {
  auto v = tavo::decode_value(in);
  if (!v) return;
  auto encoded = tavo::encode_value(*v);
  if (!encoded) return;
  auto second = tavo::decode_value(*encoded);
  FUZZ_CHECK(second, "an encoded value does not decode");
  auto again = tavo::encode_value(*second);
  FUZZ_CHECK(again && *again == *encoded, "value encoding is not a fixed point");
}

void cid_round_trip(ByteView in) {
  auto cid = tavo::Cid::from_bytes(in);
  if (cid) {
    FUZZ_CHECK(tavo::Cid::from_bytes(cid->to_bytes()) == cid, "CID bytes do not round-trip");
    (void)cid->to_string();
  }
  auto text = tavo::as_text(in);
  auto id = tavo::StableId::parse(text);
  FUZZ_CHECK(!id || tavo::StableId::parse(id->to_string()) == id, "id text does not round-trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 11) {
    case 0:
      value_round_trip(in);
      break;
    case 1:
      round_trip(in, tavo::decode_node, tavo::encode_node);
      break;
    case 2:
      round_trip(in, tavo::decode_edge, tavo::encode_edge);
      break;
    case 3:
      round_trip(in, tavo::decode_commit, tavo::encode_commit);
      break;
    case 4:
      round_trip(in, tavo::decode_operation, tavo::encode_operation);
      break;
    case 5:
      round_trip(in, tavo::decode_view, tavo::encode_view);
      break;
    case 6:
      round_trip(in, tavo::decode_embedding_bucket, tavo::encode_embedding_bucket);
      break;
    case 7:
      round_trip(in, tavo::decode_adjacency_bucket, tavo::encode_adjacency_bucket);
      break;
    case 8:
      round_trip(in, tavo::decode_incoming_adjacency_bucket,
                 tavo::encode_incoming_adjacency_bucket);
      break;
    case 9:
      round_trip(in, tavo::decode_index_set, tavo::encode_index_set);
      break;
    case 10:
      cid_round_trip(in);
      break;
  }
  return 0;
}
