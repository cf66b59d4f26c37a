/*
 * Small helpers the executors share: signature splitting for trace lines, thin wrappers over
 * KelvaneUtility and the platform number, URL and text layers, and masking of secret lines in
 * logged bodies. The file helpers wrap a descriptor the caller owns in platform::File only for one
 * operation.
 */
#include "transfer/executors/ExecutorSupport.h"

#include "common/KelvaneUtility.h"
#include "common/kvLog.h"
#include "platform/base64.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/mask.h"
#include "platform/numbers.h"
#include "platform/text.h"
#include "platform/url.h"

namespace exsup {

void SplitFunctionName(std::string_view signature, std::string_view* className,
                       std::string_view* methodName) {
  // Example: "int ns::Cls::Run(int)" is cut at "(", then after its last blank to "ns::Cls::Run".
  // The last "::" splits that into class "ns::Cls" and method "Run", and the outer prefix is
  // trimmed to leave class "Cls".
  std::string_view name = signature.substr(0, signature.find('('));
  const size_t blank = name.rfind(' ');
  if (blank != std::string_view::npos) name.remove_prefix(blank + 1);
  std::string_view cls;
  const size_t sep = name.rfind("::");
  if (sep != std::string_view::npos) {
    cls = name.substr(0, sep);
    name.remove_prefix(sep + 2);
    const size_t outer = cls.rfind("::");
    if (outer != std::string_view::npos) cls.remove_prefix(outer + 2);
    // A function in an anonymous namespace is logged with an empty class name.
    if (!cls.empty() && cls.front() == '{') cls = {};  // "{anonymous}"
  }
  *className = cls;
  *methodName = name;
}

void Trace(uint32_t type, std::u16string_view line, std::source_location where) {
  std::string_view cls, method;
  // The class and method are taken from where's function name and widened to UTF-16 for the log
  // writer.
  SplitFunctionName(where.function_name(), &cls, &method);
  WriteTraceText(int(type), platform::Widen(cls), platform::Widen(method), int(where.line()), line);
}

std::u16string LoadMessage(int id) { return KelvaneUtility::LoadMessage(uint32_t(id)); }

std::u16string EncodeString(std::u16string_view text) {
  return KelvaneUtility::EncodeString(std::u16string(text));
}

bool DecodeString(std::u16string_view base64, std::u16string* text) {
  // A value that is not Base64 decodes to an empty text.
  *text = KelvaneUtility::DecodeString(std::u16string(base64));
  return true;
}

uint32_t ComputeCRC(uint32_t crc, const void* bytes, size_t count) {
  return KelvaneUtility::ComputeCRC(crc, bytes, count);
}

bool ScanInt(std::u16string_view text, int32_t* value) {
  size_t end = 0;
  int32_t v = platform::Wcstol(text, &end, 10);
  // end of 0 means no character was consumed; on failure *value is left untouched.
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
  std::u16string canonical;
  platform::UrlParts parts;
  // A URL that cannot be canonicalized or split is rejected before its scheme is looked at.
  if (!platform::CanonicalizeUrl(url, canonical, true) || !platform::CrackUrl(canonical, parts)) {
    return false;
  }
  // Only http and https are accepted, compared without ASCII case; any other scheme fails.
  if (EqualsNoCase(parts.scheme, u"https")) {
    *secure = true;
  } else if (EqualsNoCase(parts.scheme, u"http")) {
    *secure = false;
  } else {
    return false;
  }
  if (parts.host.empty()) return false;
  *host = parts.host;
  *port = parts.port != 0 ? parts.port : (*secure ? 443 : 80);
  *path = parts.path + parts.extra;
  // The path includes the URL's extra part, and a leading "/" is added when missing; for example
  // an empty path with extra "?q=1" becomes "/?q=1".
  if (path->empty() || (*path)[0] != u'/') path->insert(path->begin(), u'/');
  return true;
}

std::u16string MaskSecretLines(std::u16string_view body) {
  // Header lines whose values are masked before a request or reply body is logged.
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

bool CutFile(int fd, int64_t length) {
  platform::File file(fd);
  // A file already no longer than length counts as success untouched. Otherwise it is seeked to
  // length and ended there; a 100-byte file cut at 40 keeps 40 bytes.
  bool ok = file.Size() <= length || (file.Seek(length, platform::kSeekBegin) && file.SetEnd());
  file.Release();
  return ok;
}

std::u16string Mask(std::u16string_view secret) { return platform::MaskSecret(secret); }

void SplitAtFirst(std::u16string_view text, char16_t sep, std::u16string* first,
                  std::u16string* second) {
  size_t at = text.find(sep);
  // Without the separator, both outputs receive the whole text.
  if (at == std::u16string_view::npos) {
    *first = *second = std::u16string(text);
  } else {
    *first = std::u16string(text.substr(0, at));
    *second = std::u16string(text.substr(at + 1));
  }
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  // Case is folded for ASCII letters only.
  return platform::EqualsNoCaseAscii(a, b);
}

}  // namespace exsup
