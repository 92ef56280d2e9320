// The hot paths of content addressing: encoding and addressing a typical node
// block, decoding it, and the keyed BLAKE3 of 64-byte windows. Each figure has
// a reference measured in the same run (SHA2-256 through EVP over the same
// bytes), since the machines are shared and absolute rates drift.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "tavo/base/blake3.h"
#include "tavo/base/cbor.h"
#include "tavo/base/sha256.h"
#include "tavo/model/node.h"

namespace tavo {
namespace {

// A memory as an agent writes it: type, a one-line summary, a few scalar
// properties including the creation time. About 200 bytes encoded.
Node typical_node() {
  Node n;
  n.id = StableId::parse("0189d7c0-3e5b-7cc1-a9f2-0123456789ab").value();
  n.ntype = "Memory";
  n.summary = "User prefers concise answers with code examples in Python.";
  n.props = {
      {"source", Value("chat")},
      {"turn", Value::integer(42)},
      {"confidence", Value(0.87)},
      {"pinned", Value(false)},
      {"tavo:created_at", Value(Integer::from_u64(1700000000000000))},
      {"tavo:updated_at", Value(Integer::from_u64(1700000000000000))},
  };
  return n;
}

const Bytes& typical_block() {
  static const Bytes b = encode_node(typical_node()).value().bytes;
  return b;
}

void BM_NodeEncodeAndAddress(benchmark::State& state) {
  Node n = typical_node();
  for (auto _ : state) {
    auto block = encode_node(n);
    benchmark::DoNotOptimize(block);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["block_bytes"] = static_cast<double>(typical_block().size());
}
BENCHMARK(BM_NodeEncodeAndAddress);

// Reference: the digest alone over the same bytes, the floor of encode+address.
void BM_Sha256NodeBytes(benchmark::State& state) {
  const Bytes& b = typical_block();
  for (auto _ : state) benchmark::DoNotOptimize(sha256(b));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sha256NodeBytes);

void BM_NodeDecode(benchmark::State& state) {
  const Bytes& b = typical_block();
  for (auto _ : state) {
    auto n = decode_node(b);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeDecode);

void BM_Blake3Keyed64(benchmark::State& state) {
  Blake3Key key;
  std::memcpy(key.data(), "whats the Elvish word for friend", key.size());
  uint8_t window[64];
  for (int i = 0; i < 64; ++i) window[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(blake3_keyed(key, window));
    window[0]++;  // a new window each time, as the chunker slides
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Blake3Keyed64);

// Reference for the keyed BLAKE3: SHA2-256 through EVP over the same 64 bytes.
void BM_Sha256_64(benchmark::State& state) {
  uint8_t window[64];
  for (int i = 0; i < 64; ++i) window[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sha256(window));
    window[0]++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sha256_64);

}  // namespace
}  // namespace tavo

BENCHMARK_MAIN();
