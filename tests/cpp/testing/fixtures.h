// Reading the committed cross-check fixtures (tests/fixtures/*.txt, written by
// tests/fixtures/generate.py from independent implementations) and hex helpers.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tavo/base/bytes.h"
#include "tavo/base/strings.h"

namespace tavo::testing {

inline Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  Bytes out;
  if (hex == "-") return out;  // the fixtures' spelling of empty
  EXPECT_EQ(hex.size() % 2, 0u) << hex;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline std::string to_hex(ByteView b) {
  return hex_bytes(b);
}

// The lines of one fixture file split into fields; comments and blank lines
// are dropped. With `max_fields`, the last field keeps the rest of the line.
inline std::vector<std::vector<std::string>> read_fixture(std::string_view name,
                                                          size_t max_fields = 0) {
  std::string path = std::string(TAVO_FIXTURE_DIR) + "/" + std::string(name);
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    size_t pos = 0;
    while (pos <= line.size()) {
      size_t sp = line.find(' ', pos);
      if (sp == std::string::npos || (max_fields != 0 && fields.size() + 1 == max_fields)) {
        fields.push_back(line.substr(pos));
        break;
      }
      fields.push_back(line.substr(pos, sp - pos));
      pos = sp + 1;
    }
    rows.push_back(std::move(fields));
  }
  EXPECT_FALSE(rows.empty()) << path << " has no cases";
  return rows;
}

// A fixture of "name hex" lines as a map.
inline std::map<std::string, Bytes> read_named_hex(std::string_view name) {
  std::map<std::string, Bytes> out;
  for (const auto& row : read_fixture(name)) {
    EXPECT_EQ(row.size(), 2u);
    out[row[0]] = from_hex(row[1]);
  }
  return out;
}

}  // namespace tavo::testing
