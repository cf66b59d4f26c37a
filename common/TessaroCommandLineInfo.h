#pragma once
// The start parameters of one program run, parsed from the program's only
// command-line argument: a URL of its own scheme whose query carries them.
//
//   tessaro-qox://...?serverurl=...&sessionid=...&deliveryid=...&lang=ja
//
// Keys compare without case; unknown keys, locked keys and bad values are
// ignored one by one. Keys and values are unescaped (%XX becomes the unit XX,
// "+" stays). "us_<name>" and "ui_<name>" keys fill the free string and
// integer parameter maps; a name given twice keeps its first value.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class CTessaroCommandLineInfo {
 public:
  // Lock mask bits: a set bit makes the parser ignore one key.
  static constexpr uint32_t kLockDeliveryId = 0x80000000;
  static constexpr uint32_t kLockReceiveId = 0x40000000;
  static constexpr uint32_t kLockBgColor = 0x20000000;
  static constexpr uint32_t kLockDaColor = 0x10000000;
  static constexpr uint32_t kLockDlgSize = 0x08000000;

  // What each program expects and locks.
  static constexpr std::u16string_view kQoxScheme = u"tessaro-qox";
  static constexpr uint32_t kQoxLockMask = kLockBgColor | kLockDaColor | kLockDlgSize;
  static constexpr std::u16string_view kNybScheme = u"tessaro-nyb";
  static constexpr uint32_t kNybLockMask = kLockReceiveId;

  // URL parts, keys and values of 2048 units or more are refused.
  static constexpr size_t kMaxComponent = 2048;

  CTessaroCommandLineInfo() = default;
  virtual ~CTessaroCommandLineInfo() = default;

  // Feeds each argument after the program name to ParseParam.
  void ParseCommandLine(int argc, const char* const* argv);

  // Takes the arguments out of the process list: returns a copy of the
  // command line (a null argument as an empty one), then overwrites every
  // argument after the program name in place, the memory that
  // /proc/<pid>/cmdline shows, keeping only its scheme and ":" when it begins
  // with one; every other byte becomes NUL. The start URL carries the session
  // id and the server's parameters, which every local user could read there
  // for the whole run. Everything that reads the command line later (the
  // parser, the log) reads the copy.
  static std::vector<std::string> TakeArguments(int argc, char** argv);

  // Called once per argument; only the first one is parsed (it counts as
  // taken even when it fails to parse). flag and last are not used.
  virtual void ParseParam(const char16_t* parameter, bool flag, bool last);

  // Handles one "key=value" piece of the query.
  void ParseQueryParameter(std::u16string_view pair);

  // Fills osDescription and languageName; cannot fail.
  void SetClientEnvironment();

  // The start URL fit for a log line: the session id's value is masked.
  static std::u16string MaskStartUrl(std::u16string_view url);
  // The command line fit for a log line: the arguments from index `first`
  // on, joined by blanks, each with its session id masked (MaskStartUrl).
  // *rawLength, when given, receives the length of the text unmasked.
  static std::u16string MaskCommandLine(int argc, const char* const* argv, int first,
                                        size_t* rawLength);

  int parsedCount = 0;
  uint32_t lockMask = 0;
  std::u16string scheme;  // expected scheme, set before parsing

  std::u16string serverurl;
  std::u16string sessionid;
  std::u16string lang;
  std::u16string deliveryid;
  std::u16string receiveid;
  int bgRed = -1;
  int bgGreen = -1;
  int bgBlue = -1;
  int daRed = -1;
  int daGreen = -1;
  int daBlue = -1;
  int dlgWidth = -1;
  int dlgHeight = -1;
  int loglevel = 3;
  uint32_t logmaxksize = 100;
  // The exchange's time-outs in seconds, 1..2147483647: a value out of that
  // range gives the default.
  static constexpr uint32_t kDefaultTimeoutSec = 30;
  uint32_t ctimeo = kDefaultTimeoutSec;
  uint32_t stimeo = kDefaultTimeoutSec;
  uint32_t rtimeo = kDefaultTimeoutSec;
  std::map<std::u16string, std::u16string> strParams;
  std::map<std::u16string, int> intParams;
  std::u16string clientDescription;
  std::u16string osDescription;
  std::u16string languageName;
};

// Writes the operating-system description ("<distribution> <version>, 64-bit")
// into a buffer of 256 units; returns true.
bool GetWindowsDescription(char16_t* buffer);
inline constexpr size_t kWindowsDescriptionSize = 256;

// The edition part of a system description: `prefix` ("Windows 10 ") with the
// edition that `productType` names appended, or replaced where the product
// has its own name.
std::u16string WindowsEditionText(std::u16string_view prefix, uint32_t productType);

// The description of this system from the text of os-release and the
// machine name of uname: name and version, then ", 64-bit" or ", 32-bit".
std::u16string DescribeOperatingSystem(std::string_view osRelease, std::string_view machine);

// The English name of a locale's language ("ja_JP.UTF-8" gives "Japanese");
// "Unknown" for none ("", "C", "POSIX") or an unknown language.
std::u16string LanguageEnglishName(std::string_view locale);
