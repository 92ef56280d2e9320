/*
 * Holds one process-wide sink pointer; a span loads it once at construction and reports to that
 * same sink when destroyed.
 */
#include "tavo/base/trace.h"

#include <atomic>

namespace tavo {
namespace {

std::atomic<TraceSink*> g_sink{nullptr};

}  // namespace

void set_trace_sink(TraceSink* sink) {
  // Pairs with the acquire load in TraceSpan, so a span sees the sink's construction completed.
  g_sink.store(sink, std::memory_order_release);
}

TraceSpan::TraceSpan(std::string_view name, std::string_view target, TraceLevel level)
    : sink_(g_sink.load(std::memory_order_acquire)), record_{name, target, level, {}} {}

TraceSpan::~TraceSpan() {
  if (sink_ != nullptr) sink_->on_close(record_);
}

void TraceSpan::record(std::string_view field, uint64_t value) {
  if (sink_ != nullptr) record_.fields.emplace_back(field, value);
}

}  // namespace tavo
