#pragma once
// Static helpers of the transfer manager: CRC-32 of file blocks, folder
// creation and path checks for received files, UTF-8 and Base64 text coding,
// number texts, the user-agent text and throughput figures. Every operation
// writes DEBUG entry and exit lines under the class name "KelvaneUtility".
//
// "New copy" results are arrays owned by the returned pointer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"

class KelvaneUtility {
 public:
  // Paths are compared against this many UTF-16 units, terminator included.
  static constexpr size_t kMaxPath = 260;
  // The program version that the user agent carries.
  static constexpr std::u16string_view kProgramVersion = u"2.0.2.Rev.000";

  // CRC-32 (IEEE 802.3, reflected 0xEDB88320) as zlib computes it. A start of
  // 0 gives the CRC of the bytes; feeding a result back as the start value of
  // the next piece gives the CRC of the concatenation.
  static void MakeCRCTable();
  static uint32_t ComputeCRC(uint32_t crc, const void* bytes, size_t length);

  // Creates every missing folder above the file `path` ("/" and "\" both
  // separate). Returns 0, the Win32 error of the failing creation, 160 for a
  // null path, or 206 when the path has no usable separator or the folder part
  // has 260 units or more.
  static uint32_t EnsureDirectoriesOfFile(const char16_t* path);

  // True when `path` names an existing folder.
  static bool DirectoryExists(std::u16string_view path);

  static std::unique_ptr<char16_t[]> MakeLPCTSTR(std::u16string_view text);

  // flag 0 turns every "/" into "\", any other flag every "\" into "/".
  // Returns the number of replacements.
  static int NormalizeFileSystemPath(std::u16string& path, int flag);

  // UTF-8 of `length` units of `text` (-1: up to its terminator), in an array
  // one byte longer than the encoded count and zero-filled; *byteCount is the
  // encoded count. Null when text or byteCount is null.
  static std::unique_ptr<char[]> ToUTF8Byte(const char16_t* text, int length, int* byteCount);

  // Decodes exactly `length` bytes of UTF-8 into a terminated array;
  // *charCount includes the terminator. Null when bytes or charCount is null.
  static std::unique_ptr<char16_t[]> FromUTF8Byte(const char* bytes, int length, int* charCount);

  // Builds "Tessaro(2.0.2.Rev.000)" followed by the parts that the agent keys
  // of `params` give, then removes those keys from `params`.
  static void MakeUserAgent(std::map<std::u16string, std::u16string>& params,
                            std::u16string& userAgent);

  // Comparison without case (ASCII letters); 0 when equal.
  static int CStringCompare(std::u16string_view text, std::u16string_view other);

  // The user text `id` from the message loader.
  static std::u16string LoadMessage(uint32_t id);

  // Reads a decimal integer as a "%d" scan does; returns the number of fields
  // read: 1, 0 when the text does not start with a number, -1 when it is
  // empty or blank.
  static int ToINT(std::u16string_view text, int* value);
  static std::u16string ToCStringFromINT(int value);
  static std::u16string ToCStringFromDWORD(uint32_t value);
  static std::u16string ToCStringFromLONGLONG(int64_t value);

  // "\r\n" becomes "<CR><LF>", then a remaining "\r" "<CR>" and "\n" "<LF>".
  static std::u16string ReplaceLineBreaksToHumanReadableChars(std::u16string_view text);

  // Base64 of the text's UTF-16LE bytes, on one line.
  static std::unique_ptr<char16_t[]> EncodeString(const char16_t* text);
  static std::u16string EncodeString(const std::u16string& text);
  static std::u16string DecodeString(const std::u16string& base64);

  static bool VerifyMaxPathCatS(std::u16string_view a, std::u16string_view b);
  static bool VerifyMaxPathCatS3(std::u16string_view a, std::u16string_view b);
  static bool VerifyMaxPathCatS5(std::u16string_view a, std::u16string_view b,
                                 std::u16string_view c, std::u16string_view d,
                                 std::u16string_view e);

  // "C:" gives "C"; any other text is copied unchanged.
  static std::unique_ptr<char16_t[]> StripDriveLetter(std::u16string_view text);

  // *bitsPerSecond = bytes * 8000 / elapsed milliseconds. False for a null
  // argument, a time that is not a valid calendar time, or no elapsed time
  // (start and end in the same millisecond); *bitsPerSecond is then unchanged.
  static bool CalculateThroughputBySystemTime(const platform::SystemTime* start,
                                              const platform::SystemTime* end, uint64_t bytes,
                                              uint64_t* bitsPerSecond);
};

// Base64 (standard alphabet, "=" padding, one line) of the text's UTF-16LE
// bytes. Returns the encoder's character count, or -1 (out unchanged).
int EncodeBase64(std::u16string_view text, std::u16string& out);

// The reverse: the decoded bytes read as terminated UTF-16LE text. Returns the
// decoded byte count, or -1 when the text is not Base64 (out unchanged).
int DecodeBase64(std::u16string_view base64, std::u16string& out);
