/*
 * Wraps the plov::codec and platform text routines behind a C-style API of length queries and
 * converters. Each call checks its pointers and counts, logs entry and exit, and returns a newly
 * allocated buffer from PLOVCharArrayNew or PLOVTcharArrayNew that the caller frees with
 * PLOVFreeArray. The URL and Base64 converters call their matching length query first, so a
 * refused length stops the conversion. URL encoding is done byte by byte here, while Base64,
 * UTF-8/UTF-16 and query scrambling defer to the codec and platform helpers and copy their results
 * out. The three init functions touch none of the converters' state; each only flips its own
 * once-flag.
 */
#include "plov/base/plov_mb.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"
#include "plov/base/plov_array.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_sys.h"
#include "plov/wire/plov_codec.h"

PLOV_MODULE(u"plov_mb");

namespace {

// Once-flags of the three init functions; exchange lets exactly one caller see false even when
// calls race.
std::atomic<bool> g_urlReady{false};
std::atomic<bool> g_base64Ready{false};
std::atomic<bool> g_queryReady{false};

// These bytes are not escaped by URL encoding, and '/' is added to them by both callers. Space is
// counted here as a single output byte because PLOVUrlEncode writes it as '+'.
bool UrlPlain(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == ' ';
}

// Allocates n + 1 elements so that an empty result (n == 0) still gets a buffer, then copies n
// bytes; the element past n is not written here. Returns null when allocation fails, which every
// caller turns into ERROR_NOT_ENOUGH_MEMORY.
uint8_t* CopyOut(const void* data, size_t n) {
  uint8_t* p = PLOVCharArrayNew(static_cast<uint32_t>(n + 1));
  if (p && n) memcpy(p, data, n);
  return p;
}

}  // namespace

void PLOVInitUrlEncoding() {
  PLOV_ENTER0();
  // Only the first call in the process gets past this and writes the two log lines; later calls
  // return at once.
  if (g_urlReady.exchange(true)) PLOV_RETURN_VOID();
  PLOV_INFO(u"PLOV[1800]:Initializing the system URL encoding table (0x%p).", &g_urlReady);
  PLOV_WARN(u"PLOV[1801]:The system URL encoding table is initialized (0x%p).", &g_urlReady);
  PLOV_RETURN_VOID();
}

BOOL PLOVGetUrlEncodedLength(const uint8_t* bytes, int32_t n, int32_t* outLength) {
  PLOV_ENTER(u"0x%p, %d, 0x%p", bytes, n, outLength);
  // Empty input is refused, so a length of zero is never reported.
  if (!bytes || n <= 0 || !outLength) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[1802]:Getting a URL-encoded length (0x%p, %d).", bytes, n);
  // Summed in 64 bits because every byte may cost 3, so n near INT32_MAX would overflow an int32;
  // totals above INT32_MAX fail instead. Example: bytes 'a', ' ', 'b', '%' count 1 + 1 + 1 + 3 =
  // 6.
  int64_t len = 0;
  for (int32_t i = 0; i < n; ++i) len += (UrlPlain(bytes[i]) || bytes[i] == '/') ? 1 : 3;
  if (len <= 0 || len > INT32_MAX) PLOV_FAIL(platform::ERROR_INTERNAL_ERROR);
  *outLength = static_cast<int32_t>(len);
  PLOV_DEBUG(u"PLOV[1803]:Getting a URL-encoded length is done (%d).", *outLength);
  PLOV_RETURN(TRUE);
}

