/*
 * Holds KelvaneUtility's static helpers for paths, text conversion, Base64, CRC, user-agent text
 * and throughput, with the free functions EncodeBase64 and DecodeBase64 beside them. Most methods
 * write an entry line and a return line at trace type 1 through Enter, Return, ReturnValue and
 * ReturnArray. The last two pass their value through, so a method can log and return in one
 * expression. Helpers that hand back C-style text return owned, zero-terminated arrays made by
 * CopyToArray. EncodeString and DecodeString pass text through its UTF-16LE bytes and the
 * platform's Base64 coder.
 */
#include "common/KelvaneUtility.h"

#include <zlib.h>

#include <cstring>
#include <limits>

#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "platform/base64.h"
#include "platform/crc32.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/numbers.h"
#include "platform/text.h"

namespace {

constexpr std::u16string_view kClass = u"KelvaneUtility";

// Entry and exit lines of every operation (trace type 1).
void Enter(std::u16string_view method, int line) {
  WriteTrace(1, kClass, method, line, u"%sENTER", u"");
}

void Return(std::u16string_view method, int line) {
  WriteTrace(1, kClass, method, line, u"%sRETURN", u"");
}

// Logs pointers with %p and everything else with %d, so bools log as 0 or 1, then returns the
// value unchanged.
template <typename T>
T ReturnValue(std::u16string_view method, int line, T value) {
  if constexpr (std::is_pointer_v<T>) {
    WriteTrace(1, kClass, method, line, u"%sRETURN:%p", u"", value);
  } else {
    WriteTrace(1, kClass, method, line, u"%sRETURN:%d", u"", value);
  }
  return value;
}

// Logs only the array's address; ownership moves on to the caller.
template <typename T>
std::unique_ptr<T[]> ReturnArray(std::u16string_view method, int line, std::unique_ptr<T[]> value) {
  WriteTrace(1, kClass, method, line, u"%sRETURN:%p", u"", value.get());
  return value;
}

// Allocates size + 1 units and writes the terminator itself. Text that holds zero units is copied
// whole, but as C text it reads only up to its first zero.
std::unique_ptr<char16_t[]> CopyToArray(std::u16string_view text) {
  auto copy = std::make_unique<char16_t[]>(text.size() + 1);
  std::memcpy(copy.get(), text.data(), text.size() * sizeof(char16_t));
  copy[text.size()] = u'\0';
  return copy;
}

// Both backslash and slash count, so paths that mix them split at either.
bool IsFileSeparator(char16_t c) {
  Enter(u"IsFileSeparator", __LINE__);
  return ReturnValue(u"IsFileSeparator", __LINE__, c == u'\\' || c == u'/');
}

// Creates one folder; 0, 183 when something of that name exists, 3 when a
// folder above is missing, or another Win32 code.
uint32_t CreateDirectoryCode(const std::u16string& folder) {
  return platform::MakeFolder(folder) ? platform::ERROR_SUCCESS : platform::GetLastError();
}

// Whole milliseconds of a calendar time's file time.
bool ToMilliseconds(const platform::SystemTime& t, uint64_t& ms) {
  uint64_t fileTime = 0;
  if (!platform::SystemTimeToFileTime(t, &fileTime)) return false;
  // File times count 100-nanosecond units, so dividing by 10000 gives whole milliseconds and drops
  // the remainder.
  ms = fileTime / 10000;
  return true;
}

}  // namespace

void KelvaneUtility::MakeCRCTable() {
  Enter(u"MakeCRCTable", __LINE__);
  // zlib carries the table of the reflected polynomial 0xEDB88320 built in;
  // asking for it once keeps the first ComputeCRC free of set-up work.
  (void)get_crc_table();
  Return(u"MakeCRCTable", __LINE__);
}

// A null pointer or a zero length returns crc unchanged, so a running value can be carried through
// empty pieces.
uint32_t KelvaneUtility::ComputeCRC(uint32_t crc, const void* bytes, size_t length) {
  Enter(u"ComputeCRC", __LINE__);
  uint32_t result = crc;
  if (bytes != nullptr && length > 0) {
    result = platform::ComputeCrc32(crc, bytes, length);
  }
  return ReturnValue(u"ComputeCRC", __LINE__, result);
}

