/*
 * Tests CTessaroCommandLineInfo's parsing of start URLs and the helpers beside it: edition and
 * system descriptions, language names, masking of session ids in logged URLs, and hiding of
 * arguments from the process list. Parse sets a scheme and lock mask before calling ParseParam.
 * Qox and Nyb wrap a query in each scheme with that scheme's mask. Most cases are tables whose
 * rows are checked in a loop, each named in the failure trace.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/TessaroCommandLineInfo.h"
#include "common/kvLog.h"
#include "platform/text.h"
#include "tests/support/test_env.h"

namespace {

std::string Narrow(std::u16string_view s) { return platform::Utf16ToUtf8(s); }

// The lock mask makes the parser ignore some keys: under the qox mask bgcolor, dacolor and
// dlgsize, and under the nyb mask receiveid, as the rows below show.
CTessaroCommandLineInfo Parse(std::u16string_view scheme, uint32_t lockMask,
                              const std::u16string& url) {
  CTessaroCommandLineInfo info;
  info.scheme = scheme;
  info.lockMask = lockMask;
  info.ParseParam(url.c_str(), false, true);
  return info;
}

CTessaroCommandLineInfo Qox(const std::u16string& query) {
  return Parse(CTessaroCommandLineInfo::kQoxScheme, CTessaroCommandLineInfo::kQoxLockMask,
               u"tessaro-qox://start/?" + query);
}

CTessaroCommandLineInfo Nyb(const std::u16string& query) {
  return Parse(CTessaroCommandLineInfo::kNybScheme, CTessaroCommandLineInfo::kNybLockMask,
               u"tessaro-nyb://start/?" + query);
}

TEST(CommandLine, Defaults) {
  CTessaroCommandLineInfo info;
  // Colour and dialog-size members start at -1, which lets the rows tell a refused value from a
  // parsed 0.
  EXPECT_EQ(info.parsedCount, 0);
  EXPECT_EQ(info.loglevel, 3);
  EXPECT_EQ(info.logmaxksize, 100u);
  EXPECT_EQ(info.ctimeo, 30u);
  EXPECT_EQ(info.stimeo, 30u);
  EXPECT_EQ(info.rtimeo, 30u);
  for (int v : {info.bgRed, info.bgGreen, info.bgBlue, info.daRed, info.daGreen, info.daBlue,
                info.dlgWidth, info.dlgHeight}) {
    EXPECT_EQ(v, -1);
  }
}

// One row per query: what it leaves in the members that it touches.
TEST(CommandLine, QueryRows) {
  using Check = std::function<void(const CTessaroCommandLineInfo&)>;
  struct Row {
    const char* name;
    CTessaroCommandLineInfo info;
    Check check;
  } rows[] = {
      {"escaped server url", Qox(u"serverurl=x%2Fy&sessionid=S&deliveryid=D"),
       [](auto& i) {
         // %2F is unescaped to '/', so values are decoded after the query is split.
         EXPECT_EQ(i.serverurl, u"x/y");
         EXPECT_EQ(i.sessionid, u"S");
         EXPECT_EQ(i.deliveryid, u"D");
       }},
      {"upper-case key", Qox(u"SERVERURL=u"), [](auto& i) { EXPECT_EQ(i.serverurl, u"u"); }},
      {"plus stays, escape is one unit", Qox(u"lang=a+b%E3%41"),
       [](auto& i) { EXPECT_EQ(i.lang, u"a+b\u00E3A"); }},
      {"broken escapes stay", Qox(u"lang=%zz%4"), [](auto& i) { EXPECT_EQ(i.lang, u"%zz%4"); }},
      {"escaped key", Qox(u"%73essionid=E"), [](auto& i) { EXPECT_EQ(i.sessionid, u"E"); }},
      {"last plain value wins", Qox(u"sessionid=1&sessionid=2"),
       [](auto& i) { EXPECT_EQ(i.sessionid, u"2"); }},
      {"bgcolor locked in qox", Qox(u"bgcolor=FF0000&dacolor=00FF00&dlgsize=640_480"),
       [](auto& i) {
         // Under the qox mask all three keys are refused, so the members keep -1.
         EXPECT_EQ(i.bgRed, -1);
         EXPECT_EQ(i.daGreen, -1);
         EXPECT_EQ(i.dlgWidth, -1);
       }},
      {"bgcolor in nyb", Nyb(u"bgcolor=FF0000"),
       [](auto& i) {
         // The text reads as hexadecimal: FF0000 gives red 255, green 0 and blue 0.
         EXPECT_EQ(i.bgRed, 255);
         EXPECT_EQ(i.bgGreen, 0);
         EXPECT_EQ(i.bgBlue, 0);
       }},
      {"dacolor in nyb", Nyb(u"dacolor=0x123456"),
       [](auto& i) {
         // A 0x prefix is allowed: 0x123456 splits into 0x12, 0x34 and 0x56.
         EXPECT_EQ(i.daRed, 0x12);
         EXPECT_EQ(i.daGreen, 0x34);
         EXPECT_EQ(i.daBlue, 0x56);
       }},
      {"colour too large", Nyb(u"bgcolor=1000000"), [](auto& i) { EXPECT_EQ(i.bgRed, -1); }},
      {"negative colour wraps and is too large", Nyb(u"bgcolor=-1"),
       [](auto& i) { EXPECT_EQ(i.bgRed, -1); }},
      {"colour not a number", Nyb(u"bgcolor=zz"),
       [](auto& i) {
         // A non-number reads as black (0, 0, 0) and is kept. Out-of-range values such as 1000000
         // or -1 leave -1.
         EXPECT_EQ(i.bgRed, 0);
         EXPECT_EQ(i.bgGreen, 0);
         EXPECT_EQ(i.bgBlue, 0);
       }},
      {"receiveid locked in nyb", Nyb(u"receiveid=R&deliveryid=D"),
       [](auto& i) {
         // Only the locked key is dropped; deliveryid in the same query still applies.
         EXPECT_EQ(i.receiveid, u"");
         EXPECT_EQ(i.deliveryid, u"D");
       }},
      {"receiveid in qox", Qox(u"receiveid=R"), [](auto& i) { EXPECT_EQ(i.receiveid, u"R"); }},
      {"dialog size", Nyb(u"dlgsize=640_480"),
       [](auto& i) {
         // The value is width_height. With either half missing, the rows below find the member
         // still at -1.
         EXPECT_EQ(i.dlgWidth, 640);
         EXPECT_EQ(i.dlgHeight, 480);
       }},
      {"dialog size without height", Nyb(u"dlgsize=640"),
       [](auto& i) { EXPECT_EQ(i.dlgWidth, -1); }},
      {"dialog size without width", Nyb(u"dlgsize=_480"),
       [](auto& i) { EXPECT_EQ(i.dlgHeight, -1); }},
      {"dialog size not numbers", Nyb(u"dlgsize=a_b"),
       [](auto& i) {
         // Non-numeric halves are kept as 0, as with colours.
         EXPECT_EQ(i.dlgWidth, 0);
         EXPECT_EQ(i.dlgHeight, 0);
       }},
      {"log level 5 ignored", Qox(u"loglevel=2&loglevel=5"),
       [](auto& i) { EXPECT_EQ(i.loglevel, 2); }},
      {"log level 0 ignored", Qox(u"loglevel=0"), [](auto& i) { EXPECT_EQ(i.loglevel, 3); }},
      {"log level 4", Qox(u"loglevel=4"), [](auto& i) { EXPECT_EQ(i.loglevel, 4); }},
      {"log size above 32 bits", Qox(u"logmaxksize=99999999999"),
       [](auto& i) { EXPECT_EQ(i.logmaxksize, 4294967295u); }},
      {"log size -1", Qox(u"logmaxksize=-1"),
       [](auto& i) { EXPECT_EQ(i.logmaxksize, 4294967295u); }},
      {"log size -4294967295 keeps its low bits", Qox(u"logmaxksize=-4294967295"),
       [](auto& i) { EXPECT_EQ(i.logmaxksize, 1u); }},
      {"log size not a number", Qox(u"logmaxksize=abc"),
       [](auto& i) { EXPECT_EQ(i.logmaxksize, 0u); }},
      {"time-outs", Qox(u"ctimeo=5&stimeo=2147483647&rtimeo=1"),
       [](auto& i) {
         EXPECT_EQ(i.ctimeo, 5u);
         // 2147483647 is the largest value accepted; 2147483648 turns negative as an int and gives
         // 30.
         EXPECT_EQ(i.stimeo, 2147483647u);
         EXPECT_EQ(i.rtimeo, 1u);
       }},
      // 0 would mean no bound, and the rest turn negative as an int.
      {"time-outs out of range give the default", Qox(u"ctimeo=0&stimeo=2147483648&rtimeo=-2"),
       [](auto& i) {
         // An out-of-range value sets the default of 30; it does not keep the member untouched.
         EXPECT_EQ(i.ctimeo, 30u);
         EXPECT_EQ(i.stimeo, 30u);
         EXPECT_EQ(i.rtimeo, 30u);
       }},
      {"time-outs far out of range give the default",
       Qox(u"ctimeo=4294967296&stimeo=x&rtimeo=5&rtimeo=0"),
       [](auto& i) {
         // 4294967296 is one past 32 bits, and x, like 0, is refused, so both give 30.
         EXPECT_EQ(i.ctimeo, 30u);
         EXPECT_EQ(i.stimeo, 30u);
         // rtimeo=5 then rtimeo=0 ends at 30: a later refused value overwrites an earlier good one
         // with the default.
         EXPECT_EQ(i.rtimeo, 30u);
       }},
      {"string parameters", Qox(u"us_Name=a&us_Name=b&US_Name=c&us_name=d&us_=e&us_x%3Dy=%26"),
       [](auto& i) {
         // Three entries remain. The first value of a name is kept (a, not b). Names differ by
         // case, so Name and name both stay. An empty name after us_ is dropped. Key and value are
         // unescaped after the split, so %3D and %26 become the characters = and & without
         // breaking the pair.
         ASSERT_EQ(i.strParams.size(), 3u);
         EXPECT_EQ(i.strParams.at(u"Name"), u"a");
         EXPECT_EQ(i.strParams.at(u"name"), u"d");
         EXPECT_EQ(i.strParams.at(u"x=y"), u"&");
       }},
      {"integer parameters", Qox(u"ui_Count=12&ui_Count=13&ui_bad=x&ui_=1"),
       [](auto& i) {
         // Integer parameters keep the same rules: Count keeps its first value 12, the non-number
         // under bad is stored as 0, and the empty name is dropped.
         ASSERT_EQ(i.intParams.size(), 2u);
         EXPECT_EQ(i.intParams.at(u"Count"), 12);
         EXPECT_EQ(i.intParams.at(u"bad"), 0);
       }},
      {"empty pieces and stray =", Qox(u"&&lang=ja&&=x&a=b=c&==sessionid==S=T"),
       [](auto& i) {
         // Empty pieces and pieces with stray = signs do not stop the parse; the pinned outcome is
         // lang ja and sessionid S.
         EXPECT_EQ(i.lang, u"ja");
         EXPECT_EQ(i.sessionid, u"S");
       }},
      {"pair without =", Qox(u"lang"), [](auto& i) { EXPECT_EQ(i.lang, u""); }},
      {"a # part stays in the query", Qox(u"lang=ja#frag"),
       [](auto& i) { EXPECT_EQ(i.lang, u"ja#frag"); }},
      {"unknown keys ignored", Qox(u"color=1&xyz=2&lang=en"),
       [](auto& i) { EXPECT_EQ(i.lang, u"en"); }},
      {"query of 2047 units", Qox(u"lang=" + std::u16string(2041, u'v')),
       [](auto& i) { EXPECT_EQ(i.lang.size(), 2041u); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row counts as one parsed argument, even when all its values were refused.
    EXPECT_EQ(r.info.parsedCount, 1);
    r.check(r.info);
  }
}

// URLs that leave every member at its default.
TEST(CommandLine, RefusedUrls) {
  struct Row {
    const char* name;
    std::u16string url;
  } rows[] = {
      {"other scheme", u"tessaro-nyb://x/?serverurl=s"},
      {"no query", u"tessaro-qox://x/serverurl=s"},
      {"fragment before query", u"tessaro-qox://x/#f?serverurl=s"},
      {"no scheme", u"serverurl=s"},
      {"query of 2048 units", u"tessaro-qox://x/?serverurl=" + std::u16string(2037, u's')},
      {"host of 2048 units", u"tessaro-qox://" + std::u16string(2048, u'h') + u"/?serverurl=s"},
  };
  for (const auto& r : rows) {
    // The mask is 0, so nothing is locked; each URL is still counted as parsed but sets nothing.
    // The 2048-unit query is the ? plus serverurl= plus 2037 units, one more than the ? plus lang=
    // plus 2041 units accepted in QueryRows.
    CTessaroCommandLineInfo info = Parse(u"tessaro-qox", 0, r.url);
    EXPECT_EQ(info.parsedCount, 1) << r.name;
    EXPECT_EQ(info.serverurl, u"") << r.name;
  }
  // The scheme compares without case.
  EXPECT_EQ(Parse(u"tessaro-qox", 0, u"TESSARO-QOX://x/?serverurl=s").serverurl, u"s");
  // A scheme followed directly by :? with no host still parses.
  EXPECT_EQ(Parse(u"tessaro-qox", 0, u"tessaro-qox:?serverurl=s").serverurl, u"s");
}

TEST(CommandLine, OnlyTheFirstArgumentIsParsed) {
  CTessaroCommandLineInfo info;
  info.scheme = u"tessaro-qox";
  const char* argv[] = {"TessaroQox", "tessaro-qox://x/?lang=ja", "tessaro-qox://x/?lang=en"};
  info.ParseCommandLine(3, argv);
  // Only argv[1] is parsed; the second URL does not overwrite lang.
  EXPECT_EQ(info.parsedCount, 1);
  EXPECT_EQ(info.lang, u"ja");

  // A first argument that fails still counts as taken.
  CTessaroCommandLineInfo failed;
  failed.scheme = u"tessaro-qox";
  const char* bad[] = {"TessaroQox", "other://x/?lang=ja", "tessaro-qox://x/?lang=en"};
  failed.ParseCommandLine(3, bad);
  // The failed first argument uses up the single parse, so the good third one is ignored. A later
  // ParseParam does not raise the count either.
  EXPECT_EQ(failed.parsedCount, 1);
  EXPECT_EQ(failed.lang, u"");
  failed.ParseParam(nullptr, false, true);
  EXPECT_EQ(failed.parsedCount, 1);
}

TEST(WindowsEditionText, ProductTypes) {
  struct Row {
    uint32_t type;
    const char* text;
  } rows[] = {
      {1, "Windows 10 Ultimate Edition"},
      {28, "Windows 10 Ultimate Edition"},
      {2, "Windows 10 Home Basic Edition"},
      {5, "Windows 10 Home Basic Edition"},
      {3, "Windows 10 Home Premium Edition"},
      {26, "Windows 10 Home Premium Edition"},
      {4, "Windows 10 Enterprise Edition"},
      {27, "Windows 10 Enterprise Edition"},
      {6, "Windows 10 Business Edition"},
      {16, "Windows 10 Business Edition"},
      {7, "Windows 10 Standard Edition"},
      {13, "Windows 10 Standard Edition"},
      {36, "Windows 10 Standard Edition"},
      {40, "Windows 10 Standard Edition"},
      {8, "Windows 10 Datacenter Edition"},
      {12, "Windows 10 Datacenter Edition"},
      {37, "Windows 10 Datacenter Edition"},
      {39, "Windows 10 Datacenter Edition"},
      {9, "Windows Small Business Server"},
      {25, "Windows Small Business Server Premium Edition"},
      {10, "Windows 10 Enterprise Edition"},
      {14, "Windows 10 Enterprise Edition"},
      {15, "Windows 10 Enterprise Edition for Itanium-based Systems"},
      {38, "Windows 10 Enterprise Edition"},
      {41, "Windows 10 Enterprise Edition"},
      {11, "Windows 10 Starter Edition"},
      {47, "Windows 10 Starter Edition"},
      {17, "Windows Web Server"},
      {29, "Windows Web Server"},
      {18, "Windows HPC Server"},
      {19, "Windows Home Server"},
      {34, "Windows Home Server Premium Edition"},
      {20, "Windows Storage Server Express Edition"},
      {43, "Windows Storage Server Express Edition"},
      {21, "Windows Storage Server Standard Edition"},
      {44, "Windows Storage Server Standard Edition"},
      {22, "Windows Storage Server Workgroup Edition"},
      {45, "Windows Storage Server Workgroup Edition"},
      {23, "Windows Storage Server Enterprise Edition"},
      {46, "Windows Storage Server Enterprise Edition"},
      {24, "Windows 10 for Small Business Edition"},
      {30, "Windows Essential Business Server Management Server"},
      {31, "Windows Essential Business Server Security Server"},
      {32, "Windows Essential Business Server Messaging Server"},
      {33, "Windows 10 Foundation"},
      {35, "Windows 10 for Windows Essential Server Solutions"},
      {42, "Hyper-V Server"},
      {48, "Windows 10 Professional Edition"},
      {49, "Windows 10 Professional Edition"},
      {0, "Windows 10 Unknown Edition"},
      {50, "Windows 10 Unknown Edition"},
      {101, "Windows 10 Unknown Edition"},
  };
  for (const auto& r : rows) {
    // The caller's prefix is joined to an edition chosen by product type. Some editions leave the
    // prefix out, and types outside the listed ones, such as 0, 50 and 101, give Unknown Edition.
    EXPECT_EQ(Narrow(WindowsEditionText(u"Windows 10 ", r.type)), r.text) << r.type;
  }
}

TEST(DescribeOperatingSystem, FromOsRelease) {
  const std::string debian =
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n";
  struct Row {
    std::string osRelease;
    std::string machine;
    const char* text;
  } rows[] = {
      {debian, "x86_64", "Debian GNU/Linux 12, 64-bit"},
      {debian, "aarch64", "Debian GNU/Linux 12, 64-bit"},
      {debian, "i686", "Debian GNU/Linux 12, 32-bit"},
      {debian, "armv7l", "Debian GNU/Linux 12, 32-bit"},
      {debian, "sparc", "Debian GNU/Linux 12"},
      {"NAME=Arch\\ Linux\n", "x86_64", "Arch Linux, 64-bit"},
      {"NAME='Quoted'\r\nVERSION_ID=1.2\r\n", "x86_64", "Quoted 1.2, 64-bit"},
      {"", "x86_64", "Linux, 64-bit"},
      {"garbage\n=\nNAME=\n", "", "Linux"},
  };
  for (const auto& r : rows) {
    // NAME and VERSION_ID are joined after removing double or single quotes and backslash escapes,
    // and CR LF line ends are accepted. x86_64 and aarch64 add 64-bit, and i686 and armv7l add
    // 32-bit. An unknown or empty machine adds nothing, and a file without a usable NAME falls
    // back to Linux.
    EXPECT_EQ(Narrow(DescribeOperatingSystem(r.osRelease, r.machine)), r.text) << r.osRelease;
  }
}

TEST(LanguageEnglishName, Locales) {
  struct Row {
    const char* locale;
    const char* name;
  } rows[] = {
      {"ja_JP.UTF-8", "Japanese"},
      {"en_US.UTF-8", "English"},
      {"de", "German"},
      {"fr_FR@euro", "French"},
      {"zh_CN.GB2312", "Chinese"},
      {"C", "Unknown"},
      {"POSIX", "Unknown"},
      {"", "Unknown"},
      {"C.UTF-8", "Unknown"},
      {"xx_YY", "Unknown"},
      {"JA_jp", "Japanese"},
  };
  for (const auto& r : rows) {
    // Only the language code before _, . or @ is read, without regard to case, so JA_jp is
    // Japanese. C, POSIX, C.UTF-8, empty and unknown codes give Unknown.
    EXPECT_EQ(Narrow(LanguageEnglishName(r.locale)), r.name) << r.locale;
  }
}

TEST(CommandLine, ClientEnvironmentDescribesThisSystem) {
  // LC_ALL is set empty, not unset. The expected Japanese shows that an empty LC_ALL is passed
  // over and LC_MESSAGES is read before LANG. The variables are not restored afterwards.
  setenv("LC_ALL", "", 1);
  setenv("LC_MESSAGES", "ja_JP.UTF-8", 1);
  setenv("LANG", "en_US.UTF-8", 1);
  CTessaroCommandLineInfo info;
  info.SetClientEnvironment();
  EXPECT_EQ(info.languageName, u"Japanese");
  EXPECT_FALSE(info.osDescription.empty());
  // The description must stay below kWindowsDescriptionSize units.
  EXPECT_LT(info.osDescription.size(), kWindowsDescriptionSize);
  unsetenv("LC_MESSAGES");
  unsetenv("LANG");
  info.SetClientEnvironment();
  EXPECT_EQ(info.languageName, u"Unknown");
}

TEST(CommandLine, MaskedStartUrl) {
  struct Row {
    std::u16string url;
    std::u16string masked;
  } rows[] = {
      {u"tessaro-qox://x/?serverurl=https://s/&sessionid=SECRET123&lang=ja",
       u"tessaro-qox://x/?serverurl=https://s/&sessionid=***(len=9)&lang=ja"},
      {u"tessaro-qox://x/?SessionID=abc", u"tessaro-qox://x/?SessionID=***(len=3)"},
      {u"tessaro-qox://x/?%73essionid=abcd&&", u"tessaro-qox://x/?%73essionid=***(len=4)&&"},
      {u"tessaro-qox://x/?lang=ja", u"tessaro-qox://x/?lang=ja"},
      {u"tessaro-qox://x/", u"tessaro-qox://x/"},
  };
  for (const auto& r : rows) {
    // Only the sessionid value is replaced, by *** and its length (SECRET123 gives len=9). The key
    // keeps its spelling, even escaped as %73essionid, and everything else, including empty
    // pieces, is copied as it was.
    EXPECT_EQ(CTessaroCommandLineInfo::MaskStartUrl(r.url), r.masked) << Narrow(r.url);
  }
}

TEST(CommandLine, MaskedCommandLine) {
  const char* argv[] = {"/opt/TessaroQox", "tessaro-qox://x/?sessionid=SECRET&lang=ja", "",
                        "second?sessionid=ab"};
  size_t raw = 0;
  // Arguments from the given index on are joined with single spaces, so the empty argv[2] leaves
  // two spaces. A session id is masked even without a scheme. raw receives the unmasked length: 41
  // + 2 + 19 = 62.
  EXPECT_EQ(CTessaroCommandLineInfo::MaskCommandLine(4, argv, 1, &raw),
            u"tessaro-qox://x/?sessionid=***(len=6)&lang=ja  second?sessionid=***(len=2)");
  EXPECT_EQ(raw, std::string(argv[1]).size() + 2 + std::string(argv[3]).size());
  EXPECT_EQ(CTessaroCommandLineInfo::MaskCommandLine(2, argv, 0, nullptr),
            u"/opt/TessaroQox tessaro-qox://x/?sessionid=***(len=6)&lang=ja");
  // With the start index equal to the count nothing is joined: empty text and raw 0.
  EXPECT_EQ(CTessaroCommandLineInfo::MaskCommandLine(1, argv, 1, &raw), u"");
  EXPECT_EQ(raw, 0u);
}

// The arguments leave the process list: each keeps its scheme at most, every
// other byte (its length unchanged) becomes NUL; the copy holds them whole.
TEST(CommandLine, TakenArgumentsAreHiddenInPlaceAndCopied) {
  struct Row {
    std::string argument;
    std::string kept;
  } rows[] = {
      {"tessaro-qox://start/?serverurl=https%3A%2F%2Fs%2F&sessionid=SECRET", "tessaro-qox:"},
      {"TESSARO-NYB:?sessionid=SECRET", "TESSARO-NYB:"},
      {"a+b.c-d:rest", "a+b.c-d:"},
      {"no scheme ?sessionid=SECRET", ""},
      {"1abc:SECRET", ""},
      {":SECRET", ""},
      {"", ""},
  };
  std::vector<std::string> memory = {"/opt/TessaroQox"};
  for (const Row& r : rows) memory.push_back(r.argument);
  std::vector<char*> argv;
  // argv points into memory's strings, so the in-place edits of TakeArguments show up in memory.
  for (std::string& m : memory) argv.push_back(m.data());
  argv.push_back(nullptr);

  // TakeArguments returns whole copies, then overwrites each argument after argv[0] in place. A
  // leading scheme (a letter, then letters, digits, +, . or -, ending in :) is kept, and every
  // later byte becomes NUL, so lengths stay. A leading digit, an empty scheme or a space before
  // any colon keeps nothing.
  const std::vector<std::string> copy =
      CTessaroCommandLineInfo::TakeArguments(static_cast<int>(memory.size()), argv.data());
  ASSERT_EQ(copy.size(), memory.size());
  EXPECT_EQ(copy[0], "/opt/TessaroQox");
  EXPECT_EQ(memory[0], "/opt/TessaroQox");
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].argument);
    EXPECT_EQ(copy[i + 1], rows[i].argument);
    std::string hidden = rows[i].kept;
    // The expected bytes are the kept scheme, padded with NUL to the argument's length.
    hidden.resize(rows[i].argument.size(), '\0');
    EXPECT_EQ(memory[i + 1], hidden);
  }
}

}  // namespace
