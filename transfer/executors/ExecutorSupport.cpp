#include "transfer/executors/ExecutorSupport.h"

#include <zlib.h>

#include <climits>

#include "platform/base64.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/mask.h"
#include "platform/numbers.h"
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

std::u16string EncodeString(std::u16string_view text) {
  return platform::Base64EncodeW(platform::ToUtf16LE(text));
}

bool DecodeString(std::u16string_view base64, std::u16string* text) {
  std::string bytes;
  if (!platform::Base64Decode(base64, platform::kBase64, bytes)) return false;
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

bool ScanInt(std::u16string_view text, int32_t* value) {
  size_t end = 0;
  int32_t v = platform::Wcstol(text, &end, 10);
  if (end == 0) return false;
  *value = v;
  return true;
}

bool ScanInt64(std::u16string_view text, int64_t* value) {
  size_t end = 0;
  int64_t v = platform::Wcstoi64(text, &end, 10);
  if (end == 0) return false;
  *value = v;
  return true;
}

bool ScanUInt64(std::u16string_view text, uint64_t* value) {
  size_t end = 0;
  uint64_t v = platform::Wcstoui64(text, &end, 10);
  if (end == 0) return false;
  *value = v;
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

std::u16string MaskSecretLines(std::u16string_view body) {
  static constexpr std::string_view kNames[] = {"FileTransfer-SessionID", "FileTransfer-Key",
                                                "New-Transfer-Key", "EncryptionDataKey",
                                                "DecryptionDataKey"};
  return platform::MaskHeaders(body, kNames);
}

bool SeekFile(int fd, int64_t offset) {
  platform::File file(fd);  // borrowed: released, never closed
  bool ok = file.Seek(offset, platform::kSeekBegin);
  file.Release();
  return ok;
}

bool ReadSome(int fd, void* buffer, size_t count, size_t* got) {
  platform::File file(fd);
  bool ok = file.Read(buffer, count, got);
  file.Release();
  return ok;
}

bool WriteAll(int fd, const void* bytes, size_t count) {
  platform::File file(fd);
  bool ok = file.Write(bytes, count);
  file.Release();
  return ok;
}

std::u16string Mask(std::u16string_view secret) { return platform::MaskSecret(secret); }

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
  return platform::EqualsNoCaseAscii(a, b);
}

}  // namespace exsup
