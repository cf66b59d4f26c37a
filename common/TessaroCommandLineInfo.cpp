/*
 * Parses the program's start URL into the public fields of CTessaroCommandLineInfo, takes the raw
 * arguments out of the process list, builds log text with the session id masked, and describes the
 * client's operating system and language. Parsing runs ParseCommandLine, then ParseParam, which
 * checks the scheme and takes only the first argument, then Tokens on "&", then
 * ParseQueryParameter, which uses SplitPair and Unescape before storing a field or map entry.
 * ParseParam reads `scheme` and `lockMask` and counts in `parsedCount`, so the first two are set
 * before parsing starts. MaskStartUrl splits and unescapes keys with the same helpers, so the
 * piece the parser takes as the session id is the piece that gets masked. SetClientEnvironment
 * combines GetWindowsDescription (os-release plus uname) with LanguageEnglishName.
 */
#include "common/TessaroCommandLineInfo.h"

#include <string.h>
#include <sys/utsname.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/mask.h"
#include "platform/numbers.h"
#include "platform/text.h"
#include "platform/url.h"

namespace {

// Value of one hex digit in either case, or -1, which Unescape reads as "not an escape".
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Each %XX escape becomes the one unit XX; a "%" without two hex digits and
// "+" stay as they are. False when the text does not fit the component limit.
bool Unescape(std::u16string_view text, std::u16string& out) {
  if (text.size() >= CTessaroCommandLineInfo::kMaxComponent) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    // The two digits must both lie inside the text: for "%4" at the end, i + 2 equals the size, so
    // the "%" is copied as it is.
    if (text[i] == u'%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char16_t>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return true;
}

// The non-empty pieces of a text between separators.
std::vector<std::u16string_view> Tokens(std::u16string_view text, char16_t sep) {
  // Separators in a row and at either end give no empty pieces: "a==b" gives "a" and "b", and an
  // empty text gives no pieces at all.
  std::vector<std::u16string_view> tokens;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::u16string_view::npos) end = text.size();
    if (end > start) tokens.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

// Key and value of a query piece: the first and second non-empty pieces
// between "=" (a third is ignored; no second gives an empty value).
bool SplitPair(std::u16string_view pair, std::u16string_view& key, std::u16string_view& value) {
  const auto tokens = Tokens(pair, u'=');
  if (tokens.empty()) return false;
  key = tokens[0];
  value = tokens.size() > 1 ? tokens[1] : std::u16string_view();
  return true;
}

// A 64-bit decimal kept as 32 bits: above 0xFFFFFFFF gives 0xFFFFFFFF, any
// other value (negatives included) keeps its low 32 bits.
uint32_t ClampedDword(std::u16string_view value) {
  // Example: "-1" is kept as its low 32 bits, 0xFFFFFFFF, and "5000000000" is clamped to
  // 0xFFFFFFFF.
  const int64_t v = platform::Wtoi64(value);
  if (v > 0xFFFFFFFFLL) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(static_cast<uint64_t>(v));
}

// A time-out in seconds for the exchange: the programs hand it on as an int,
// where 0 means no bound and a value above 2147483647 turns negative; such a
// value, or one below 1, gives the default.
uint32_t TimeoutSeconds(std::u16string_view value) {
  const int64_t v = platform::Wtoi64(value);
  // Example: "0" and "3000000000" both give kDefaultTimeoutSec (30), and "45" gives 45.
  if (v < 1 || v > INT32_MAX) return CTessaroCommandLineInfo::kDefaultTimeoutSec;
  return static_cast<uint32_t>(v);
}

void ParseColor(std::u16string_view value, int& red, int& green, int& blue) {
  // Hex without "#": "FF8000" gives red 255, green 128, blue 0. A value above 0xFFFFFF leaves all
  // three outputs unchanged.
  const uint32_t rgb = platform::Wcstoul(value, nullptr, 16);
  if (rgb > 0xFFFFFF) return;
  red = static_cast<int>((rgb >> 16) & 0xFF);
  green = static_cast<int>((rgb >> 8) & 0xFF);
  blue = static_cast<int>(rgb & 0xFF);
}

// The length of the scheme and ":" that a URL begins with (a letter, then
// letters, digits, "+", "-" or "."), or 0.
size_t SchemeLength(std::string_view url) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !letter(url[0])) return 0;
  for (size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return i + 1;
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Quoted or plain value of an os-release line.
std::string OsReleaseValue(std::string_view v) {
  // The quotes are removed only when both ends carry the same quote sign.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash keeps the next character, which is then kept even if it is a quote or a
    // backslash. Characters below 0x20 are always dropped.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    if (static_cast<unsigned char>(v[i]) >= 0x20) out.push_back(v[i]);
  }
  return out;
}

}  // namespace