BOOL PLOVUrlEncode(const uint8_t* bytes, int32_t n, int32_t* outLength, uint8_t** outText) {
  PLOV_ENTER(u"0x%p, %d, 0x%p, 0x%p", bytes, n, outLength, outText);
  if (!bytes || n <= 0 || !outLength || !outText) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[1804]:URL-encoding bytes (0x%p, %d).", bytes, n);
  int32_t length = 0;
  if (!PLOVGetUrlEncodedLength(bytes, n, &length)) PLOV_FAIL_KEEP();
  // One element beyond length is allocated. k ends exactly at length because the loop below
  // applies the same per-byte rule as the length query.
  uint8_t* out = PLOVCharArrayNew(static_cast<uint32_t>(length) + 1);
  if (!out) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  static const char kHex[] = "0123456789ABCDEF";
  int32_t k = 0;
  for (int32_t i = 0; i < n; ++i) {
    uint8_t c = bytes[i];
    // Space becomes '+', the plain set and '/' pass through, and every other byte becomes '%' and
    // two uppercase hex digits, high nibble first. Example: 0xC3 gives "%C3", and 'a b%' becomes
    // "a+b%25".
    if (c == ' ') {
      out[k++] = '+';
    } else if (UrlPlain(c) || c == '/') {
      out[k++] = c;
    } else {
      out[k++] = '%';
      out[k++] = kHex[c >> 4];
      out[k++] = kHex[c & 15];
    }
  }
  *outLength = length;
  *outText = out;
  PLOV_DEBUG(u"PLOV[1805]:URL-encoding bytes is done (%d).", length);
  PLOV_RETURN(TRUE);
}

void PLOVInitBase64Encoding() {
  PLOV_ENTER0();
  // Only the first call logs; later calls return at once.
  if (g_base64Ready.exchange(true)) PLOV_RETURN_VOID();
  PLOV_INFO(u"PLOV[180A]:Initializing the system base64 encoding table (0x%p).", &g_base64Ready);
  PLOV_WARN(u"PLOV[180B]:The system base64 encoding table is initialized (0x%p).", &g_base64Ready);
  PLOV_RETURN_VOID();
}

BOOL PLOVGetBase64EncodedLength(const uint8_t* data, int32_t n, int32_t* outLength, int32_t mode) {
  PLOV_ENTER(u"0x%p, %d, 0x%p, %d", data, n, outLength, mode);
  // data is not checked and n == 0 is allowed, since the length depends only on n and mode.
  if (!outLength || n < 0) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[180C]:Getting a base64 length (%d, %d).", n, mode);
  size_t len = plov::codec::Base64EncodedLength(static_cast<size_t>(n), mode);
  // The codec's size_t is range-checked before it is narrowed to int32.
  if (len > INT32_MAX) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *outLength = static_cast<int32_t>(len);
  PLOV_DEBUG(u"PLOV[180D]:Getting a base64 length is done (%d).", *outLength);
  PLOV_RETURN(TRUE);
}

BOOL PLOVBase64Encode(const uint8_t* data, int32_t n, int32_t* outLength, uint8_t** outText,
                      int32_t mode) {
  PLOV_ENTER(u"0x%p, %d, 0x%p, 0x%p, %d", data, n, outLength, outText, mode);
  if (!data || n < 0 || !outLength || !outText) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[180E]:Encoding bytes in base64 (0x%p, %d, %d).", data, n, mode);
  int32_t length = 0;
  // The length query runs first to refuse inputs whose encoding would exceed INT32_MAX. The
  // reported *outLength is that figure, while the copy uses the codec's string size.
  if (!PLOVGetBase64EncodedLength(data, n, &length, mode)) PLOV_FAIL_KEEP();
  std::string text = plov::codec::Base64Encode(data, static_cast<size_t>(n), mode);
  uint8_t* out = CopyOut(text.data(), text.size());
  if (!out) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  *outLength = length;
  *outText = out;
  PLOV_DEBUG(u"PLOV[1810]:Encoding bytes in base64 is done (%d).", length);
  PLOV_RETURN(TRUE);
}

BOOL PLOVGetBase64DecodedLength(const uint8_t* text, int32_t n, int32_t* outLength, int32_t mode) {
  PLOV_ENTER(u"0x%p, %d, 0x%p, %d", text, n, outLength, mode);
  // A null text is accepted only with n == 0. It is then replaced by an empty literal, so the
  // string_view never wraps a null pointer.
  if (!outLength || n < 0 || (!text && n > 0)) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[1811]:Getting a decoded length of base64 (%d, %d).", n, mode);
  size_t len = 0;
  std::string_view t(
      reinterpret_cast<const char*>(text ? text : reinterpret_cast<const uint8_t*>("")),
      static_cast<size_t>(n));
  // Text the codec cannot decode under this mode is reported as bad arguments.
  if (!plov::codec::Base64DecodedLength(t, mode, &len)) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *outLength = static_cast<int32_t>(len);
  PLOV_DEBUG(u"PLOV[1812]:Getting a decoded length of base64 is done (%d).", *outLength);
  PLOV_RETURN(TRUE);
}

