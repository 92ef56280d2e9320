// Helpers for tests that commit to in-memory repositories: the repository
// on two memory stores, commit options and one-call commits.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "tavo/repo/readonly_repo.h"
#include "tavo/repo/transaction.h"
#include "tavo/store/memory_stores.h"
#include "testing/object_builders.h"

namespace tavo::testing {

// Two in-memory stores and the repository initialised on them.
struct MemoryRepo {
  std::shared_ptr<MemoryBlockstore> blocks = std::make_shared<MemoryBlockstore>();
  std::shared_ptr<MemoryOpHeadsStore> op_heads = std::make_shared<MemoryOpHeadsStore>();
  ReadonlyRepo repo = init();

  ReadonlyRepo init() const {
    auto r = ReadonlyRepo::init(blocks, op_heads);
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }
};

inline CommitOptions options(std::string message = "m", uint64_t time = 1000) {
  CommitOptions o;
  o.author = "tester";
  o.message = std::move(message);
  o.time = time;
  return o;
}

// Like options(), but committed at the current time.
inline CommitOptions now_options() {
  CommitOptions o = options();
  o.time.reset();
  return o;
}

// Commits and fails the test on an error.
inline ReadonlyRepo commit_ok(Transaction tx, CommitOptions o = options()) {
  return ok_or_throw(std::move(tx).commit(std::move(o))).repo;
}

inline Cid add_ok(Transaction& tx, const Node& node) {
  return ok_or_throw(tx.add_node(node));
}

inline Cid add_ok(Transaction& tx, const Edge& edge) {
  return ok_or_throw(tx.add_edge(edge));
}

}  // namespace tavo::testing