void CTessaroCommandLineInfo::ParseCommandLine(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    // Arguments are UTF-8 and are converted to UTF-16 before parsing. The last flag is set on the
    // final argument, though ParseParam ignores it.
    const std::u16string arg = platform::Utf8ToUtf16(argv[i]);
    ParseParam(arg.c_str(), false, i + 1 == argc);
  }
}

std::vector<std::string> CTessaroCommandLineInfo::TakeArguments(int argc, char** argv) {
  std::vector<std::string> copy;
  // Index 0, the program name, is copied too but never cleared. The copy is made before clearing,
  // so callers still see the full text.
  for (int i = 0; i < argc; ++i) copy.emplace_back(argv[i] != nullptr ? argv[i] : "");
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const size_t length = std::strlen(argv[i]);
    // Only the scheme and its ":" survive. When keep equals the length, nothing is cleared.
    const size_t keep = SchemeLength(argv[i]);
    // Cleared in a way the compiler may not leave out.
    explicit_bzero(argv[i] + keep, length - keep);
  }
  return copy;
}

void CTessaroCommandLineInfo::ParseParam(const char16_t* parameter, bool /*flag*/, bool /*last*/) {
  // parsedCount is raised before any check can fail, so a first argument with a wrong scheme or no
  // query still uses up the one parse.
  if (parameter == nullptr || parsedCount >= 1) return;
  ++parsedCount;

  platform::UrlParts parts;
  if (!platform::CrackUrl(parameter, parts, platform::UrlAsk::All(kMaxComponent))) return;
  if (!platform::EqualsNoCaseAscii(parts.scheme, scheme)) return;
  // Without a query starting with "?", no field changes and every default stays.
  if (parts.extra.empty() || parts.extra[0] != u'?') return;
  // A "#" part stays in the query.
  const std::u16string_view query = std::u16string_view(parts.extra).substr(1);
  // Empty pieces between "&" signs are skipped by Tokens.
  for (std::u16string_view piece : Tokens(query, u'&')) ParseQueryParameter(piece);
}

void CTessaroCommandLineInfo::ParseQueryParameter(std::u16string_view pair) {
  std::u16string_view rawKey;
  std::u16string_view rawValue;
  // Splitting happens on the raw text before unescaping, so an escaped "%3D" inside a key or value
  // is kept and does not split the pair.
  if (!SplitPair(pair, rawKey, rawValue)) return;
  std::u16string key;
  std::u16string value;
  if (!Unescape(rawKey, key) || !Unescape(rawValue, value)) return;
  // Only the key's ASCII letters are lowered, and only for matching. The maps below store the name
  // with its case as given.
  const std::u16string lower = platform::ToLowerAscii(key);

  if (lower == u"serverurl") {
    // The plain fields take the last occurrence of a key. The maps below use emplace, which keeps
    // the first.
    serverurl = value;
  } else if (lower == u"sessionid") {
    sessionid = value;
  } else if (lower == u"lang") {
    lang = value;
  } else if (lower == u"deliveryid") {
    if (!(lockMask & kLockDeliveryId)) deliveryid = value;
  } else if (lower == u"receiveid") {
    if (!(lockMask & kLockReceiveId)) receiveid = value;
  } else if (lower == u"bgcolor") {
    if (!(lockMask & kLockBgColor)) ParseColor(value, bgRed, bgGreen, bgBlue);
  } else if (lower == u"dacolor") {
    if (!(lockMask & kLockDaColor)) ParseColor(value, daRed, daGreen, daBlue);
  } else if (lower == u"dlgsize") {
    if (lockMask & kLockDlgSize) return;
    const auto pieces = platform::Split(value, u'_');
    // Example: "640_480" gives 640 by 480. "640" or "_480" changes neither size.
    if (pieces.size() < 2 || pieces[0].empty() || pieces[1].empty()) return;
    dlgWidth = platform::Wtoi(pieces[0]);
    dlgHeight = platform::Wtoi(pieces[1]);
  } else if (lower == u"loglevel") {
    const int level = platform::Wtoi(value);
    // A level outside 1..4 leaves the current level, 3 by default, unchanged.
    if (level >= 1 && level <= 4) loglevel = level;
  } else if (lower == u"logmaxksize") {
    logmaxksize = ClampedDword(value);
  } else if (lower == u"ctimeo") {
    ctimeo = TimeoutSeconds(value);
  } else if (lower == u"stimeo") {
    stimeo = TimeoutSeconds(value);
  } else if (lower == u"rtimeo") {
    rtimeo = TimeoutSeconds(value);
  } else if (lower.size() > 3 && lower.compare(0, 3, u"us_") == 0) {
    strParams.emplace(key.substr(3), value);
  } else if (lower.size() > 3 && lower.compare(0, 3, u"ui_") == 0) {
    intParams.emplace(key.substr(3), platform::Wtoi(value));
  }
}

