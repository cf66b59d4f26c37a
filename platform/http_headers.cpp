/*
 * Implements HTTP helpers for header text, raw reply headers, URLs and cookies. Helpers shared
 * across the file are ASCII-only case folding (Lower, EqualsNoCase), the token character test and
 * blank trimming. Raw reply headers are scanned through EachHeaderLine and EachHeader, which skip
 * the status line and stop at the first blank line. Validators report failure by returning Fail
 * with an error code, and FindHeader sets ERROR_HTTP_HEADER_NOT_FOUND when nothing matches.
 */
#include "platform/http_headers.h"

#include <algorithm>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/numbers.h"
#include "platform/text.h"

namespace platform::http {

namespace {

// Folds only ASCII A-Z, so the result never depends on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// RFC 9110 token characters.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 maps an ASCII capital onto its lowercase letter ('A' 0x41 becomes 'a' 0x61); other
  // bytes land outside a-z and fall through.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Strips spaces and tabs only, so a stray CR or LF is left for the caller's checks to reject.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Returns the text between the first case-sensitive realm=" and the next quote, or to the end if
// no quote closes it; returns an empty string when there is no realm, e.g. Basic realm="x y" gives
// "x y".
std::u16string ChallengeRealm(std::string_view challenge) {
  const size_t at = challenge.find("realm=\"");
  if (at == std::string_view::npos) return {};
  // 7 is the length of realm=".
  const size_t start = at + 7;
  const size_t end = challenge.find('"', start);
  return Utf8ToUtf16(challenge.substr(start, end == std::string_view::npos ? end : end - start));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// Returns the first match as a pointer into list, valid only while list is unchanged.
const HeaderField* FindField(const HeaderList& list, std::string_view name) {
  for (const auto& f : list) {
    if (EqualsNoCase(f.name, name)) return &f;
  }
  return nullptr;
}

// All or nothing: edits go to a copy that replaces list only after every line passes. Lines split
// on CR LF and empty lines are skipped. An empty value removes the field, and a known name has its
// value replaced. Otherwise the field is appended. For example, "Accept: a\r\nX-B:" sets Accept
// and removes X-B.
bool MergeHeaders(HeaderList& list, std::u16string_view text) {
  const std::string utf8 = Utf16ToUtf8(text);
  HeaderList out = list;
  std::string_view rest = utf8;
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    // Without a CR LF this is the last line; a bare LF stays inside it and fails the name or value
    // check.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(ERROR_HTTP_INVALID_HEADER);
    std::string_view name = line.substr(0, colon);
    // A blank before the colon is tolerated on our side and dropped; it
    // never reaches the wire.
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.empty()) return Fail(ERROR_HTTP_INVALID_HEADER);
    for (unsigned char c : name) {
      if (!IsTokenChar(c)) return Fail(ERROR_HTTP_INVALID_HEADER);
    }
    const std::string_view value = Trim(line.substr(colon + 1));
    for (char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') return Fail(ERROR_HTTP_INVALID_HEADER);
    }
    // Names match in any case, and only the first matching field is replaced or removed.
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const HeaderField& f) { return EqualsNoCase(f.name, name); });
    if (value.empty()) {
      if (it != out.end()) out.erase(it);
    } else if (it != out.end()) {
      // The existing field keeps its own spelling of the name.
      it->value = std::string(value);
    } else {
      out.push_back({std::string(name), std::string(value)});
    }
  }
  list = std::move(out);
  return true;
}

namespace {

// Calls take(line) for each header line of raw reply headers (status line
// first, CR LF or LF line ends; the line end dropped), in their order, up to
// the blank line that ends them or until it returns false.
template <typename Take>
void EachHeaderLine(std::string_view raw, Take take) {
  // The status line is skipped without being passed to take.
  bool first = true;
  while (!raw.empty()) {
    size_t end = raw.find('\n');
    std::string_view line = raw.substr(0, end);
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {  // the status line
      first = false;
      continue;
    }
    // A blank line ends the headers, so a body after it is never scanned.
    if (line.empty() || !take(line)) return;
  }
}

// Calls take(value) for each header called `name` (any case) in raw reply
// headers, in their order, until it returns false.
template <typename Take>
void EachHeader(std::string_view raw, std::string_view name, Take take) {
  EachHeaderLine(raw, [&](std::string_view line) {
    const size_t colon = line.find(':');
    // Lines without a colon are skipped; the name is trimmed, so "Content-Length :" still matches.
    if (colon == std::string_view::npos || !EqualsNoCase(Trim(line.substr(0, colon)), name)) {
      return true;
    }
    return take(Trim(line.substr(colon + 1)));
  });
}

}  // namespace

// Takes the first matching header; a header present with an empty value yields an empty string,
// not nothing.
std::optional<std::string> FindHeader(std::string_view raw, std::string_view name) {
  std::optional<std::string> found;
  EachHeader(raw, name, [&](std::string_view value) {
    found = std::string(value);
    return false;
  });
  if (!found) SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
  return found;
}

namespace {

// A Content-Length value as the transfer library reads it to frame a body:
// blanks, an optional "+", then the decimal digits up to the first other
// character ("+5", "5x", "5;" and "5 5" are all 5, "0x5" is 0). Nothing
// when no digit follows, or for a sign or other white space first (the
// library refuses the reply), or for a number past 63 bits (it ignores the
// line).
std::optional<uint64_t> LengthAsFramed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // Rejects a leading minus or any other non-digit up front, so only "+" or a digit reaches the
  // parser.
  if (value.empty() || (value.front() != '+' && (value.front() < '0' || value.front() > '9'))) {
    return std::nullopt;
  }
  size_t end = 0;
  bool overflow = false;
  const int64_t n = Strtoi64(value, &end, 10, &overflow);
  // end == 0 means no digit was consumed, as for a lone "+".
  if (end == 0 || overflow) return std::nullopt;
  return static_cast<uint64_t>(n);
}

}  // namespace