BOOL PLOVBase64Decode(const uint8_t* text, int32_t n, int32_t* outLength, uint8_t** outBytes,
                      int32_t mode) {
  PLOV_ENTER(u"0x%p, %d, 0x%p, 0x%p, %d", text, n, outLength, outBytes, mode);
  if (!text || n < 0 || !outLength || !outBytes) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // In mode 0 the text must be whole 4-character groups, so a 7-character text fails here before
  // the codec sees it.
  if (mode == 0 && n % 4 != 0) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[1813]:Decoding a base64 text (0x%p, %d, %d).", text, n, mode);
  // An empty text succeeds with a null buffer and length 0, unlike the other successful paths,
  // which return a new buffer; callers must accept a null *outBytes.
  if (n == 0) {
    *outLength = 0;
    *outBytes = nullptr;
    PLOV_DEBUG(u"PLOV[1812]:Decoding an empty base64 text is done (0).");
    PLOV_RETURN(TRUE);
  }
  int32_t length = 0;
  // Checks the text and fixes the length that is reported in *outLength.
  if (!PLOVGetBase64DecodedLength(text, n, &length, mode)) PLOV_FAIL_KEEP();
  std::vector<uint8_t> bytes;
  if (!plov::codec::Base64Decode(
          std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(n)), mode,
          bytes))
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  uint8_t* out = CopyOut(bytes.data(), bytes.size());
  if (!out) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  *outLength = length;
  *outBytes = out;
  PLOV_DEBUG(u"PLOV[1814]:Decoding a base64 text is done (%d).", length);
  PLOV_RETURN(TRUE);
}

BOOL PLOVGetUTF8ByteLength(const char16_t* text, int32_t n, int32_t* outBytes) {
  PLOV_ENTER(u"0x%p, %d, 0x%p", text, n, outBytes);
  // n == -1 means text is zero-terminated; any other negative n is refused.
  if (!text || !outBytes || n < -1) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[1815]:Getting a UTF-8 length (0x%p, %d).", text, n);
  size_t count = n == -1 ? std::char_traits<char16_t>::length(text) : static_cast<size_t>(n);
  // The terminator counts as one byte when n == -1. Example: u"hé" with n = -1 gives 1 + 2 + 1 =
  // 4, and with n = 2 it gives 3.
  size_t bytes = platform::Utf16ToUtf8(std::u16string_view(text, count)).size() + (n == -1 ? 1 : 0);
  *outBytes = static_cast<int32_t>(bytes);
  PLOV_DEBUG(u"PLOV[1816]:Getting a UTF-8 length is done (%d).", *outBytes);
  PLOV_RETURN(TRUE);
}

BOOL PLOVToUTF8Byte(const char16_t* text, int32_t n, int32_t* outCount, uint8_t** outBytes) {
  PLOV_ENTER(u"0x%p, %d, 0x%p, 0x%p", text, n, outCount, outBytes);
  if (!text || !outCount || !outBytes || n < -1) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[1817]:Converting a text to UTF-8 (0x%p, %d).", text, n);
  size_t count = n == -1 ? std::char_traits<char16_t>::length(text) : static_cast<size_t>(n);
  std::string utf8 = platform::Utf16ToUtf8(std::u16string_view(text, count));
  // This keeps the count in line with PLOVGetUTF8ByteLength: with n == -1 the terminator is part
  // of both the returned bytes and *outCount.
  if (n == -1) utf8.push_back('\0');
  uint8_t* out = CopyOut(utf8.data(), utf8.size());
  if (!out) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  *outCount = static_cast<int32_t>(utf8.size());
  *outBytes = out;
  PLOV_DEBUG(u"PLOV[1818]:Converting a text to UTF-8 is done (%d).", *outCount);
  PLOV_RETURN(TRUE);
}

BOOL PLOVGetWCharByteLength(const uint8_t* bytes, int32_t n, int32_t* outChars) {
  PLOV_ENTER(u"0x%p, %d, 0x%p", bytes, n, outChars);
  // n == 0 is allowed and yields one character, the terminator slot.
  if (!bytes || n < 0 || !outChars) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[1819]:Getting a wide length (0x%p, %d).", bytes, n);
  std::u16string w =
      platform::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(bytes), size_t(n)));
  *outChars = static_cast<int32_t>(w.size() + 1);
  PLOV_DEBUG(u"PLOV[181A]:Getting a wide length is done (%d).", *outChars);
  PLOV_RETURN(TRUE);
}

