#pragma once
// Request and reply header texts shared by the HTTP layer and its test
// double: parsing caller-given header lines, and looking a header up in a
// reply's raw header text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct HeaderField {
  std::string name;
  std::string value;
};
using HeaderList = std::vector<HeaderField>;

// Merges "Name: value" lines separated by CR LF (a last line may lack it)
// into `list`: a header of the same name (any case) is replaced in place, a
// new one appended, an empty value removes it. Blanks around the value are
// dropped. The text is converted to UTF-8. Refuses (false,
// ERROR_HTTP_INVALID_HEADER, `list` unchanged) a line without a name, a
// name that is not a token, or a value holding a lone CR, LF or NUL.
bool MergeHeaders(HeaderList& list, std::u16string_view text);

// The value of the first header called `name` (any case) in raw reply
// headers (status line first, CR LF or LF line ends), blanks trimmed.
std::optional<std::string> FindHeader(std::string_view raw, std::string_view name);

// Finds a header in a list (any case); null when absent.
const HeaderField* FindField(const HeaderList& list, std::string_view name);

// True when libcurl reads a transfer coding in raw reply headers and so
// frames the body without its Content-Length: by the chunks, or, for any
// other coding (or none named), by the connection's close. It reads one
// from a line that starts with "Transfer-Encoding:" (any case), whatever
// its value; a line with a blank before the name or before the colon is
// one it ignores.
bool HasTransferCoding(std::string_view raw);

// True when the Content-Length headers of raw reply headers (one may hold
// a comma-separated list) name two different lengths: the reply's body
// cannot be told from what follows it. Each value counts as the length
// libcurl frames the body by when it is the one it takes: blanks, an
// optional "+", then the digits up to the first other character, so "5",
// "+5", "5x", "5;" and "5 5" are all 5. Equal repeats are one length; a
// value without such a number takes no part, and no length does beside a
// transfer coding (HasTransferCoding).
bool ContentLengthsDiffer(std::string_view raw);

// A decimal Content-Length value; nothing when it is not a plain number
// that fits 64 bits.
std::optional<uint64_t> ParseContentLength(std::string_view value);

// An absolute http or https URL split into its parts; the scheme is lower
// case, the port is the scheme's default when absent, the path starts with
// "/" (query included). False with ERROR_INTERNET_UNRECOGNIZED_SCHEME or
// ERROR_INTERNET_INVALID_URL otherwise.
struct UrlParts {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string path;
};
bool SplitUrl(std::string_view url, UrlParts& parts);

// The path a cookie set for a URL path applies to: the path up to (not
// including) its last "/", or "/" (the default cookie path).
std::string DefaultCookiePath(std::string_view urlPath);

// True when a cookie with that path applies to the request path.
bool CookiePathMatches(std::string_view cookiePath, std::string_view requestPath);

// True when a cookie name and value can be stored and sent: a non-empty
// token name, and a value without ";", ",", blanks, controls or quotes.
bool IsValidCookie(std::string_view name, std::string_view value);

// True for a non-empty HTTP token (a method or header name).
bool IsHttpToken(std::string_view text);

// The realm="..." parameter of a Proxy-Authenticate or WWW-Authenticate
// value; empty when it has none.
std::u16string ChallengeRealm(std::string_view challenge);

// Case-insensitive ASCII comparison.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace platform::http
