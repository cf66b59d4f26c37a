#include "transfer/executors/ExecutorSupport.h"

#include <errno.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>

#include "platform/error.h"
#include "platform/text.h"

namespace exsup {

void Trace(uint32_t type, std::u16string_view line) {
  (void)type;
  (void)line;
}

std::u16string LoadMessage(int id) {
  (void)id;
  return {};
}

namespace {
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  return -1;
}
}  // namespace

std::u16string EncodeString(std::u16string_view text) {
  std::string bytes = platform::ToUtf16LE(text);
  std::u16string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out += char16_t(kB64[(v >> (6 * k)) & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += char16_t(kB64[(v >> 18) & 63]);
    out += char16_t(kB64[(v >> 12) & 63]);
    out += u"==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += char16_t(kB64[(v >> 18) & 63]);
    out += char16_t(kB64[(v >> 12) & 63]);
    out += char16_t(kB64[(v >> 6) & 63]);
    out += u'=';
  }
  return out;
}

bool DecodeString(std::u16string_view b64, std::u16string* text) {
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  size_t pads = 0;
  for (char16_t c : b64) {
    if (c == u'\r' || c == u'\n' || c == u' ' || c == u'\t') continue;
    if (c == u'=') {
      ++pads;
      continue;
    }
    int v = B64Value(c);
    if (v < 0 || pads) return false;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += char((acc >> bits) & 0xFF);
    }
  }
  if (pads > 2) return false;
  *text = platform::FromUtf16LE(bytes);
  return true;
}

uint32_t ComputeCRC(uint32_t crc, const void* bytes, size_t count) {
  const auto* p = static_cast<const Bytef*>(bytes);
  while (count > 0) {
    uInt piece = count > UINT_MAX ? UINT_MAX : uInt(count);
    crc = uint32_t(crc32(crc, p, piece));
    p += piece;
    count -= piece;
  }
  return crc;
}

namespace {
// Leading blanks and one sign; returns the magnitude and whether a digit was
// seen. The magnitude saturates at UINT64_MAX.
bool ScanMagnitude(std::u16string_view t, bool* negative, uint64_t* mag, bool* overflow) {
  size_t i = 0;
  while (i < t.size() && (t[i] == u' ' || (t[i] >= u'\t' && t[i] <= u'\r'))) ++i;
  *negative = false;
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
    *negative = t[i] == u'-';
    ++i;
  }
  bool any = false;
  uint64_t v = 0;
  *overflow = false;
  for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) {
    any = true;
    uint64_t d = t[i] - u'0';
    if (v > (UINT64_MAX - d) / 10) {
      *overflow = true;
      v = UINT64_MAX;
    } else if (!*overflow) {
      v = v * 10 + d;
    }
  }
  *mag = v;
  return any;
}
}  // namespace

bool ScanInt(std::u16string_view text, int32_t* value) {
  int64_t v;
  if (!ScanInt64(text, &v)) return false;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *value = int32_t(v);
  return true;
}

bool ScanInt64(std::u16string_view text, int64_t* value) {
  bool neg, over;
  uint64_t mag;
  if (!ScanMagnitude(text, &neg, &mag, &over)) return false;
  if (neg) {
    *value = mag > uint64_t(INT64_MAX) ? INT64_MIN : -int64_t(mag);
  } else {
    *value = mag > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(mag);
  }
  return true;
}

bool ScanUInt64(std::u16string_view text, uint64_t* value) {
  bool neg, over;
  uint64_t mag;
  if (!ScanMagnitude(text, &neg, &mag, &over)) return false;
  *value = over ? UINT64_MAX : (neg ? uint64_t(0) - mag : mag);
  return true;
}