BOOL PLOVToWCharByte(const uint8_t* bytes, int32_t n, int32_t* outChars, char16_t** outText) {
  PLOV_ENTER(u"0x%p, %d, 0x%p, 0x%p", bytes, n, outChars, outText);
  if (!bytes || n < 0 || !outChars || !outText) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[181B]:Converting UTF-8 to a wide text (0x%p, %d).", bytes, n);
  std::u16string w =
      platform::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(bytes), size_t(n)));
  // Allocated one unit longer than the converted text. Only w.size() units are copied, yet
  // *outChars includes that last unit.
  char16_t* out = PLOVTcharArrayNew(static_cast<uint32_t>(w.size() + 1));
  if (!out) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  if (!w.empty()) memcpy(out, w.data(), w.size() * sizeof(char16_t));
  *outChars = static_cast<int32_t>(w.size() + 1);
  *outText = out;
  PLOV_DEBUG(u"PLOV[181C]:Converting UTF-8 to a wide text is done (%d).", *outChars);
  PLOV_RETURN(TRUE);
}

void PLOVInitQueryEncoding() {
  PLOV_ENTER0();
  // Only the first call logs; later calls return at once.
  if (g_queryReady.exchange(true)) PLOV_RETURN_VOID();
  PLOV_INFO(u"PLOV[181D]:Initializing the system query encoding table (0x%p).", &g_queryReady);
  PLOV_WARN(u"PLOV[181E]:The system query encoding table is initialized (0x%p).", &g_queryReady);
  PLOV_RETURN_VOID();
}

BOOL PLOVQueryEncode(const uint8_t* data, int32_t n, int32_t* outLength, uint8_t** outBytes) {
  PLOV_ENTER(u"0x%p, %d, 0x%p, 0x%p", data, n, outLength, outBytes);
  // The output is n + 4 bytes, so n above INT32_MAX - 4 is refused to keep that length within
  // int32.
  if (!data || n <= 0 || !outLength || !outBytes || n > INT32_MAX - 4)
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[181F]:Encoding a query (0x%p, %d).", data, n);
  uint32_t seed = 0;
  // A fresh seed is drawn for each call. If none can be had, the error is logged and FALSE is
  // returned without PLOV_FAIL setting an error code.
  if (!plov::sys::RandS(&seed)) {
    PLOV_ERR(u"ERROR %u, %d\n", platform::GetLastError(), -1);
    PLOV_RETURN(FALSE);
  }
  std::vector<uint8_t> s = plov::codec::Scramble(data, static_cast<size_t>(n), seed);
  // Sized to exactly the scrambled bytes, with no spare element behind them.
  uint8_t* out = PLOVCharArrayNew(static_cast<uint32_t>(s.size()));
  if (!out) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  memcpy(out, s.data(), s.size());
  *outLength = static_cast<int32_t>(s.size());
  *outBytes = out;
  PLOV_DEBUG(u"PLOV[1820]:Encoding a query is done (%d).", *outLength);
  PLOV_RETURN(TRUE);
}

BOOL PLOVQueryDecode(uint8_t* bytes, int32_t n, int32_t* outLength, uint8_t** outData) {
  PLOV_ENTER(u"0x%p, %d, 0x%p, 0x%p", bytes, n, outLength, outData);
  if (!bytes || n <= 0 || !outLength || !outData) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[1821]:Decoding a query (0x%p, %d).", bytes, n);
  // Input of 4 bytes or fewer holds nothing beyond the 4 that PLOVQueryEncode adds, and is refused
  // with the out-of-memory code.
  if (n <= 4) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  uint8_t* out = PLOVCharArrayNew(static_cast<uint32_t>(n - 4));
  if (!out) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  std::vector<uint8_t> plain;
  plov::codec::Unscramble(bytes, static_cast<size_t>(n), plain);
  memcpy(out, plain.data(), plain.size());
  *outLength = n - 4;
  *outData = out;
  PLOV_DEBUG(u"PLOV[1822]:Decoding a query is done (%d).", *outLength);
  PLOV_RETURN(TRUE);
}
