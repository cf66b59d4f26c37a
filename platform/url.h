#pragma once
// The URL cracker: splits a URL into scheme, host, port, user, password,
// path and extra information, the way the system call it replaces does.
//
//   scheme ":" ["//" [user [":" password] "@"] host [":" port]] path extra
//
// - The scheme is the text before the first ":" (a letter, then letters,
//   digits, "+", "-" or "."); without one the URL fails with
//   ERROR_INTERNET_UNRECOGNIZED_SCHEME.
// - The host ends at the first "/", "?" or "#" after "//"; the user part
//   runs to the last "@" before that. An IPv6 literal keeps its brackets.
// - The port is the scheme's default when none is given (http 80, https
//   443, ftp 21, gopher 70, any other scheme 0). A port that is not a
//   number up to 65535 fails with ERROR_INTERNET_INVALID_URL.
// - The path runs to the first "?" or "#"; the extra information is the
//   rest, "?" or "#" included, so a "#" part stays inside a query. When the
//   caller does not ask for the extra information, the path keeps it.
// - No decoding: escapes stay as they are.
// - http and https need a host (ERROR_INTERNET_INVALID_URL); other schemes
//   may have none.
// - Each asked-for part has a buffer size in UTF-16 units with room for a
//   terminator, as the system counts: a part of that size or longer fails
//   with ERROR_INSUFFICIENT_BUFFER.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace platform {

// Scheme numbers in the system's numbering.
enum class UrlScheme : int {
  kUnknown = -1,
  kFtp = 1,
  kGopher = 2,
  kHttp = 3,
  kHttps = 4,
  kFile = 5,
  kNews = 6,
  kMailto = 7,
  kSocks = 8,
  kJavascript = 9,
  kVbscript = 10,
  kRes = 11,
};

struct UrlParts {
  std::u16string scheme;
  UrlScheme schemeNumber = UrlScheme::kUnknown;
  std::u16string host;
  uint16_t port = 0;
  bool portGiven = false;  // the URL named the port itself
  std::u16string user;
  std::u16string password;
  std::u16string path;
  std::u16string extra;
};

// Buffer sizes of the parts a caller asks for (0: not asked; the part stays
// empty). The default asks for every part without a limit.
struct UrlAsk {
  static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();
  size_t scheme = kUnlimited;
  size_t host = kUnlimited;
  size_t user = kUnlimited;
  size_t password = kUnlimited;
  size_t path = kUnlimited;
  size_t extra = kUnlimited;

  // Every part in buffers of size units each.
  static UrlAsk All(size_t size) { return UrlAsk{size, size, size, size, size, size}; }
};

// urlLength 0 means the text ends at its first NUL character; a NUL inside
// the given length fails with ERROR_INTERNET_INVALID_URL.
bool CrackUrl(std::u16string_view url, UrlParts& parts, const UrlAsk& ask = UrlAsk());

// The scheme's default port, 0 for schemes without one.
uint16_t DefaultPort(UrlScheme scheme);

// Makes a URL fit to send: characters that may not stand in a URL (blanks,
// controls, non-ASCII as UTF-8, and " < > \ ^ ` { | }) are escaped as %XX,
// and "." and ".." segments of the path are resolved (".." never climbs
// above the root). In browser mode the extra information ("?" or "#" and
// what follows) is left exactly as it is. A URL without a scheme fails as
// CrackUrl does.
bool CanonicalizeUrl(std::u16string_view url, std::u16string& out, bool browserMode = true);

}  // namespace platform
