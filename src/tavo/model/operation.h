// Operation blocks: one change to the repository, naming the view it produced.
// The operation id is the CID of the encoded operation.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavo/base/ids.h"
#include "tavo/base/object_codec.h"
#include "tavo/model/signature.h"

namespace tavo {

struct Operation {
  std::vector<Cid> parents;
  Cid view;
  // Reserved record of rewritten changes; written whenever present, even empty.
  std::optional<std::map<std::string, std::vector<Id16>>> predecessors;
  std::string author;
  std::optional<std::string> agent_id;
  std::optional<std::string> task_id;
  std::optional<std::string> host;
  uint64_t time = 0;
  std::string description;
  std::optional<Signature> signature;
  ValueMap extra;  // preserved unknown fields
  friend bool operator==(const Operation&, const Operation&) = default;
};

// A new operation with no parents and no optional or unknown fields.
Operation new_operation(Cid view, std::string author, uint64_t time, std::string description);

Result<Block> encode_operation(const Operation& op);
Result<Operation> decode_operation(ByteView bytes);

}  // namespace tavo
