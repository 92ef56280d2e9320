/*
 * Splits a PostgreSQL URL into a connection string for libpq, a repository name and the password
 * strings to keep out of messages. parse_pg_url expects text that is_pg_url has accepted, because
 * it measures the scheme by the separator it finds there. Passwords are gathered from both the
 * authority and the query through add_secret, and redact masks them in a text later on.
 */
#include "tavo/store/pg_url.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace tavo {
namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow the percent sign: "%41" has size 3 and passes at i = 0, while
    // "%4" has size 2 and makes the decoding fail.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Error url_error(std::string_view reason) {
  return Error::io(std::string("postgres: ") + std::string(reason));
}

// Both the written and the decoded form of a password, so that neither
// shows in a message.
void add_secret(std::vector<std::string>& secrets, std::string_view raw) {
  if (raw.empty()) return;
  secrets.emplace_back(raw);
  if (std::optional<std::string> decoded = percent_decode(raw); decoded && *decoded != raw) {
    if (!decoded->empty()) secrets.push_back(std::move(*decoded));
  }
}

}  // namespace

bool is_pg_url(std::string_view text) {
  for (std::string_view scheme : kSchemes) {
    if (text.starts_with(scheme)) return true;
  }
  return false;
}

Result<PgTarget> parse_pg_url(std::string_view url) {
  PgTarget target;
  size_t scheme_end = url.find("://") + 3;
  size_t query_at = url.find('?');
  std::string_view base = url.substr(0, query_at);
  std::string_view query = query_at == std::string_view::npos ? "" : url.substr(query_at + 1);

  // user:password@host..., the authority ending at the first '/'.
  std::string_view authority = base.substr(scheme_end);
  authority = authority.substr(0, authority.find('/'));
  // The last '@' ends the user part and the first ':' in it starts the password, so "u:a:b@c@h"
  // records "a:b@c". Without a colon nothing is recorded.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      add_secret(target.secrets, userinfo.substr(colon + 1));
    }
  }

  std::string kept;
  bool have_repo = false;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    size_t eq = param.find('=');
    std::string_view key = param.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : param.substr(eq + 1);
    if (key == "repo") {
      std::optional<std::string> name = percent_decode(value);
      if (!name)
        return std::unexpected(url_error("the URL's repo parameter is not valid percent-encoding"));
      // When repo is given twice the later value wins; the continue keeps the parameter out of the
      // connection string.
      target.repo = std::move(*name);
      have_repo = true;
      continue;
    }
    // The password is noted and still falls through to be kept, since libpq has to receive it.
    if (key == "password") add_secret(target.secrets, value);
    if (param.empty()) continue;
    // Separators are rebuilt from what remains: "?a=1&repo=x&b=2" leaves "?a=1&b=2".
    kept.append(kept.empty() ? "?" : "&").append(param);
  }
  if (!have_repo || target.repo.empty()) {
    return std::unexpected(url_error("the URL names no repository (add ?repo=NAME)"));
  }
  target.conninfo = std::string(base) + kept;
  return target;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  // Longest first, so that a secret inside another one leaves none of it.
  std::vector<const std::string*> order;
  for (const std::string& secret : secrets) order.push_back(&secret);
  std::ranges::sort(order, std::greater{}, [](const std::string* s) { return s->size(); });
  for (const std::string* secret_ptr : order) {
    const std::string& secret = *secret_ptr;
    if (secret.empty()) continue;
    // The search resumes after the three stars, so a secret such as "*" cannot match its own
    // replacement and loop forever.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace tavo
