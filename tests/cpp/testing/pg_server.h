// The PostgreSQL server of the test run: ctest runs the test binaries that
// need one under tests/python/pg_cluster.py, which starts a throwaway cluster
// and sets TAVO_TEST_PG_URL (or TAVO_TEST_PG_SKIP when the server binaries
// are missing).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::testing {

// Why PostgreSQL tests cannot run, or nullopt when a server is there.
inline std::optional<std::string> pg_skip_reason() {
  if (std::getenv("TAVO_TEST_PG_URL") != nullptr) return std::nullopt;
  if (const char* why = std::getenv("TAVO_TEST_PG_SKIP")) return std::string(why);
  return "TAVO_TEST_PG_URL is not set (ctest runs this binary under tests/python/pg_cluster.py, "
         "which starts a server)";
}

// A repository name of the running test's own, new on every call (tests
// repeat, and every run shares the server's database).
inline std::string pg_repo_name(std::string_view suffix = "") {
  static std::atomic<unsigned> calls{0};
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  name += "." + std::to_string(::getpid()) + "." + std::to_string(calls++);
  name += suffix;
  return name;
}

// The server's URL (without a repository) and a URL of repository `repo`.
inline std::string pg_server_url() {
  const char* url = std::getenv("TAVO_TEST_PG_URL");
  return url != nullptr ? url : "";
}
inline std::string pg_url(std::string_view repo, std::string_view extra = "") {
  std::string out = pg_server_url();
  out += out.find('?') == std::string::npos ? '?' : '&';
  out += "repo=";
  for (unsigned char c : repo) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += extra;
  return out;
}

}  // namespace tavo::testing