// Matches only a line that begins with the name and colon at once (any case), and stops at the
// first one.
bool HasTransferCoding(std::string_view raw) {
  constexpr std::string_view kName = "Transfer-Encoding:";
  bool found = false;
  EachHeaderLine(raw, [&](std::string_view line) {
    // A line shorter than kName yields a shorter substring, which fails the size test in
    // EqualsNoCase.
    found = EqualsNoCase(line.substr(0, kName.size()), kName);
    return !found;
  });
  return found;
}

bool ContentLengthsDiffer(std::string_view raw) {
  // A transfer coding frames the body instead of Content-Length, so conflicting lengths do not
  // matter then.
  if (HasTransferCoding(raw)) return false;
  std::optional<uint64_t> seen;
  bool differ = false;
  EachHeader(raw, "Content-Length", [&](std::string_view value) {
    // Walks comma-separated entries across every Content-Length header; entries that do not parse
    // are skipped, so "5, abc" stays consistent.
    while (!differ) {
      const size_t comma = value.find(',');
      if (const auto length = LengthAsFramed(value.substr(0, comma))) {
        // The first parsed length only sets seen; any later differing one, as in "5, 6", ends the
        // scan.
        differ = seen && *seen != *length;
        seen = length;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    return !differ;
  });
  return differ;
}

// Stricter than LengthAsFramed: after trimming, only digits are allowed, with no sign and no
// trailing text.
std::optional<uint64_t> ParseContentLength(std::string_view value) {
  value = Trim(value);
  // 20 digits is the length of UINT64_MAX, so longer input, even with leading zeros, is refused.
  if (value.empty() || value.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // n * 10 + d fits exactly when n <= (UINT64_MAX - d) / 10, so 18446744073709551615 is accepted
    // and 18446744073709551616 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<uint64_t> Request::contentLength() {
  const auto v = header("Content-Length");
  // A missing header and a malformed value both give nothing.
  if (!v) return std::nullopt;
  return ParseContentLength(*v);
}

}  // namespace platform::http

namespace platform::http {

// Accepts only http and https, and writes parts only on success. The authority runs up to the
// first '/', '?' or '#'.
bool SplitUrl(std::string_view url, UrlParts& parts) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Fail(ERROR_INTERNET_INVALID_URL);
  std::string scheme;
  for (char c : url.substr(0, sep)) scheme.push_back(Lower(c));
  uint16_t port = 0;
  if (scheme == "http") {
    port = 80;
  } else if (scheme == "https") {
    port = 443;
  } else {
    return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  }
  std::string_view rest = url.substr(sep + 3);
  const size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string path(slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash));
  if (const size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  // User info is refused outright.
  if (authority.find('@') != std::string_view::npos) return Fail(ERROR_INTERNET_INVALID_URL);
  std::string_view host = authority;
  if (!authority.empty() && authority[0] == '[') {  // IPv6 literal
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(ERROR_INTERNET_INVALID_URL);
    // The brackets stay part of the host.
    host = authority.substr(0, close + 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority[0] != ':') return Fail(ERROR_INTERNET_INVALID_URL);
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    authority = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!authority.empty()) {  // ":port"
    std::string_view digits = authority.substr(1);
    if (digits.empty() || digits.size() > 5) return Fail(ERROR_INTERNET_INVALID_URL);
    uint32_t p = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return Fail(ERROR_INTERNET_INVALID_URL);
      // At most five digits keep p below 100000, so it cannot overflow; the range check follows.
      p = p * 10 + static_cast<uint32_t>(c - '0');
    }
    if (p == 0 || p > 65535) return Fail(ERROR_INTERNET_INVALID_URL);
    port = static_cast<uint16_t>(p);
  }
  if (host.empty()) return Fail(ERROR_INTERNET_INVALID_URL);
  for (char c : host) {
    // Controls, space and both slashes are refused in the host.
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') {
      return Fail(ERROR_INTERNET_INVALID_URL);
    }
  }
  parts.scheme = std::move(scheme);
  parts.host.clear();
  for (char c : host) parts.host.push_back(Lower(c));
  parts.port = port;
  parts.path = std::move(path);
  return true;
}

// The name must be a token; an empty value is allowed, but quotes, separators, controls and DEL in
// it are not.
bool IsValidCookie(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  for (unsigned char c : value) {
    if (c <= ' ' || c == 0x7F || c == ';' || c == ',' || c == '"' || c == '\\') return false;
  }
  return true;
}

std::string DefaultCookiePath(std::string_view urlPath) {
  urlPath = urlPath.substr(0, urlPath.find('?'));
  const size_t last = urlPath.rfind('/');
  // "/a/b/c" gives "/a/b", while "/a", "a" or "" give "/".
  if (last == std::string_view::npos || last == 0) return "/";
  return std::string(urlPath.substr(0, last));
}

bool CookiePathMatches(std::string_view cookiePath, std::string_view requestPath) {
  requestPath = requestPath.substr(0, requestPath.find('?'));
  // A plain prefix test, then a boundary check, so "/docs" matches "/docs" and "/docs/x" but not
  // "/docsx".
  if (requestPath.substr(0, cookiePath.size()) != cookiePath) return false;
  return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' ||
         requestPath[cookiePath.size()] == '/';
}

}  // namespace platform::http