// Takes the folder part of path, up to its last separator, and creates it. When the platform
// reports ERROR_PATH_NOT_FOUND, it recurses one level up and then tries again, and at each level
// an existing folder counts as success. For example, with neither a nor a/b present, making a/b
// for a/b/c.txt fails, the recursive call on a/b makes a, and then a/b is made.
uint32_t KelvaneUtility::EnsureDirectoriesOfFile(const char16_t* path) {
  constexpr std::u16string_view kMethod = u"EnsureDirectoriesOfFile";
  Enter(kMethod, __LINE__);
  if (path == nullptr) return ReturnValue(kMethod, __LINE__, platform::ERROR_BAD_ARGUMENTS);
  std::u16string_view text(path);
  size_t last = std::u16string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsFileSeparator(text[i])) last = i;
  }
  // Each recursive call gets a shorter folder, and a path whose only separator is at position 0 is
  // refused here, so the recursion stops there.
  if (text.empty() || last == std::u16string_view::npos || last == 0 || last >= kMaxPath) {
    return ReturnValue(kMethod, __LINE__, platform::ERROR_FILENAME_EXCED_RANGE);
  }
  std::u16string folder(text.substr(0, last));
  uint32_t code = CreateDirectoryCode(folder);
  if (code == platform::ERROR_SUCCESS || code == platform::ERROR_ALREADY_EXISTS) {
    return ReturnValue(kMethod, __LINE__, platform::ERROR_SUCCESS);
  }
  if (code != platform::ERROR_PATH_NOT_FOUND) return ReturnValue(kMethod, __LINE__, code);

  // A folder above is missing: make it first, then this one.
  uint32_t parent = EnsureDirectoriesOfFile(folder.c_str());
  if (parent != platform::ERROR_SUCCESS) return ReturnValue(kMethod, __LINE__, parent);
  code = CreateDirectoryCode(folder);
  if (code == platform::ERROR_ALREADY_EXISTS) code = platform::ERROR_SUCCESS;
  return ReturnValue(kMethod, __LINE__, code);
}

bool KelvaneUtility::DirectoryExists(std::u16string_view path) {
  constexpr std::u16string_view kMethod = u"DirectoryExists";
  Enter(kMethod, __LINE__);
  // The length limit that a listing of path + "/*" would meet.
  if (path.empty() || !VerifyMaxPathCatS(path, u"/*")) return ReturnValue(kMethod, __LINE__, false);
  return ReturnValue(kMethod, __LINE__, platform::IsFolder(path));
}

std::unique_ptr<char16_t[]> KelvaneUtility::MakeLPCTSTR(std::u16string_view text) {
  Enter(u"MakeLPCTSTR", __LINE__);
  return ReturnArray(u"MakeLPCTSTR", __LINE__, CopyToArray(text));
}

// Flag 0 turns slashes into backslashes and any other flag does the reverse; the count of changed
// characters comes back, so a/b/c with flag 0 becomes a\b\c and returns 2.
int KelvaneUtility::NormalizeFileSystemPath(std::u16string& path, int flag) {
  Enter(u"NormalizeFileSystemPath", __LINE__);
  WriteTrace(2, u"", u"", __LINE__, u"PATH(before):%s", path);
  const char16_t from = flag == 0 ? u'/' : u'\\';
  const char16_t to = flag == 0 ? u'\\' : u'/';
  int count = 0;
  for (char16_t& c : path) {
    if (c == from) {
      c = to;
      ++count;
    }
  }
  WriteTrace(2, u"", u"", __LINE__, u"PATH(after):%s", path);
  return ReturnValue(u"NormalizeFileSystemPath", __LINE__, count);
}

// A negative length reads text up to its first zero unit; otherwise exactly length units are
// converted. The array holds one zero byte past the converted bytes, which byteCount leaves out: 5
// converted bytes make a 6-byte array and a count of 5. On null input byteCount is left untouched.
std::unique_ptr<char[]> KelvaneUtility::ToUTF8Byte(const char16_t* text, int length,
                                                   int* byteCount) {
  constexpr std::u16string_view kMethod = u"ToUTF8Byte";
  Enter(kMethod, __LINE__);
  if (text == nullptr || byteCount == nullptr) {
    return ReturnArray(kMethod, __LINE__, std::unique_ptr<char[]>());
  }
  std::u16string_view view = length < 0 ? std::u16string_view(text)
                                        : std::u16string_view(text, static_cast<size_t>(length));
  std::string utf8 = platform::Utf16ToUtf8(view);
  auto bytes = std::make_unique<char[]>(utf8.size() + 1);  // zero-filled
  std::memcpy(bytes.get(), utf8.data(), utf8.size());
  *byteCount = static_cast<int>(utf8.size());
  return ReturnArray(kMethod, __LINE__, std::move(bytes));
}

