/*
 * Replaces secret values in log text with "***(len=N)". Each of the three scanners is templated
 * over narrow and UTF-16 text: one walks JSON strings and masks the value after a listed member
 * name, one masks listed "Name: value" lines, and one splits separator-joined "name=value" items.
 * Names compare without regard to ASCII case, against the built-in lists or the caller's. The
 * public overloads only instantiate the templates, and all unmasked text is copied unchanged.
 */
#include "platform/mask.h"

#include <string>

#include "platform/text.h"

namespace platform {

namespace {

// The default list for MaskHeaders, returned by SecretHeaderNames.
constexpr std::string_view kHeaderNames[] = {
    "FileTransfer-SessionID", "FileTransfer-Key", "New-Transfer-Key", "EncryptionDataKey",
    "DecryptionDataKey",      "Cookie",           "Set-Cookie",       "Authorization",
    "Proxy-Authorization",
};

// The default JSON member names; a member name is compared after its escapes are decoded.
constexpr std::string_view kJsonFields[] = {
    "appSignature",       "sessionId",        "PexSessionID",      "decryptionPassword",
    "encryptionPassword", "password",         "sessionKey",        "FileTransfer-SessionID",
    "FileTransfer-Key",   "New-Transfer-Key", "EncryptionDataKey", "DecryptionDataKey",
    "signatureSecret",
};

bool IsNamed(std::string_view name, std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    if (EqualsNoCaseAscii(name, n)) return true;
  }
  return false;
}

// Widens each ASCII list entry so that it compares with the UTF-16 name unit by unit.
bool IsNamed(std::u16string_view name, std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    if (EqualsNoCaseAscii(name, Widen(n))) return true;
  }
  return false;
}

int HexDigit(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a JSON member name (between its quotes) with its escapes
// decoded, so that "a\u0070pSignature" compares as "appSignature". A broken
// escape is kept as it stands; it can then match no listed name.
template <typename Char>
std::u16string DecodedName(std::basic_string_view<Char> raw) {
  std::u16string units;
  // Narrow names are decoded from UTF-8 first, so both widths compare as UTF-16.
  if constexpr (sizeof(Char) == 1) {
    units = Utf8ToUtf16(std::string_view(raw.data(), raw.size()));
  } else {
    units.assign(raw.begin(), raw.end());
  }
  std::u16string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    // A backslash at the very end has no escape letter and is copied as it stands.
    if (units[i] != u'\\' || i + 1 >= units.size()) {
      out.push_back(units[i]);
      continue;
    }
    const char16_t e = units[++i];
    switch (e) {
      case u'b':
        out.push_back(u'\b');
        break;
      case u'f':
        out.push_back(u'\f');
        break;
      case u'n':
        out.push_back(u'\n');
        break;
      case u'r':
        out.push_back(u'\r');
        break;
      case u't':
        out.push_back(u'\t');
        break;
      case u'u': {
        int value = 0;
        size_t k = 0;
        for (; k < 4 && i + 1 + k < units.size(); ++k) {
          const int d = HexDigit(units[i + 1 + k]);
          if (d < 0) break;
          value = value * 16 + d;
        }
        // With fewer than four digits, the backslash and 'u' are copied, and the units that follow
        // are copied raw by the main loop.
        if (k < 4) {
          out.push_back(u'\\');
          out.push_back(e);
          break;
        }
        out.push_back(static_cast<char16_t>(value));
        // Moves i onto the last of the four digits; the loop's ++i then steps past it.
        i += 4;
        break;
      }
      default:
        out.push_back(e);
        break;  // \" \\ \/ and anything else
    }
  }
  return out;
}

template <typename Char>
std::basic_string<Char> Masked(size_t length) {
  // Only the length is formatted, never the secret. The ASCII result is widened unit by unit.
  std::string narrow = "***(len=" + std::to_string(length) + ")";
  return std::basic_string<Char>(narrow.begin(), narrow.end());
}

