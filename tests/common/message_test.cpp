/*
 * Tests the built string tables, opened directly with dlopen, and CkvMessage, which picks a table
 * library by language, loads it on demand and serves texts through the static LoadString of the
 * current loader. Table wraps the lookup function of one library. The MessageTest fixture sets a
 * current log at level 4, so the loader's "Resource DLL" lines can be counted, and sets a current
 * CkvMessage. TearDown restores the default library names, because SetLibraryNames is static and
 * would otherwise carry into later tests.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/KelvaneUtility.h"
#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "common/kvResTable.h"
#include "platform/text.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Used for readable ASCII comparisons and failure output.
std::string Narrow(std::u16string_view s) { return platform::Utf16ToUtf8(s); }

// Every id of the string tables.
const uint32_t kIds[] = {
    1001, 1002, 1051, 1052, 1053, 1054, 1055, 1061, 1062, 1063, 1064, 1065, 1066, 1067, 1068, 1069,
    1070, 1071, 1072, 1073, 1074, 1075, 1076, 1077, 1078, 1079, 1080, 1081, 1082, 1083, 1084, 1085,
    1086, 1087, 1088, 1089, 1090, 1091, 1092, 1093, 1094, 1095, 1096, 1097, 1101, 1102, 1103, 1104,
    1105, 1151, 1152, 1153, 1154, 1155, 1156, 1157, 1158, 1159, 1201, 1202, 1203, 1204, 1205, 1206,
    1207, 1301, 1401, 1402, 1403, 1404, 1405, 1406, 1407, 1408, 1409, 1410, 1411, 1412, 1413, 1414,
    1415, 1416, 1417, 1418, 1419, 1420, 1421, 1422, 1423, 1424, 1425, 1426, 1427, 1428,
};

// One built table, opened directly.
class Table {
 public:
  explicit Table(const char* name) {
    // RTLD_NOW resolves all symbols at open time; if either the open or the symbol lookup fails,
    // fn_ stays null and ok() reports false.
    handle_ = ::dlopen((testenv::BinDir() / name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) {
      fn_ = reinterpret_cast<KvResLoadStringFn>(::dlsym(handle_, kKvResLoadStringSymbol));
    }
  }
  ~Table() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  bool ok() const { return fn_ != nullptr; }
  std::u16string Get(uint32_t id) const {
    char16_t buffer[1024];
    // The lookup returns the number of units copied, without the terminator, and that count is
    // used as the text's length.
    int n = fn_(id, buffer, 1024);
    return std::u16string(buffer, static_cast<size_t>(n));
  }
  KvResLoadStringFn fn() const { return fn_; }

 private:
  void* handle_ = nullptr;
  KvResLoadStringFn fn_ = nullptr;
};

TEST(StringTables, JapaneseTextsReadBackExactly) {
  Table ja("kvRes.ja.so");
  ASSERT_TRUE(ja.ok());
  struct Row {
    uint32_t id;
    std::u16string text;
  } rows[] = {
      {1153, u"予期しない例外： IPCは、不明なコードを受信しました。  (1153)"},
      {1154, u"予期しない例外： IPCは異常状態を検出しました。[921 SEND_FILE_NG] (1154)"},
      {1155, u"予期しない例外： IPCは異常状態を検出しました。 [922 SEND_FILE_NG] (1155)"},
      {1424,
       u"重複して作成できる上限を超えたため、一時保存先のフォルダから保存先のフォルダへの移動に失敗"
       u"しました。。"},
      {1412, u"Wendmoorとの連携が"},
      {1061, u"ファイル／フォルダのエントリ数の上限を超過しています。\u3000最大："},
      {1062, u"ファイル／フォルダの合計サイズが上限を超過しています。\u3000最大："},
      {1076, u"ファイルの合計数が上限を超過しています。\u3000最大："},
      {1063, u"ファイル／フォルダのエントリを計算中です。\n完了してからアップロードしてください。"},
      {1072,
       u"このファイルは他のプログラムから使用中です。続けてもよろしいですか。\n[注意] "
       u"転送の最中にファイルが更新されると、転送に失敗したり、予期しない状態で届いてしまうことがあ"
       u"り"
       u"ます。"},
      {1073,
       u"Wendmoorとの連携が中断されました。ブラウザがリロードされた、または、Wendmoorが強制的に停止"
       u"した可能性があります。\n\n[注意] ブラウザを一度終了して再度操作をやり直してください。"},
      {1077, u"参照"},
      {1401, u"ファイル／フォルダのアップロード要求が失敗しました。"},
      {1000, u""},
      {1429, u""},
      {0, u""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ja.Get(r.id), r.text) << r.id;
  }
}

TEST(StringTables, BothTablesCarryEveryIdAndNoOther) {
  Table ja("kvRes.ja.so");
  Table en("kvRes.en.so");
  ASSERT_TRUE(ja.ok());
  ASSERT_TRUE(en.ok());
  const std::set<uint32_t> ids(std::begin(kIds), std::end(kIds));
  // Guards against a repeated id in the list.
  ASSERT_EQ(ids.size(), 94u);
  // Across 1000 to 1500, both tables must have a non-empty text for exactly the listed ids.
  for (uint32_t id = 1000; id <= 1500; ++id) {
    const bool listed = ids.count(id) != 0;
    EXPECT_EQ(!ja.Get(id).empty(), listed) << id;
    EXPECT_EQ(!en.Get(id).empty(), listed) << id;
  }
}

TEST(StringTables, EnglishTextsEndLikeTheJapaneseOnes) {
  Table en("kvRes.en.so");
  ASSERT_TRUE(en.ok());
  // A limit is appended to these.
  for (uint32_t id : {1061u, 1062u, 1076u}) {
    const std::u16string text = en.Get(id);
    // "Maximum: " is nine units long, trailing space included.
    EXPECT_EQ(text.substr(text.size() - 9), u"Maximum: ") << id;
  }
  // These carry their own number in brackets at the end.
  for (uint32_t id : {1066u, 1067u, 1151u, 1152u, 1153u, 1154u, 1155u, 1156u, 1157u, 1158u, 1159u,
                      1201u, 1202u, 1203u, 1204u, 1205u, 1206u, 1207u}) {
    const std::u16string text = en.Get(id);
    // For 1153 the suffix is "(1153)".
    const std::u16string suffix = u'(' + KelvaneUtility::ToCStringFromDWORD(id) + u')';
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << id;
  }
  // As in the Japanese text, two spaces come before the number.
  EXPECT_NE(en.Get(1153).find(u"  (1153)"), std::u16string::npos);
  EXPECT_NE(en.Get(1063).find(u'\n'), std::u16string::npos);
  EXPECT_NE(en.Get(1073).find(u"\n\n"), std::u16string::npos);
}

TEST(StringTables, LookupCutsToTheBuffer) {
  Table ja("kvRes.ja.so");
  ASSERT_TRUE(ja.ok());
  char16_t buffer[4] = {u'x', u'x', u'x', u'x'};
  // With room for 2 units, only one character is copied and then terminated, and the count
  // returned is 1.
  EXPECT_EQ(ja.fn()(1077, buffer, 2), 1);
  EXPECT_EQ(buffer[0], u'参');
  EXPECT_EQ(buffer[1], u'\0');
  EXPECT_EQ(ja.fn()(1077, buffer, 0), 0);
  // A zero size or a null buffer copies nothing and returns 0.
  EXPECT_EQ(ja.fn()(1077, nullptr, 4), 0);
}

class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<CkvLog>(platform::Utf8ToUtf16(testenv::MakeDir("msglog").string()));
    log_->SetLevel(4);
    CkvLog::SetCurrent(log_.get());
    message_ = std::make_unique<CkvMessage>();
    CkvMessage::SetCurrent(message_.get());
  }
  void TearDown() override {
    message_.reset();
    log_.reset();
    CkvMessage::SetLibraryNames(u"kvRes.ja.so", u"kvRes.en.so");
  }
  int CountInLog(const std::string& needle) {
    const std::string text = testenv::ReadFile(platform::Utf16ToUtf8(log_->FilePath()));
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches are counted too.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

  std::unique_ptr<CkvLog> log_;
  std::unique_ptr<CkvMessage> message_;
};

TEST_F(MessageTest, EnglishFirstThenJapaneseAfterTheLanguageIsSet) {
  ASSERT_TRUE(message_->LoadResource());
  // Before any language is set, the English library is loaded.
  EXPECT_EQ(message_->LoadedName(), u"kvRes.en.so");
  EXPECT_EQ(Narrow(CkvMessage::LoadString(1077)), "Browse");
  message_->SetLanguage(u"JA");
  EXPECT_EQ(CkvMessage::LoadString(1077), u"参照");
  EXPECT_EQ(message_->LoadedName(), u"kvRes.ja.so");
  EXPECT_EQ(KelvaneUtility::LoadMessage(1078), u"削除");
  message_->SetLanguage(u"en");
  EXPECT_EQ(Narrow(CkvMessage::LoadString(1078)), "Delete");
  // There is one initial load and one switch each time the language actually changes.
  EXPECT_EQ(CountInLog("Resource DLL loading"), 1);
  EXPECT_EQ(CountInLog("Resource DLL (ja) changing"), 1);
  EXPECT_EQ(CountInLog("Resource DLL (en) changing"), 1);
}

TEST_F(MessageTest, LanguageSelection) {
  struct Row {
    std::u16string lang;
    const char* library;
  } rows[] = {
      {u"JA", "kvRes.ja.so"},  {u"ja", "kvRes.ja.so"}, {u"Ja", "kvRes.ja.so"},
      {u"en", "kvRes.en.so"},  {u"jp", "kvRes.en.so"}, {u"", "kvRes.en.so"},
      {u"ja ", "kvRes.en.so"},
  };
  for (const auto& r : rows) {
    message_->SetLanguage(r.lang);
    CkvMessage::LoadString(1001);
    EXPECT_EQ(Narrow(message_->LoadedName()), r.library) << Narrow(r.lang);
  }
}

TEST_F(MessageTest, LoadsOnceForTheSameLanguage) {
  CkvMessage::LoadString(1001);
  CkvMessage::LoadString(1002);
  EXPECT_EQ(CountInLog("Resource DLL loading"), 1);
  // Asking again while the language stays the same does not reload.
  EXPECT_EQ(CountInLog("changing"), 0);
}

TEST_F(MessageTest, AMissingLibraryGivesEmptyTexts) {
  CkvMessage::SetLibraryNames(u"kvRes.xx.so", u"kvRes.none.so");
  EXPECT_FALSE(message_->LoadResource());
  // When both fail, the name reported is the last one tried, the English one.
  EXPECT_EQ(message_->LoadedName(), u"kvRes.none.so");
  EXPECT_EQ(CkvMessage::LoadString(1001), u"");
  EXPECT_EQ(KelvaneUtility::LoadMessage(1001), u"");
  // Every call tries again while no library is loaded.
  EXPECT_EQ(CountInLog("Resource DLL loading"), 3);
  // A library without the lookup counts as missing.
  CkvMessage::SetLibraryNames(u"libtessaro_platform.so", u"libtessaro_platform.so");
  EXPECT_EQ(CkvMessage::LoadString(1001), u"");
  EXPECT_FALSE(message_->IsLoaded());
}

TEST_F(MessageTest, TextsLongerThanTheFirstBufferComeBackWhole) {
  CkvMessage::SetLibraryNames(u"kvRes.long.so", u"kvRes.long.so");
  ASSERT_TRUE(message_->LoadResource());
  // The same library, opened again, to read its count of lookups.
  void* library = ::dlopen((testenv::BinDir() / "kvRes.long.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr);
  auto calls = reinterpret_cast<int (*)()>(::dlsym(library, "kvResLongCalls"));
  ASSERT_NE(calls, nullptr);
  // Each pass grows the buffer by 256 units while the text fills it.
  struct Row {
    uint32_t id;
    size_t length;
    int passes;
  } rows[] = {{1, 254, 1}, {2, 255, 2}, {3, 256, 2}, {4, 510, 2},
              {5, 511, 3}, {6, 600, 3}, {7, 0, 1}};
  for (const auto& r : rows) {
    const int before = calls();
    const std::u16string text = CkvMessage::LoadString(r.id);
    EXPECT_EQ(calls() - before, r.passes) << r.id;
    ASSERT_EQ(text.size(), r.length) << r.id;
    for (size_t i = 0; i < text.size(); ++i) {
      ASSERT_EQ(text[i], static_cast<char16_t>(u'a' + i % 26)) << r.id << " at " << i;
    }
  }
  ::dlclose(library);
}

TEST_F(MessageTest, NoLoaderGivesEmptyTexts) {
  CkvMessage::SetCurrent(nullptr);
  EXPECT_EQ(CkvMessage::LoadString(1001), u"");
  CkvMessage::SetCurrent(message_.get());
  message_.reset();
  // Destroying the current loader clears the current pointer, and LoadString then returns empty.
  EXPECT_EQ(CkvMessage::Current(), nullptr);
  EXPECT_EQ(CkvMessage::LoadString(1001), u"");
}

TEST_F(MessageTest, UnknownIdIsEmptyAndLongTextsComeBackWhole) {
  EXPECT_EQ(CkvMessage::LoadString(4242), u"");
  // The Japanese texts are compared with a direct lookup for every id, which covers the longest
  // texts too.
  message_->SetJapanese(1);
  for (uint32_t id : kIds) {
    Table ja("kvRes.ja.so");
    EXPECT_EQ(CkvMessage::LoadString(id), ja.Get(id)) << id;
  }
}

TEST_F(MessageTest, ReadersAndASwitchingThreadShareTheLoader) {
  std::atomic<bool> stop{false};
  // The switcher flips the language 200 times while four readers keep asking for 1077; each text
  // must be the whole word in one language, never empty or mixed.
  std::thread switcher([&] {
    for (int i = 0; i < 200; ++i) message_->SetJapanese(i % 2);
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::u16string text = CkvMessage::LoadString(1077);
        EXPECT_TRUE(text == u"参照" || text == u"Browse") << Narrow(text);
      }
    });
  }
  switcher.join();
  for (auto& r : readers) r.join();
}

}  // namespace