std::unique_ptr<char16_t[]> KelvaneUtility::FromUTF8Byte(const char* bytes, int length,
                                                         int* charCount) {
  constexpr std::u16string_view kMethod = u"FromUTF8Byte";
  Enter(kMethod, __LINE__);
  if (bytes == nullptr || charCount == nullptr) {
    return ReturnArray(kMethod, __LINE__, std::unique_ptr<char16_t[]>());
  }
  // Exactly the given bytes are decoded; the terminator is added here rather
  // than read from behind the buffer.
  std::string_view view =
      length < 0 ? std::string_view(bytes) : std::string_view(bytes, static_cast<size_t>(length));
  std::u16string text = platform::Utf8ToUtf16(view);
  *charCount = static_cast<int>(text.size() + 1);
  return ReturnArray(kMethod, __LINE__, CopyToArray(text));
}

// Builds the text in a fixed order: the user agent with its language, the OS name with its
// language, then _ocx_version. The first part added follows " - " and later ones " / ". Each
// language is used only when its main key is used, and _user_agent only when it is not empty. For
// example, only _os_name X and _ocx_version 1 give Tessaro(version) - X / 1. All five keys are
// then removed from params, used or not.
void KelvaneUtility::MakeUserAgent(std::map<std::u16string, std::u16string>& params,
                                   std::u16string& userAgent) {
  constexpr std::u16string_view kMethod = u"MakeUserAgent";
  Enter(kMethod, __LINE__);
  userAgent = u"Tessaro(";
  userAgent += kProgramVersion;
  userAgent += u")";
  WriteTrace(2, u"", u"", __LINE__, u"USER_AGENT1:%s", userAgent);

  bool added = false;
  auto agent = params.find(u"_user_agent");
  if (agent != params.end() && !agent->second.empty()) {
    userAgent += u" - " + agent->second;
    WriteTrace(2, u"", u"", __LINE__, u"USER_AGENT2:%s", userAgent);
    auto lang = params.find(u"_user_agent_lang");
    if (lang != params.end()) {
      userAgent += u"(" + lang->second + u")";
      WriteTrace(2, u"", u"", __LINE__, u"USER_AGENT3:%s", userAgent);
    }
    added = true;
  }
  auto os = params.find(u"_os_name");
  if (os != params.end()) {
    userAgent += added ? u" / " : u" - ";
    userAgent += os->second;
    WriteTrace(2, u"", u"", __LINE__, u"USER_AGENT4:%s", userAgent);
    auto lang = params.find(u"_os_lang");
    if (lang != params.end()) {
      userAgent += u"(" + lang->second + u")";
      WriteTrace(2, u"", u"", __LINE__, u"USER_AGENT5:%s", userAgent);
    }
    added = true;
  }
  auto ocx = params.find(u"_ocx_version");
  if (ocx != params.end()) {
    userAgent += added ? u" / " : u" - ";
    userAgent += ocx->second;
    WriteTrace(2, u"", u"", __LINE__, u"USER_AGENT6:%s", userAgent);
  }
  for (const char16_t* key :
       {u"_user_agent", u"_user_agent_lang", u"_os_name", u"_os_lang", u"_ocx_version"}) {
    params.erase(key);
  }
  Return(kMethod, __LINE__);
}

int KelvaneUtility::CStringCompare(std::u16string_view text, std::u16string_view other) {
  Enter(u"CStringCompare", __LINE__);
  return ReturnValue(u"CStringCompare", __LINE__, platform::CompareNoCaseAscii(text, other));
}

std::u16string KelvaneUtility::LoadMessage(uint32_t id) {
  Enter(u"LoadMessage", __LINE__);
  std::u16string text = CkvMessage::LoadString(id);
  Return(u"LoadMessage", __LINE__);
  return text;
}

// Returns the count of numbers read: 1 when one was read, 0 when the text starts with something
// else and -1 when it is empty or blank. value is written only when a number was read and value is
// not null; a null value still returns 1.
int KelvaneUtility::ToINT(std::u16string_view text, int* value) {
  Enter(u"ToINT", __LINE__);
  size_t end = 0;
  const int32_t number = platform::Wcstol(text, &end, 10);
  int fields = 1;
  if (end == 0) {
    // Nothing read: the end of the text (blank or empty) reads as -1.
    fields = platform::Trim(text).empty() ? -1 : 0;
  } else if (value != nullptr) {
    *value = number;
  }
  return ReturnValue(u"ToINT", __LINE__, fields);
}