template <typename Char>
bool IsBlank(Char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// End of the JSON string whose opening quote is at pos: the index just past
// the closing quote, or text.size() when the text ends first.
template <typename Char>
size_t StringEnd(std::basic_string_view<Char> text, size_t pos) {
  // A backslash skips the next unit, so an escaped quote does not end the string.
  for (size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// End of the JSON value that starts at pos (a string, an object or array
// with everything nested in it, or a bare scalar).
template <typename Char>
size_t ValueEnd(std::basic_string_view<Char> text, size_t pos) {
  // Callers pass pos below text.size(); MaskJson checks v before it calls.
  if (text[pos] == '"') return StringEnd(text, pos);
  if (text[pos] == '{' || text[pos] == '[') {
    // One depth counts braces and brackets together. Strings are skipped whole, so brackets inside
    // them do not count.
    int depth = 0;
    for (size_t i = pos; i < text.size(); ++i) {
      const Char c = text[i];
      if (c == '"') {
        // The -1 lets the loop's ++i land just past the closing quote.
        i = StringEnd(text, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  size_t i = pos;
  // A number or literal ends at a comma, a closing bracket or brace, or a blank.
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         !IsBlank(text[i])) {
    ++i;
  }
  return i;
}

template <typename Char>
std::basic_string<Char> MaskJson(std::basic_string_view<Char> text,
                                 std::span<const std::string_view> names) {
  std::basic_string<Char> out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    const size_t end = StringEnd(text, i);
    // Every string is copied first; only the value after a listed name is replaced.
    out.append(text.substr(i, end - i));
    // A string followed by ":" is a member name.
    size_t j = end;
    while (j < text.size() && IsBlank(text[j])) ++j;
    // A string is not treated as a member name when no ":" follows it, or when the text ends
    // before its closing quote.
    if (end < 2 || j >= text.size() || text[j] != ':' || text[end - 1] != '"' || end - i < 2) {
      i = end;
      continue;
    }
    // The raw text between the quotes, with its escapes still encoded.
    const auto name = text.substr(i + 1, end - i - 2);
    size_t v = j + 1;
    while (v < text.size() && IsBlank(text[v])) ++v;
    // Keeps the colon and the blanks before the value.
    out.append(text.substr(end, v - end));
    i = v;
    // After an unlisted name, scanning resumes at the value, so listed members nested inside it
    // are still masked.
    if (v >= text.size() || !IsNamed(std::u16string_view(DecodedName(name)), names)) continue;
    const size_t vEnd = ValueEnd(text, v);
    if (text[v] == '"') {
      // Counts the string's content without its quotes: "abc" spans 5 units, so the count is 3. A
      // string cut off by the end of the text lacks a closing quote, so only one unit is
      // subtracted.
      const size_t inner = vEnd - v >= 2 && text[vEnd - 1] == '"' ? vEnd - v - 2 : vEnd - v - 1;
      out.push_back('"');
      out.append(Masked<Char>(inner));
      out.push_back('"');
    } else {
      // A non-string value is masked over its whole span: {"k":1} gives len=7.
      out.append(Masked<Char>(vEnd - v));
    }
    // Resumes after the value, so the inside of a masked object is not scanned again.
    i = vEnd;
  }
  return out;
}

template <typename Char>
std::basic_string<Char> MaskHeaderBlock(std::basic_string_view<Char> block,
                                        std::span<const std::string_view> names) {
  std::basic_string<Char> out;
  out.reserve(block.size());
  size_t pos = 0;
  while (pos < block.size()) {
    size_t eol = block.find(Char('\n'), pos);
    const size_t next = eol == std::basic_string_view<Char>::npos ? block.size() : eol + 1;
    // A CR before the LF is kept out of the line and copied back with the line end.
    size_t end = eol == std::basic_string_view<Char>::npos ? block.size() : eol;
    if (end > pos && block[end - 1] == '\r') --end;
    const auto line = block.substr(pos, end - pos);
    // The first colon splits name from value; a line without one, such as a status line, is copied
    // as it stands.
    const size_t colon = line.find(Char(':'));
    bool masked = false;
    if (colon != std::basic_string_view<Char>::npos) {
      auto name = line.substr(0, colon);
      while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
      if (IsNamed(name, names)) {
        size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
        out.append(line.substr(0, v));
        out.append(Masked<Char>(line.size() - v));
        masked = true;
      }
    }
    if (!masked) out.append(line);
    // Copies the original line end: CR LF, LF, or nothing on a last line.
    out.append(block.substr(end, next - end));
    pos = next;
  }
  return out;
}

template <typename Char>
std::basic_string<Char> MaskPairs(std::basic_string_view<Char> text,
                                  std::span<const std::string_view> names,
                                  std::basic_string_view<Char> sep) {
  std::basic_string<Char> out;
  out.reserve(text.size());
  size_t pos = 0;
  // The <= lets an empty text, or one ending in a separator, yield a final empty item.
  while (pos <= text.size()) {
    // An empty separator makes the whole text one item.
    size_t end = sep.empty() ? std::basic_string_view<Char>::npos : text.find(sep, pos);
    if (end == std::basic_string_view<Char>::npos) end = text.size();
    const auto item = text.substr(pos, end - pos);
    const size_t eq = item.find(Char('='));
    // The name is everything before the first "=", untrimmed, so sep must include the blanks
    // between items. "deliveryId=1, appSignature=xyz" with ", " gives "appSignature=***(len=3)".
    if (eq != std::basic_string_view<Char>::npos && IsNamed(item.substr(0, eq), names)) {
      out.append(item.substr(0, eq + 1));
      out.append(Masked<Char>(item.size() - eq - 1));
    } else {
      out.append(item);
    }
    // Stops after the last item so that no separator is appended at the end.
    if (end == text.size()) break;
    out.append(sep);
    pos = end + sep.size();
  }
  return out;
}

}  // namespace

std::string MaskSecret(std::string_view secret) { return Masked<char>(secret.size()); }

std::u16string MaskSecret(std::u16string_view secret) { return Masked<char16_t>(secret.size()); }

std::span<const std::string_view> SecretHeaderNames() { return kHeaderNames; }

std::span<const std::string_view> SecretJsonFields() { return kJsonFields; }

std::string MaskJsonFields(std::string_view json, std::span<const std::string_view> names) {
  return MaskJson(json, names);
}

std::u16string MaskJsonFields(std::u16string_view json, std::span<const std::string_view> names) {
  return MaskJson(json, names);
}

std::string MaskHeaders(std::string_view block, std::span<const std::string_view> names) {
  return MaskHeaderBlock(block, names);
}

std::u16string MaskHeaders(std::u16string_view block, std::span<const std::string_view> names) {
  return MaskHeaderBlock(block, names);
}

std::string MaskNamedValues(std::string_view text, std::span<const std::string_view> names,
                            std::string_view sep) {
  return MaskPairs(text, names, sep);
}

std::u16string MaskNamedValues(std::u16string_view text, std::span<const std::string_view> names,
                               std::u16string_view sep) {
  return MaskPairs(text, names, sep);
}

}  // namespace platform