void CTessaroCommandLineInfo::SetClientEnvironment() {
  char16_t buffer[kWindowsDescriptionSize] = {};
  GetWindowsDescription(buffer);
  osDescription = buffer;
  const char* locale = nullptr;
  // The first variable that is set and non-empty wins, in the order POSIX gives them precedence.
  // When none is set, the language name becomes "Unknown".
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = std::getenv(name);
    if (locale != nullptr && *locale != '\0') break;
  }
  languageName = LanguageEnglishName(locale != nullptr ? locale : "");
}

std::u16string CTessaroCommandLineInfo::MaskStartUrl(std::u16string_view url) {
  const size_t question = url.find(u'?');
  // A URL without a query is returned unchanged.
  if (question == std::u16string_view::npos) return std::u16string(url);
  std::u16string out(url.substr(0, question + 1));
  std::u16string_view query = url.substr(question + 1);
  // Every piece whose key reads as the session id once unescaped, as the
  // parser reads it, keeps its key and shows its value's length only.
  size_t start = 0;
  // Unlike Tokens, this walk keeps empty pieces, so the "&" layout of the query is reproduced
  // exactly.
  while (start <= query.size()) {
    size_t end = query.find(u'&', start);
    if (end == std::u16string_view::npos) end = query.size();
    const std::u16string_view piece = query.substr(start, end - start);
    std::u16string_view key;
    std::u16string_view value;
    std::u16string unescaped;
    if (SplitPair(piece, key, value) && Unescape(key, unescaped) &&
        platform::EqualsNoCaseAscii(unescaped, u"sessionid")) {
      // The piece is rebuilt from key and value, so anything after a second "=" is not shown. An
      // escaped key such as "session%69d" is masked as well, because the parser reads it as
      // sessionid.
      out += key;
      out += u'=';
      out += platform::MaskSecret(value);
    } else {
      out += piece;
    }
    if (end < query.size()) out += u'&';
    start = end + 1;
  }
  return out;
}

std::u16string CTessaroCommandLineInfo::MaskCommandLine(int argc, const char* const* argv,
                                                        int first, size_t* rawLength) {
  std::u16string masked;
  size_t raw = 0;
  bool any = false;
  for (int i = first; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::u16string arg = platform::Utf8ToUtf16(argv[i]);
    if (any) {
      masked += u' ';
      // The raw length counts each joining blank. Two arguments of 10 and 5 units give 16.
      ++raw;
    }
    any = true;
    masked += MaskStartUrl(arg);
    raw += arg.size();
  }
  if (rawLength != nullptr) *rawLength = raw;
  return masked;
}

bool GetWindowsDescription(char16_t* buffer) {
  std::string osRelease;
  // The second file is the standard fallback location of os-release. When neither file can be
  // read, the text stays empty and the name becomes "Linux".
  if (!platform::ReadWholeFile("/etc/os-release", osRelease, 64 * 1024)) {
    platform::ReadWholeFile("/usr/lib/os-release", osRelease, 64 * 1024);
  }
  struct utsname names = {};
  ::uname(&names);
  std::u16string text = DescribeOperatingSystem(osRelease, names.machine);
  // Cut to 255 units so that the terminator still fits in a buffer of kWindowsDescriptionSize.
  if (text.size() >= kWindowsDescriptionSize) text.resize(kWindowsDescriptionSize - 1);
  text.copy(buffer, text.size());
  buffer[text.size()] = u'\0';
  return true;
}

