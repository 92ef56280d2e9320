// The scratch a tree rewrite works in, lent from one rewrite to the next. A
// commit rewrites several trees, and small commits come in long runs: each
// rewrite reserving its buffers anew cost a few dozen allocations a tree.
#pragma once

#include <memory>
#include <mutex>

namespace tavo {

struct RewriteBuffers;  // what rewrite_tree keeps in them
struct RewriteBuffersFree {
  void operator()(RewriteBuffers* buffers) const;
};
using RewriteBuffersPtr = std::unique_ptr<RewriteBuffers, RewriteBuffersFree>;

// One spare set, held by one rewrite at a time: a rewrite takes it (or, when
// another holds it, works in buffers of its own) and gives it back at the end.
class SpareRewriteBuffers {
 public:
  RewriteBuffersPtr take() {
    std::lock_guard lock(mu_);
    return std::move(spare_);
  }
  void give(RewriteBuffersPtr buffers) {
    std::lock_guard lock(mu_);
    if (spare_ == nullptr) spare_ = std::move(buffers);
  }

 private:
  std::mutex mu_;
  RewriteBuffersPtr spare_;
};

}  // namespace tavo
