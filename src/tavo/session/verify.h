// Checking an open repository end to end: every block reachable from the head
// read and its CID recomputed, every tree checked against its rules, the
// head's index set against a fresh build, and the storage's own checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavo/session/repo_cell.h"

namespace tavo {

struct VerifyReport {
  uint64_t blocks = 0;  // reachable blocks read
  uint64_t chunks = 0;  // tree chunks checked
  bool index_checked = false;
  bool storage_checked = false;
  // One line per problem, "<cid>: what" where a block is to blame; empty when
  // everything is intact.
  std::vector<std::string> problems;
};

// Damage is reported, not failed on: the walk goes on past a bad block (not
// following its links). `deep` also rebuilds the head commit's index set in
// scratch memory and compares it with the stored one. Only a refusing handle
// fails the call.
SessionResult<VerifyReport> verify_repository(RepoCell& cell, bool deep);

}  // namespace tavo
