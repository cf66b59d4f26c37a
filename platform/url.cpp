/*
 * Splits a URL into its pieces and either copies chosen pieces out (CrackUrl) or rebuilds it with
 * unsafe characters percent-escaped and dot segments resolved (CanonicalizeUrl). Both entry points
 * cut off NUL characters first and then call Split. Split only records views into the given text,
 * and the callers work out offsets from those views. On success both set the last error to
 * ERROR_SUCCESS.
 */
#include "platform/url.h"

#include <vector>

#include "platform/error.h"
#include "platform/text.h"

namespace platform {

namespace {

struct SchemeRow {
  std::u16string_view name;
  UrlScheme number;
  uint16_t port;
};

// SchemeNumber and DefaultPort both search these rows one by one, matching names without regard to
// case. An unlisted scheme reads as kUnknown with port 0.
constexpr SchemeRow kSchemes[] = {
    {u"ftp", UrlScheme::kFtp, 21},
    {u"gopher", UrlScheme::kGopher, 70},
    {u"http", UrlScheme::kHttp, 80},
    {u"https", UrlScheme::kHttps, 443},
    {u"file", UrlScheme::kFile, 0},
    {u"news", UrlScheme::kNews, 0},
    {u"mailto", UrlScheme::kMailto, 0},
    {u"socks", UrlScheme::kSocks, 0},
    {u"javascript", UrlScheme::kJavascript, 0},
    {u"vbscript", UrlScheme::kVbscript, 0},
    {u"res", UrlScheme::kRes, 0},
};

bool IsAlpha(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Length of the scheme at the start of url (before its ":"), or 0.
size_t SchemeLength(std::u16string_view url) {
  if (url.empty() || !IsAlpha(url[0])) return 0;
  size_t i = 1;
  while (i < url.size() && (IsAlpha(url[i]) || IsDigit(url[i]) || url[i] == u'+' ||
                            url[i] == u'-' || url[i] == u'.')) {
    ++i;
  }
  return i < url.size() && url[i] == u':' ? i : 0;
}

UrlScheme SchemeNumber(std::u16string_view scheme) {
  for (const auto& row : kSchemes) {
    if (EqualsNoCaseAscii(scheme, row.name)) return row.number;
  }
  return UrlScheme::kUnknown;
}

// The raw pieces of a URL, as views into it.
struct Pieces {
  // Each view points into the text given to Split, so it lives only as long as that text. Pieces
  // that are absent stay empty, and the flags record whether "//" or a port colon was seen.
  std::u16string_view scheme, user, password, host, port, path, extra;
  bool hasAuthority = false, hasUser = false, hasPort = false;
};

bool Split(std::u16string_view url, Pieces& p) {
  const size_t schemeLength = SchemeLength(url);
  if (schemeLength == 0) return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  p.scheme = url.substr(0, schemeLength);
  std::u16string_view rest = url.substr(schemeLength + 1);
  if (rest.substr(0, 2) == u"//") {
    p.hasAuthority = true;
    rest.remove_prefix(2);
    // The authority ends at the first '/', '?' or '#'. With none, npos makes substr take the whole
    // rest.
    const size_t end = rest.find_first_of(u"/?#");
    std::u16string_view authority = rest.substr(0, end);
    // An empty rest still points into the URL, so offsets stay valid.
    rest = rest.substr(end == std::u16string_view::npos ? rest.size() : end);
    // The last '@' splits the user information from the host, so "a@b@h" gives user "a@b". Inside
    // it, the first ':' starts the password, which may itself hold ':'.
    const size_t at = authority.rfind(u'@');
    if (at != std::u16string_view::npos) {
      p.hasUser = true;
      const std::u16string_view userInfo = authority.substr(0, at);
      const size_t colon = userInfo.find(u':');
      p.user = userInfo.substr(0, colon);
      if (colon != std::u16string_view::npos) p.password = userInfo.substr(colon + 1);
      authority.remove_prefix(at + 1);
    }
    size_t portColon = std::u16string_view::npos;
    // A bracketed host keeps its brackets and may be followed only by ':' and a port, so "[::1]x"
    // fails. Without brackets the last ':' starts the port, so "h:" gives an empty port.
    if (!authority.empty() && authority[0] == u'[') {
      const size_t close = authority.find(u']');
      if (close == std::u16string_view::npos) return Fail(ERROR_INTERNET_INVALID_URL);
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != u':') return Fail(ERROR_INTERNET_INVALID_URL);
        portColon = close + 1;
      }
    } else {
      portColon = authority.rfind(u':');
    }
    p.host = authority.substr(0, portColon);
    if (portColon != std::u16string_view::npos) {
      p.hasPort = true;
      p.port = authority.substr(portColon + 1);
    }
  }
  const size_t extraStart = rest.find_first_of(u"?#");
  p.path = rest.substr(0, extraStart);
  if (extraStart != std::u16string_view::npos) p.extra = rest.substr(extraStart);
  return true;
}

// A limit of 0 means the piece was not asked for, and out stays empty. Any other limit counts a
// terminator: with 5, a piece of 4 units fits and one of 5 fails.
bool Store(std::u16string_view piece, size_t limit, std::u16string& out) {
  if (limit == 0) return true;
  if (piece.size() >= limit) return Fail(ERROR_INSUFFICIENT_BUFFER);
  out.assign(piece);
  return true;
}

// '%' is not unsafe, so escapes already in the text pass through unchanged.
bool IsUnsafe(char16_t c) {
  return c <= 0x20 || c >= 0x7F || c == u'"' || c == u'<' || c == u'>' || c == u'\\' || c == u'^' ||
         c == u'`' || c == u'{' || c == u'|' || c == u'}';
}

void AppendEscaped(std::u16string_view text, std::u16string& out) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  size_t i = 0;
  while (i < text.size()) {
    if (!IsUnsafe(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    // Escape the whole run of unsafe characters as UTF-8, so that a
    // surrogate pair becomes one character.
    size_t j = i;
    while (j < text.size() && IsUnsafe(text[j])) ++j;
    // Each UTF-8 byte becomes '%' and two upper-case hex digits, so a space gives %20 and U+00E9
    // gives %C3%A9.
    for (unsigned char b : Utf16ToUtf8(text.substr(i, j - i))) {
      out.push_back(u'%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    i = j;
  }
}

// Resolves "." and ".." segments of the path after a host; an empty path
// becomes "/".
std::u16string RemoveDotSegments(std::u16string_view path) {
  if (path.empty()) return u"/";
  if (path[0] != u'/') return std::u16string(path);
  std::vector<std::u16string_view> segments;
  size_t pos = 1;
  bool trailingSlash = false;
  // Using <= lets a path that ends in '/' produce a final empty segment, which is kept. So "/a/"
  // stays "/a/" and "//" stays "//".
  while (pos <= path.size()) {
    size_t end = path.find(u'/', pos);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view seg = path.substr(pos, end - pos);
    const bool last = end == path.size();
    if (seg == u".") {
      trailingSlash = last;
    } else if (seg == u"..") {
      // A ".." at the root is dropped: "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
      trailingSlash = last;
    } else {
      segments.push_back(seg);
      trailingSlash = false;
    }
    pos = end + 1;
  }
  std::u16string out;
  for (const auto& seg : segments) {
    out.push_back(u'/');
    out.append(seg);
  }
  // A trailing "." or ".." leaves a folder, so "/a/b/.." gives "/a/". When every segment cancelled
  // out, the result is "/".
  if (out.empty() || trailingSlash) out.push_back(u'/');
  return out;
}

}  // namespace

uint16_t DefaultPort(UrlScheme scheme) {
  for (const auto& row : kSchemes) {
    if (row.number == scheme) return row.port;
  }
  return 0;
}

bool CrackUrl(std::u16string_view url, UrlParts& parts, const UrlAsk& ask) {
  parts = UrlParts();
  // A NUL at the start fails as a missing scheme. NULs are accepted only as a trailing run, so
  // "a:b\0\0" is cut to "a:b" while "a\0b" fails.
  if (const size_t nul = url.find(u'\0'); nul != std::u16string_view::npos) {
    if (nul == 0 || url.substr(nul).find_first_not_of(u'\0') != std::u16string_view::npos) {
      return Fail(nul == 0 ? ERROR_INTERNET_UNRECOGNIZED_SCHEME : ERROR_INTERNET_INVALID_URL);
    }
    url = url.substr(0, nul);  // trailing terminators only
  }
  Pieces p;
  if (!Split(url, p)) return false;
  const UrlScheme number = SchemeNumber(p.scheme);
  if ((number == UrlScheme::kHttp || number == UrlScheme::kHttps) && p.host.empty()) {
    return Fail(ERROR_INTERNET_INVALID_URL);
  }
  uint16_t port = DefaultPort(number);
  // The value is checked after each digit so it cannot wrap: "65536" fails, and "080" gives 80. An
  // empty port, as in "h:", keeps the scheme's default.
  if (p.hasPort && !p.port.empty()) {
    uint32_t value = 0;
    for (char16_t c : p.port) {
      if (!IsDigit(c)) return Fail(ERROR_INTERNET_INVALID_URL);
      value = value * 10 + static_cast<uint32_t>(c - u'0');
      if (value > 65535) return Fail(ERROR_INTERNET_INVALID_URL);
    }
    port = static_cast<uint16_t>(value);
  }
  UrlParts out;
  out.schemeNumber = number;
  out.port = port;
  out.portGiven = p.hasPort && !p.port.empty();
  // Without the extra information asked for, the path keeps it.
  const std::u16string_view path =
      ask.extra == 0 ? url.substr(static_cast<size_t>(p.path.data() - url.data())) : p.path;
  // parts is assigned only once every asked-for piece fits, so ERROR_INSUFFICIENT_BUFFER leaves it
  // as cleared at the start.
  if (!Store(p.scheme, ask.scheme, out.scheme) || !Store(p.host, ask.host, out.host) ||
      !Store(p.user, ask.user, out.user) || !Store(p.password, ask.password, out.password) ||
      !Store(path, ask.path, out.path) || !Store(p.extra, ask.extra, out.extra)) {
    return false;
  }
  parts = std::move(out);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool CanonicalizeUrl(std::u16string_view url, std::u16string& out, bool browserMode) {
  out.clear();
  if (const size_t nul = url.find(u'\0'); nul != std::u16string_view::npos)
    url = url.substr(0, nul);
  Pieces p;
  if (!Split(url, p)) return false;
  // Everything before the path is kept as it stands apart from escaping.
  const size_t pathStart = static_cast<size_t>(p.path.data() - url.data());
  std::u16string result;
  AppendEscaped(url.substr(0, pathStart), result);
  std::u16string path;
  AppendEscaped(p.path, path);
  // Dots are resolved after escaping, so "%2E" stays a plain segment. A URL without "//" keeps its
  // path as it is.
  result += p.hasAuthority ? RemoveDotSegments(path) : path;
  if (browserMode) {
    result.append(p.extra);
  } else {
    AppendEscaped(p.extra, result);
  }
  out = std::move(result);
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace platform
