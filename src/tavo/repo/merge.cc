#include "tavo/repo/merge.h"

namespace tavo {

Result<Cid> merge_heads(Blockstore&, OpHeadsStore&, std::span<const Cid>) {
  return std::unexpected(Error::io("merging concurrent heads is not built yet"));
}

}  // namespace tavo
