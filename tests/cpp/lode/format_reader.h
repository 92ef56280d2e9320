// A reader that knows only the stored file layout, written apart from the engine,
// to show that the engine's files can be read by the format alone.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lode_test {

struct ReadTableResult {
  int kind = 0;
  std::string key_type;  // without the classification byte
  std::string value_type;
  std::map<std::string, std::string> entries;
};

// Reads every table of the committed state the slot rules select. Every page is
// checked against the checksum its parent holds. Throws std::runtime_error on any
// violation of the format.
std::map<std::string, ReadTableResult> read_all_tables(const std::vector<uint8_t>& file);

}  // namespace lode_test