std::u16string WindowsEditionText(std::u16string_view prefix, uint32_t productType) {
  std::u16string text(prefix);
  auto storage = [&](const char16_t* edition) {
    text = u"Windows Storage Server ";
    text += edition;
    text += u" Edition";
  };
  auto essential = [&](const char16_t* server) {
    text = u"Windows Essential Business Server ";
    text += server;
  };
  // Most cases append an edition to the prefix. The Small Business, Web, HPC, Home, Storage and
  // Essential Business servers and 42 replace the whole text. Example: "Windows 10 " with 48 gives
  // "Windows 10 Professional Edition".
  switch (productType) {
    case 1:
    case 28:
      text += u"Ultimate Edition";
      break;
    case 2:
    case 5:
      text += u"Home Basic Edition";
      break;
    case 3:
    case 26:
      text += u"Home Premium Edition";
      break;
    case 4:
    case 27:
      text += u"Enterprise Edition";
      break;
    case 6:
    case 16:
      text += u"Business Edition";
      break;
    case 7:
    case 13:
    case 36:
    case 40:
      text += u"Standard Edition";
      break;
    case 8:
    case 12:
    case 37:
    case 39:
      text += u"Datacenter Edition";
      break;
    case 9:
    case 25:
      text = u"Windows Small Business Server";
      if (productType == 25) text += u" Premium Edition";
      break;
    case 10:
    case 14:
    case 15:
    case 38:
    case 41:
      text += u"Enterprise Edition";
      if (productType == 15) text += u" for Itanium-based Systems";
      break;
    case 11:
    case 47:
      text += u"Starter Edition";
      break;
    case 17:
    case 29:
      text = u"Windows Web Server";
      break;
    case 18:
      text = u"Windows HPC Server";
      break;
    case 19:
    case 34:
      text = u"Windows Home Server";
      if (productType == 34) text += u" Premium Edition";
      break;
    case 20:
    case 43:
      storage(u"Express");
      break;
    case 21:
    case 44:
      storage(u"Standard");
      break;
    case 22:
    case 45:
      storage(u"Workgroup");
      break;
    case 23:
    case 46:
      storage(u"Enterprise");
      break;
    case 24:
      text += u"for Small Business Edition";
      break;
    case 30:
      essential(u"Management Server");
      break;
    case 31:
      essential(u"Security Server");
      break;
    case 32:
      essential(u"Messaging Server");
      break;
    case 33:
      text += u"Foundation";
      break;
    case 35:
      text += u"for Windows Essential Server Solutions";
      break;
    case 42:
      text = u"Hyper-V Server";
      break;
    case 48:
    case 49:
      text += u"Professional Edition";
      break;
    // An unlisted number keeps the prefix and appends "Unknown Edition".
    default:
      text += u"Unknown Edition";
      break;
  }
  return text;
}

std::u16string DescribeOperatingSystem(std::string_view osRelease, std::string_view machine) {
  std::string name;
  std::string version;
  for (std::string_view line : platform::Split(osRelease, '\n')) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    // Only the value is trimmed, so a key written with blanks before "=" is not recognised. A
    // later NAME or VERSION_ID line replaces an earlier one.
    const std::string_view value = platform::Trim(line.substr(eq + 1));
    if (key == "NAME") name = OsReleaseValue(value);
    if (key == "VERSION_ID") version = OsReleaseValue(value);
  }
  std::string text = name.empty() ? "Linux" : name;
  if (!version.empty()) text += " " + version;
  // "64" anywhere in the name (x86_64, aarch64) means 64-bit. i686, armv7l, mips and ppc mean
  // 32-bit. Any other machine gets no suffix. Example: NAME="Debian GNU/Linux", VERSION_ID="12"
  // and x86_64 give "Debian GNU/Linux 12, 64-bit".
  const bool is64 = machine.find("64") != std::string_view::npos;
  const bool is32 = !is64 && (machine.starts_with("i") || machine.starts_with("arm") ||
                              machine == "mips" || machine == "ppc");
  if (is64) text += ", 64-bit";
  if (is32) text += ", 32-bit";
  return platform::Utf8ToUtf16(text);
}

std::u16string LanguageEnglishName(std::string_view locale) {
  static constexpr struct {
    const char* code;
    const char16_t* name;
  } kLanguages[] = {
      {"ar", u"Arabic"},     {"bg", u"Bulgarian"},  {"ca", u"Catalan"},    {"cs", u"Czech"},
      {"da", u"Danish"},     {"de", u"German"},     {"el", u"Greek"},      {"en", u"English"},
      {"es", u"Spanish"},    {"et", u"Estonian"},   {"fa", u"Persian"},    {"fi", u"Finnish"},
      {"fr", u"French"},     {"he", u"Hebrew"},     {"hi", u"Hindi"},      {"hr", u"Croatian"},
      {"hu", u"Hungarian"},  {"id", u"Indonesian"}, {"is", u"Icelandic"},  {"it", u"Italian"},
      {"ja", u"Japanese"},   {"ko", u"Korean"},     {"lt", u"Lithuanian"}, {"lv", u"Latvian"},
      {"ms", u"Malay"},      {"nb", u"Norwegian"},  {"nl", u"Dutch"},      {"nn", u"Norwegian"},
      {"no", u"Norwegian"},  {"pl", u"Polish"},     {"pt", u"Portuguese"}, {"ro", u"Romanian"},
      {"ru", u"Russian"},    {"sk", u"Slovak"},     {"sl", u"Slovenian"},  {"sr", u"Serbian"},
      {"sv", u"Swedish"},    {"th", u"Thai"},       {"tr", u"Turkish"},    {"uk", u"Ukrainian"},
      {"vi", u"Vietnamese"}, {"zh", u"Chinese"},
  };
  // With none of "_", "." or "@" present, the whole locale is the code. "C" lowers to "c", which
  // is not in the table, so it gives "Unknown".
  const size_t end = locale.find_first_of("_.@");
  const std::string code = platform::ToLowerAscii(locale.substr(0, end));
  for (const auto& language : kLanguages) {
    if (code == language.code) return language.name;
  }
  return u"Unknown";
}
