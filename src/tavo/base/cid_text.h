// Reading the text form of a CID back.
#pragma once

#include <string_view>

#include "tavo/base/cid.h"
#include "tavo/base/error.h"

namespace tavo {

// The text form of a CIDv1: "b" followed by the base32 lower-case digits of
// its binary form. Other multibases are refused, as is anything malformed
// (both as Error::cid).
Result<Cid> parse_cid(std::string_view text);

}  // namespace tavo
