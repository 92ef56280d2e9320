// Named trace spans with counter fields. No sink is installed by default, so a
// span costs a few stores; tests and embedders may install one.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo {

enum class TraceLevel : uint8_t { kDebug, kInfo };

struct TraceRecord {
  std::string_view name;
  std::string_view target;
  TraceLevel level;
  // Fields in the order they were recorded; booleans are 0 or 1.
  std::vector<std::pair<std::string_view, uint64_t>> fields;
};

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // Called once per span, when it closes, on the thread that ran it.
  virtual void on_close(const TraceRecord& span) = 0;
};

// Installs the process-wide sink (nullptr removes it). The sink must outlive
// every span that may close while it is installed.
void set_trace_sink(TraceSink* sink);

class TraceSpan {
 public:
  TraceSpan(std::string_view name, std::string_view target, TraceLevel level);
  ~TraceSpan();
  TraceSpan(const TraceSpan&) = delete;
  TraceSpan& operator=(const TraceSpan&) = delete;

  void record(std::string_view field, uint64_t value);

 private:
  TraceSink* sink_;
  TraceRecord record_;
};

}  // namespace tavo