bool CrackUrl(std::u16string_view url, std::u16string* host, uint16_t* port, std::u16string* path,
              bool* secure) {
  size_t sep = url.find(u"://");
  if (sep == std::u16string_view::npos) return false;
  std::u16string_view scheme = url.substr(0, sep);
  if (EqualsNoCase(scheme, u"https")) {
    *secure = true;
    *port = 443;
  } else if (EqualsNoCase(scheme, u"http")) {
    *secure = false;
    *port = 80;
  } else {
    return false;
  }
  std::u16string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of(u"/?#");
  std::u16string_view authority = rest.substr(0, end);
  std::u16string_view tail = end == std::u16string_view::npos ? u"" : rest.substr(end);
  size_t at = authority.rfind(u'@');
  if (at != std::u16string_view::npos) authority = authority.substr(at + 1);
  size_t colon = authority.rfind(u':');
  size_t bracket = authority.rfind(u']');
  if (colon != std::u16string_view::npos &&
      (bracket == std::u16string_view::npos || colon > bracket)) {
    std::u16string_view digits = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
    if (!digits.empty()) {
      uint32_t v = 0;
      for (char16_t c : digits) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + (c - u'0');
        if (v > 65535) return false;
      }
      *port = uint16_t(v);
    }
  }
  if (authority.empty()) return false;
  *host = std::u16string(authority);
  *path = tail.empty() || tail[0] != u'/' ? u"/" + std::u16string(tail) : std::u16string(tail);
  size_t hash = path->find(u'#');
  if (hash != std::u16string::npos) path->erase(hash);
  return true;
}

std::u16string MaskLines(std::u16string_view body,
                         std::initializer_list<std::u16string_view> names) {
  std::u16string out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find(u"\r\n", pos);
    size_t next = eol == std::u16string_view::npos ? body.size() : eol + 2;
    std::u16string_view line =
        body.substr(pos, (eol == std::u16string_view::npos ? body.size() : eol) - pos);
    size_t colon = line.find(u':');
    bool secret = false;
    if (colon != std::u16string_view::npos) {
      for (std::u16string_view n : names) secret = secret || EqualsNoCase(line.substr(0, colon), n);
    }
    if (secret) {
      out += line.substr(0, colon + 1);
      out += Mask(line.substr(colon + 1));
    } else {
      out += line;
    }
    out += body.substr(pos + line.size(), next - pos - line.size());
    pos = next;
  }
  return out;
}

bool SeekFile(int fd, int64_t offset) {
  if (fd < 0) return platform::Fail(platform::ERROR_INVALID_HANDLE);
  if (offset < 0) return platform::Fail(platform::ERROR_NEGATIVE_SEEK);
  if (lseek(fd, off_t(offset), SEEK_SET) < 0) return platform::FailFromErrno(errno);
  return true;
}

bool ReadSome(int fd, void* buffer, size_t count, size_t* got) {
  *got = 0;
  if (fd < 0) return platform::Fail(platform::ERROR_INVALID_HANDLE);
  for (;;) {
    ssize_t n = read(fd, buffer, count);
    if (n >= 0) {
      *got = size_t(n);
      return true;
    }
    if (errno != EINTR) return platform::FailFromErrno(errno);
  }
}

bool WriteAll(int fd, const void* bytes, size_t count) {
  if (fd < 0) return platform::Fail(platform::ERROR_INVALID_HANDLE);
  const auto* p = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t n = write(fd, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::FailFromErrno(errno);
    }
    p += n;
    count -= size_t(n);
  }
  return true;
}

std::u16string Mask(std::u16string_view secret) {
  return Fmt(u"***(len=%u)", uint32_t(secret.size()));
}

void SplitAtFirst(std::u16string_view text, char16_t sep, std::u16string* first,
                  std::u16string* second) {
  size_t at = text.find(sep);
  if (at == std::u16string_view::npos) {
    *first = *second = std::u16string(text);
  } else {
    *first = std::u16string(text.substr(0, at));
    *second = std::u16string(text.substr(at + 1));
  }
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x += 32;
    if (y >= u'A' && y <= u'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::u16string FormatArgs(std::u16string_view fmt, const std::vector<FmtArg>& args) {
  std::u16string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != u'%') {
      out += fmt[i];
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < fmt.size() && (fmt[j] == u'l' || fmt[j] == u'h')) ++j;
    if (j >= fmt.size()) break;
    char16_t conv = fmt[j];
    i = j;
    if (next >= args.size()) {
      out += u"%!(missing)";
      continue;
    }
    const FmtArg& a = args[next++];
    if (conv == u's') {
      out += a.kind == FmtArg::kText ? a.text : u"%!s(number)";
    } else if (a.kind == FmtArg::kText) {
      out += u"%!(text)";
    } else if (conv == u'd' || conv == u'i') {
      out += platform::Widen(std::to_string(a.kind == FmtArg::kSigned ? a.s : int64_t(a.u)));
    } else if (conv == u'u') {
      out += platform::Widen(std::to_string(a.u));
    } else {
      out += u"%!(verb)";
    }
  }
  return out;
}

}  // namespace exsup