std::u16string KelvaneUtility::ToCStringFromINT(int value) {
  Enter(u"ToCStringFromINT", __LINE__);
  std::u16string text = platform::Format(u"%d", value);
  Return(u"ToCStringFromINT", __LINE__);
  return text;
}

std::u16string KelvaneUtility::ToCStringFromDWORD(uint32_t value) {
  Enter(u"ToCStringFromDWORD", __LINE__);
  std::u16string text = platform::Format(u"%u", value);
  Return(u"ToCStringFromDWORD", __LINE__);
  return text;
}

std::u16string KelvaneUtility::ToCStringFromLONGLONG(int64_t value) {
  Enter(u"ToCStringFromLONGLONG", __LINE__);
  std::u16string text = platform::Format(u"%lld", value);
  Return(u"ToCStringFromLONGLONG", __LINE__);
  return text;
}

// A CR LF pair becomes one <CR><LF> marker and its LF is skipped, so a CR LF b CR c becomes
// a<CR><LF>b<CR>c; a lone CR or LF gets its own marker.
std::u16string KelvaneUtility::ReplaceLineBreaksToHumanReadableChars(std::u16string_view text) {
  Enter(u"ReplaceLineBreaksToHumanReadableChars", __LINE__);
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
      out += u"<CR><LF>";
      ++i;
    } else if (text[i] == u'\r') {
      out += u"<CR>";
    } else if (text[i] == u'\n') {
      out += u"<LF>";
    } else {
      out.push_back(text[i]);
    }
  }
  Return(u"ReplaceLineBreaksToHumanReadableChars", __LINE__);
  return out;
}

// A null text gives an empty pointer; otherwise the one line of Base64 comes back as an owned,
// zero-terminated array. The result of EncodeBase64 is not checked, so a failed encode gives empty
// text.
std::unique_ptr<char16_t[]> KelvaneUtility::EncodeString(const char16_t* text) {
  Enter(u"EncodeString(LPCTSTR)", __LINE__);
  if (text == nullptr) {
    return ReturnArray(u"EncodeString(LPCTSTR)", __LINE__, std::unique_ptr<char16_t[]>());
  }
  std::u16string encoded;
  EncodeBase64(text, encoded);
  return ReturnArray(u"EncodeString(LPCTSTR)", __LINE__, CopyToArray(encoded));
}

std::u16string KelvaneUtility::EncodeString(const std::u16string& text) {
  Enter(u"EncodeString(CString&)", __LINE__);
  std::u16string encoded;
  EncodeBase64(text, encoded);
  Return(u"EncodeString(CString&)", __LINE__);
  return encoded;
}

// Empty or undecodable Base64 gives an empty string, since DecodeBase64 leaves out untouched when
// it returns -1.
std::u16string KelvaneUtility::DecodeString(const std::u16string& base64) {
  Enter(u"DecodeString(CString&)", __LINE__);
  std::u16string decoded;
  DecodeBase64(base64, decoded);
  Return(u"DecodeString(CString&)", __LINE__);
  return decoded;
}

// True when the two lengths together stay below kMaxPath, so the joined text plus a terminator
// fits in kMaxPath units.
bool KelvaneUtility::VerifyMaxPathCatS(std::u16string_view a, std::u16string_view b) {
  Enter(u"VerifyMaxPathCatS", __LINE__);
  return ReturnValue(u"VerifyMaxPathCatS", __LINE__, a.size() + b.size() < kMaxPath);
}

// One unit stricter than VerifyMaxPathCatS: a + b + 1 must stay below kMaxPath.
bool KelvaneUtility::VerifyMaxPathCatS3(std::u16string_view a, std::u16string_view b) {
  Enter(u"VerifyMaxPathCatS3", __LINE__);
  return ReturnValue(u"VerifyMaxPathCatS3", __LINE__, a.size() + b.size() + 1 < kMaxPath);
}

bool KelvaneUtility::VerifyMaxPathCatS5(std::u16string_view a, std::u16string_view b,
                                        std::u16string_view c, std::u16string_view d,
                                        std::u16string_view e) {
  Enter(u"VerifyMaxPathCatS5", __LINE__);
  size_t total = a.size() + b.size() + c.size() + d.size() + e.size();
  return ReturnValue(u"VerifyMaxPathCatS5", __LINE__, total < kMaxPath);
}

