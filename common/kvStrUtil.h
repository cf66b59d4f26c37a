#pragma once
// The upload name check, the record of a refused file, and the display
// formats of sizes, counts and rates.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

class CkvStrUtil {
 public:
  // Results of CheckFileName.
  static constexpr int kAccepted = 0;
  static constexpr int kForbiddenCharacter = 2;
  static constexpr int kForbiddenName = 3;
  static constexpr int kForbiddenExtension = 4;
  static constexpr int kPathTooLong = 5;

  // The characters a name may not hold: a recipient's file system cannot
  // hold them. "/" separates the path and is accepted.
  static constexpr std::u16string_view kForbiddenCharacters = u"*%<>\"&\\,?|";

  // The base of the length limits: a file path may have base + 3 units, a
  // folder path base + 25. 230 (233 and 255) until a program changes it.
  static constexpr int kDefaultMaxPathLength = 230;
  static void SetMaxPathLength(int base);
  static int MaxPathLength();

  // Checks a local path before upload. `forbiddenList` is a comma-separated
  // list of names (desktop.ini) and extensions (.exe), compared without case;
  // names and extensions are only tested for an existing file when `isFile`
  // is non-zero. The length test wins over a name or extension match, which
  // wins over a forbidden character.
  static int CheckFileName(std::u16string_view path, std::u16string_view forbiddenList, int isFile);
  // The same check with `base` as the base of the length limits for this
  // call only (a transfer takes it from its own start reply); a base below 1
  // counts as kDefaultMaxPathLength.
  static int CheckFileName(std::u16string_view path, std::u16string_view forbiddenList, int isFile,
                           int base);

 private:
  static int CheckWithBase(std::u16string_view path, std::u16string_view forbiddenList, int isFile,
                           int base);
};

// Walks the non-empty pieces of a text separated by one character.
class CxTokenizer {
 public:
  CxTokenizer(std::u16string_view text, char16_t separator);
  virtual ~CxTokenizer() = default;

  // The next non-empty piece, as it stands; false when none is left.
  bool Next(std::u16string& piece);

 private:
  std::u16string m_strText;
  size_t m_nCursor = 0;
  char16_t m_chSeparator;
};

// A file or folder refused for upload, with its reason.
class CkvErrorFileEntry {
 public:
  CkvErrorFileEntry(std::u16string_view name, std::u16string_view path, int reason, int64_t size);
  virtual ~CkvErrorFileEntry() = default;

  int m_nFlag = 0;  // for the programs' use; 0 at construction
  std::u16string m_strName;
  std::u16string m_strPath;
  // The path before its last "/"; the whole path when it has none or only a
  // leading one.
  std::u16string m_strFolder;
  int m_nReason = 0;      // a CheckFileName result or another refusal code
  int64_t m_llSize = -1;  // bytes; -1 when unknown
};

// A byte count in units of 1024 with at most three digits before the unit
// when a fraction shows: "0Byte", "1.50KB", "999KB", "0.97MB", "1024GB".
std::u16string FormatByteSize(uint64_t bytes);

// "%llu" with a "," before every group of three digits: "1,234,567".
std::u16string FormatThousands(uint64_t value);

// A value with a decimal prefix (k, M, G, T, P) and at most three significant
// digits: "800", "0.80k", "12.3k", "123M". The caller appends its unit.
std::u16string FormatSiValue(uint64_t value);
