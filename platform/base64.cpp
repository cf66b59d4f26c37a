/*
 * Encodes bytes as standard Base64 and decodes it back, for narrow and UTF-16 text. Every encoder
 * goes through EncodeInto, which breaks lines every 64 characters unless kBase64NoCrLf is set;
 * EncodedLength predicts the exact output size. Every decoder goes through DecodeInto, whose
 * strict mode allows breaks only between groups and demands padding. The W entry points follow a
 * buffer protocol: a null output returns the needed size, and a short buffer fails with
 * ERROR_MORE_DATA. Failures are reported through Fail and the platform's last error.
 */
#include "platform/base64.h"

#include "platform/error.h"

namespace platform {

namespace {

// Indexed by a 6-bit value from 0 to 63; SymbolValue is its inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineLength = 64;
constexpr uint32_t kKnownFlags = kBase64 | kBase64Strict | kBase64NoCrLf | kBase64NoCr;

// kBase64 must be set and no unknown bit may be set: kBase64 | kBase64NoCrLf passes, while
// kBase64NoCrLf alone fails.
bool FlagsValid(uint32_t flags) { return (flags & ~kKnownFlags) == 0 && (flags & kBase64) != 0; }

// Takes char32_t, so a UTF-16 unit outside ASCII maps to -1 instead of aliasing a letter after
// narrowing.
int SymbolValue(char32_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a') + 26;
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0') + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Example: 64 bytes give 88 symbols. With breaks that is 2 lines, so 92 characters with CRLF or 90
// with LF only; 0 bytes give 0. The last line gets a break too, as in EncodeInto.
size_t EncodedLength(size_t size, uint32_t flags) {
  size_t chars = (size + 2) / 3 * 4;
  if (flags & kBase64NoCrLf) return chars;
  size_t lines = (chars + kLineLength - 1) / kLineLength;
  return chars + lines * ((flags & kBase64NoCr) ? 1 : 2);
}

template <typename Out>
void EncodeInto(const uint8_t* data, size_t size, uint32_t flags, Out emit) {
  const bool breaks = !(flags & kBase64NoCrLf);
  // kBase64NoCr matters only while line breaks are on.
  const bool crToo = !(flags & kBase64NoCr);
  size_t column = 0;
  auto put = [&](char c) {
    emit(c);
    if (breaks && ++column == kLineLength) {
      if (crToo) emit('\r');
      emit('\n');
      column = 0;
    }
  };
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  // A tail of 1 byte yields 2 symbols and "==", a tail of 2 bytes yields 3 symbols and "=".
  if (size - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put('=');
    put('=');
  } else if (size - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put('=');
  }
  // A partial last line still ends with a break; a line that filled exactly already got one from
  // put.
  if (breaks && column != 0) {
    if (crToo) emit('\r');
    emit('\n');
  }
}

// Decodes text of any character width into out (when not null) and returns
// the byte count, or -1 on invalid text.
template <typename Char>
long long DecodeInto(std::basic_string_view<Char> text, uint32_t flags, std::string* out) {
  // In strict mode, spaces and tabs are not skipped; they reach SymbolValue and fail.
  const bool strict = (flags & kBase64Strict) != 0;
  uint32_t acc = 0;
  int inGroup = 0;  // symbols in the current group of four
  int padding = 0;  // "=" seen; only more "=" (and breaks) may follow
  long long bytes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = static_cast<char32_t>(text[i]);
    if (c == '\r' || c == '\n' || (!strict && (c == ' ' || c == '\t'))) {
      if (strict) {
        // Line breaks only between groups, as the encoder writes them.
        if (inGroup != 0 && padding == 0) return -1;
        // A lone CR is refused; CR LF is accepted.
        if (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) return -1;
      }
      continue;
    }
    if (c == '=') {
      // Padding completes a group that holds two or three symbols.
      if (inGroup + padding < 2) return -1;
      ++padding;
      if (inGroup + padding > 4) return -1;
      continue;
    }
    const int v = SymbolValue(c);
    // No symbol may follow "=", so padding can only end the text.
    if (v < 0 || padding != 0) return -1;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    // Four symbols carry 24 bits, which is three bytes.
    if (++inGroup == 4) {
      if (out) {
        out->push_back(static_cast<char>((acc >> 16) & 0xFF));
        out->push_back(static_cast<char>((acc >> 8) & 0xFF));
        out->push_back(static_cast<char>(acc & 0xFF));
      }
      bytes += 3;
      acc = 0;
      inGroup = 0;
    }
  }
  if (inGroup == 1) return -1;
  if (inGroup == 0 && padding != 0) return -1;
  // Strict mode refuses "QUI" without "=", while non-strict mode reads it as 2 bytes.
  if (strict && inGroup != 0 && inGroup + padding != 4) return -1;
  if (!strict && padding != 0 && inGroup + padding != 4) return -1;
  // Example "QQ==": acc is 16 << 6 | 16 = 1040, and 1040 >> 4 = 65, giving the single byte 'A'.
  if (inGroup == 2) {
    if (out) out->push_back(static_cast<char>((acc >> 4) & 0xFF));
    bytes += 1;
  } else if (inGroup == 3) {
    if (out) {
      out->push_back(static_cast<char>((acc >> 10) & 0xFF));
      out->push_back(static_cast<char>((acc >> 2) & 0xFF));
    }
    bytes += 2;
  }
  return bytes;
}

template <typename Char>
bool DecodeChecked(std::basic_string_view<Char> text, uint32_t flags, std::string& out) {
  out.clear();
  // The line-break flags apply only to encoding and are refused here.
  if (!FlagsValid(flags) || (flags & (kBase64NoCrLf | kBase64NoCr))) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (DecodeInto(text, flags, &out) < 0) {
    // Cleared so that a failed decode hands back no partial bytes.
    out.clear();
    return Fail(ERROR_INVALID_DATA);
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace

bool BinaryToBase64W(const uint8_t* data, uint32_t size, uint32_t flags, char16_t* out,
                     uint32_t* count) {
  // kBase64Strict applies only to decoding and is refused here.
  if (!count || (size != 0 && !data) || !FlagsValid(flags) || (flags & kBase64Strict)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const size_t needed = EncodedLength(size, flags);
  // The count (terminator included) must fit the 32-bit count.
  if (needed >= UINT32_MAX) return Fail(ERROR_ARITHMETIC_OVERFLOW);
  // Query mode: the count reported includes the terminator.
  if (!out) {
    *count = static_cast<uint32_t>(needed + 1);
    return true;
  }
  if (*count < needed + 1) {
    *count = static_cast<uint32_t>(needed + 1);
    return Fail(ERROR_MORE_DATA);
  }
  // On success, count becomes the character count without the terminator, one less than the query
  // reported.
  char16_t* p = out;
  EncodeInto(data, size, flags, [&](char c) { *p++ = static_cast<char16_t>(c); });
  *p = 0;
  *count = static_cast<uint32_t>(needed);
  return true;
}

bool Base64ToBinaryW(const char16_t* text, uint32_t textLength, uint32_t flags, uint8_t* out,
                     uint32_t* size) {
  if (!text || !size || !FlagsValid(flags) || (flags & (kBase64NoCrLf | kBase64NoCr))) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // A textLength of 0 means the text is read up to its zero terminator.
  std::u16string_view view =
      textLength ? std::u16string_view(text, textLength) : std::u16string_view(text);
  if (!out) {
    // Query mode decodes without storing bytes, only to count them.
    const long long n = DecodeInto(view, flags, nullptr);
    if (n < 0) return Fail(ERROR_INVALID_DATA);
    *size = static_cast<uint32_t>(n);
    return true;
  }
  std::string bytes;
  if (DecodeInto(view, flags, &bytes) < 0) return Fail(ERROR_INVALID_DATA);
  // A short buffer gets the required size back and nothing is copied.
  if (*size < bytes.size()) {
    *size = static_cast<uint32_t>(bytes.size());
    return Fail(ERROR_MORE_DATA);
  }
  for (size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<uint8_t>(bytes[i]);
  *size = static_cast<uint32_t>(bytes.size());
  return true;
}

std::string Base64Encode(std::string_view bytes, uint32_t flags) {
  std::string out;
  // The reserve is exact because EncodedLength counts the same breaks EncodeInto writes.
  out.reserve(EncodedLength(bytes.size(), flags));
  EncodeInto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), flags,
             [&](char c) { out.push_back(c); });
  return out;
}

std::u16string Base64EncodeW(std::string_view bytes, uint32_t flags) {
  std::u16string out;
  out.reserve(EncodedLength(bytes.size(), flags));
  EncodeInto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), flags,
             [&](char c) { out.push_back(static_cast<char16_t>(c)); });
  return out;
}

// Narrow and UTF-16 text share DecodeChecked, so both accept the same flags and leave out empty on
// failure.
bool Base64Decode(std::string_view text, uint32_t flags, std::string& out) {
  return DecodeChecked(text, flags, out);
}

bool Base64Decode(std::u16string_view text, uint32_t flags, std::string& out) {
  return DecodeChecked(text, flags, out);
}

}  // namespace platform