// Only a text of exactly two units ending in a colon loses the colon, so C: becomes C while C:/x
// is copied unchanged.
std::unique_ptr<char16_t[]> KelvaneUtility::StripDriveLetter(std::u16string_view text) {
  Enter(u"StripDriveLetter", __LINE__);
  if (text.size() == 2 && text[1] == u':') text = text.substr(0, 1);
  return ReturnArray(u"StripDriveLetter", __LINE__, CopyToArray(text));
}

// Gives bits per second as bytes × 8000 / elapsed milliseconds. The product is taken in 128 bits,
// so a large byte count cannot overflow before the division, and a rate beyond 64 bits is clamped.
// For example, 1000000 bytes over 500 ms give 16000000. A null argument or a failed time
// conversion returns false and writes nothing.
bool KelvaneUtility::CalculateThroughputBySystemTime(const platform::SystemTime* start,
                                                     const platform::SystemTime* end,
                                                     uint64_t bytes, uint64_t* bitsPerSecond) {
  constexpr std::u16string_view kMethod = u"CalculateThroughputBySystemTime";
  Enter(kMethod, __LINE__);
  uint64_t startMs = 0;
  uint64_t endMs = 0;
  if (start == nullptr || end == nullptr || bitsPerSecond == nullptr ||
      !ToMilliseconds(*start, startMs) || !ToMilliseconds(*end, endMs)) {
    return ReturnValue(kMethod, __LINE__, false);
  }
  Enter(u"CalculateThroughputInMilliSeconds", __LINE__);
  // An end before the start wraps to a huge elapsed time (a rate of 0).
  const uint64_t elapsed = endMs - startMs;
  Return(u"CalculateThroughputInMilliSeconds", __LINE__);
  // Start and end in the same millisecond: there is no rate to give.
  if (elapsed == 0) return ReturnValue(kMethod, __LINE__, false);
  unsigned __int128 rate = static_cast<unsigned __int128>(bytes) * 8000u / elapsed;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  *bitsPerSecond = rate > max ? max : static_cast<uint64_t>(rate);
  return ReturnValue(kMethod, __LINE__, true);
}

// Encodes the text's UTF-16LE bytes, asking the encoder first for the length and then filling a
// buffer of that size. The returned count is the encoder's own, which can include line breaks that
// out drops. On -1, out is left unchanged.
int EncodeBase64(std::u16string_view text, std::u16string& out) {
  const std::string bytes = platform::ToUtf16LE(text);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto size = static_cast<uint32_t>(bytes.size());
  uint32_t count = 0;
  if (!platform::BinaryToBase64W(data, size, platform::kBase64, nullptr, &count)) return -1;
  std::u16string encoded(count, u'\0');
  if (!platform::BinaryToBase64W(data, size, platform::kBase64, encoded.data(), &count)) return -1;
  encoded.resize(count);
  // One line of standard Base64: the encoder's line breaks go.
  out.clear();
  for (char16_t c : encoded) {
    if (c != u'\r' && c != u'\n') out.push_back(c);
  }
  return static_cast<int>(count);
}

// Sizes the buffer with a first call, decodes with a second and returns the decoded byte count.
// Empty input or a failed call returns -1 and leaves out unchanged.
int DecodeBase64(std::u16string_view base64, std::u16string& out) {
  const auto length = static_cast<uint32_t>(base64.size());
  uint32_t size = 0;
  if (length == 0 ||
      !platform::Base64ToBinaryW(base64.data(), length, platform::kBase64, nullptr, &size)) {
    return -1;
  }
  std::string bytes(size, '\0');
  if (!platform::Base64ToBinaryW(base64.data(), length, platform::kBase64,
                                 reinterpret_cast<uint8_t*>(bytes.data()), &size)) {
    return -1;
  }
  bytes.resize(size);
  // Two zero bytes end the text: it is read as UTF-16LE up to its first zero
  // unit (an odd last byte pairs with the first of them).
  bytes.append(bytes.size() % 2 == 0 ? 2 : 3, '\0');
  std::u16string text = platform::FromUtf16LE(bytes);
  // A text with no zero unit is kept whole, since find returns npos and substr then takes
  // everything.
  out = text.substr(0, text.find(u'\0'));
  return static_cast<int>(size);
}
