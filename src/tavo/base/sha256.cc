#include "tavo/base/sha256.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "tavo/base/error.h"

namespace tavo {
namespace {

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Fetching the algorithm once avoids OpenSSL's per-call implicit fetch, which
// costs more than hashing a small block.
const EVP_MD* sha256_md() {
  static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  TAVO_ASSERT(md != nullptr, "OpenSSL provides SHA256");
  return md.get();
}

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> data) {
  // One reusable context per thread: contexts are not thread-safe, and
  // allocating one per digest is measurable at a million blocks per second.
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  Sha256Digest out;
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
  TAVO_ASSERT(ok, "SHA2-256 digest failed");
  return out;
}

}  // namespace tavo
