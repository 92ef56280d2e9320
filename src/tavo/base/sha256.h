// SHA2-256 through OpenSSL's EVP interface (it uses the CPU's SHA instructions).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tavo {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::span<const uint8_t> data);

}  // namespace tavo
