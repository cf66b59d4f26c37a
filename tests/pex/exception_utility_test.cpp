/*
 * Checks the text and copying of the exception types, then the JSON getters and UTF-8 conversions
 * of the utility class. what() is expected to join the class name, the where text, "L" with the
 * line, and the message, and to return the same buffer on each call. clone is expected to keep the
 * dynamic type and every field, whether or not what() was built first. Each getter reads only its
 * own JSON kind, with set wrap-arounds for 32-bit values, and otherwise throws a node-not-found
 * exception that names the key as '.key'.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pex/TessaroPexException.h"
#include "pex/TessaroPexUtility.h"
#include "pex_test_util.h"

TEST(PexException, WhatJoinsClassWhereLineAndMessage) {
  struct Case {
    std::unique_ptr<CTessaroPexException> e;
    const char* what;
  };
  // For the QR failure, the message is built as msgCode:result:contents from the third, fifth and
  // fourth constructor arguments. ("C1","text","failed") gives "C1:failed:text", and three empty
  // strings give "::". A non-ASCII where and message come out as UTF-8.
  Case cases[] = {
      {std::make_unique<CTessaroPexUnexpectedJsonFormatException>(
           u"CTessaroPexStartUploadRequest", 82,
           u"The 'deliveryId' field of StartUpload is empty."),
       "CTessaroPexUnexpectedJsonFormatException @ CTessaroPexStartUploadRequest:L82 : The "
       "'deliveryId' field of StartUpload is empty."},
      {std::make_unique<CTessaroPexIOException>(u"W", 7), "CTessaroPexIOException @ W:L7 : "},
      {std::make_unique<CTessaroPexTLSException>(u"W", -12, u"x"),
       "CTessaroPexTLSException @ W:L-12 : x"},
      {std::make_unique<CTessaroPexQRFailedResponseException>(u"H", 1, u"", u"", u""),
       "CTessaroPexQRFailedResponseException @ H:L1 : ::"},
      {std::make_unique<CTessaroPexQRFailedResponseException>(u"H", 1, u"C1", u"text", u"failed"),
       "CTessaroPexQRFailedResponseException @ H:L1 : C1:failed:text"},
      {std::make_unique<CTessaroPexException>(u"場所", 3, u"メッセージ"),
       "CTessaroPexException @ 場所:L3 : メッセージ"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.e->what(), c.what);
    // A second call returns the cached text itself.
    EXPECT_EQ(c.e->what(), c.e->what());
  }
}

// Clones taken before and after the first what() call must both be the HTTP type, and also an
// IOException. Both must also give the same what text.
TEST(PexException, CloneKeepsClassAndFields) {
  CTessaroPexHTTPException original(u"W", 5, u"m");
  std::unique_ptr<CTessaroPexException> before(original.clone());  // what not built yet
  (void)original.what();
  std::unique_ptr<CTessaroPexException> after(original.clone());
  for (CTessaroPexException* c : {before.get(), after.get()}) {
    ASSERT_NE(c, nullptr);
    EXPECT_NE(dynamic_cast<CTessaroPexHTTPException*>(c), nullptr);
    EXPECT_NE(dynamic_cast<CTessaroPexIOException*>(c), nullptr);
    EXPECT_STREQ(c->what(), "CTessaroPexHTTPException @ W:L5 : m");
  }
  // A QR-failure clone must keep its three extra fields and still be a CTessaroPexJsonException.
  CTessaroPexQRFailedResponseException qr(u"H", 1, u"C", u"M", u"failed");
  std::unique_ptr<CTessaroPexException> q(qr.clone());
  auto* typed = dynamic_cast<CTessaroPexQRFailedResponseException*>(q.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->msgCode(), u"C");
  EXPECT_EQ(typed->messageContents(), u"M");
  EXPECT_EQ(typed->result(), u"failed");
  EXPECT_NE(dynamic_cast<CTessaroPexJsonException*>(q.get()), nullptr);
}

// The 32-bit getters wrap rather than refuse: getInt of 4294967295 gives -1, and getUInt of -1
// gives 4294967295. 5000000000 is read with getInt64.
TEST(PexUtility, GettersReadTheirKindAndRefuseTheRest) {
  const nlohmann::json o = nlohmann::json::parse(
      R"({"u32max":4294967295,"m1":-1,"big":5000000000,"s":"text","five":5,"one":1,
          "t":true,"f":1.5,"e":1e3,"huge":18446744073709551615})");
  EXPECT_EQ(CTessaroPexUtility::getInt(o, "u32max"), -1);
  EXPECT_EQ(CTessaroPexUtility::getUInt(o, "m1"), 4294967295u);
  EXPECT_EQ(CTessaroPexUtility::getInt64(o, "big"), 5000000000);
  EXPECT_EQ(CTessaroPexUtility::getString(o, "s"), "text");
  EXPECT_TRUE(CTessaroPexUtility::getBool(o, "t"));

  using pextest::ExpectPexThrow;
  const char* node = "CTessaroPexJsonNodeNotFoundException";
  ExpectPexThrow([&] { CTessaroPexUtility::getString(o, "five"); }, node, "CTessaroPexUtility",
                 "A json node found by a name of '.five' was not a string.");
  ExpectPexThrow([&] { CTessaroPexUtility::getBool(o, "one"); }, node, "CTessaroPexUtility",
                 "A json node found by a name of '.one' was not a boolean.");
  // Integer getters refuse numbers written with a fraction (1.5) or an exponent (1e3). They give
  // the same "not a number" message as for a string.
  ExpectPexThrow([&] { CTessaroPexUtility::getInt(o, "f"); }, node, "CTessaroPexUtility",
                 "A json node found by a name of '.f' was not a number.");
  ExpectPexThrow([&] { CTessaroPexUtility::getUInt(o, "e"); }, node, "CTessaroPexUtility",
                 "was not a number.");
  ExpectPexThrow([&] { CTessaroPexUtility::getInt64(o, "s"); }, node, "CTessaroPexUtility",
                 "was not a number.");
  // Above the signed 64-bit range: out of range, never a wrapped negative.
  ExpectPexThrow([&] { CTessaroPexUtility::getInt64(o, "huge"); }, node, "CTessaroPexUtility",
                 "was not a number.");
  // A missing key gets its own message, separate from the wrong-kind ones. A null key throws the
  // null-pointer exception, and an array root is treated as having no such node.
  ExpectPexThrow([&] { CTessaroPexUtility::getInt(o, "nope"); }, node, "CTessaroPexUtility",
                 "Any json node was not found by a name of '.nope'.");
  ExpectPexThrow([&] { CTessaroPexUtility::getString(o, nullptr); },
                 "CTessaroPexNullPointerException", "CTessaroPexUtility", "");
  ExpectPexThrow([&] { CTessaroPexUtility::getString(nlohmann::json::array({1}), "s"); }, node,
                 "CTessaroPexUtility", "Any json node was not found");
}

// Empty input converts to empty output, and multibyte UTF-8 decodes to UTF-16.
TEST(PexUtility, Utf8ConversionsNeverFail) {
  EXPECT_EQ(CTessaroPexUtility::wideToUtf8(u""), "");
  EXPECT_EQ(CTessaroPexUtility::utf8ToWide("\xE6\x97\xA5\xE6\x9C\xAC.txt"), u"日本.txt");
  // A lone surrogate becomes U+FFFD instead of stopping the conversion.
  std::u16string lone = u"a";
  // 0xD800 is a high surrogate with nothing after it. The expected output is "a" followed by the
  // three-byte UTF-8 form.
  lone.push_back(static_cast<char16_t>(0xD800));
  EXPECT_EQ(CTessaroPexUtility::wideToUtf8(lone), "a\xEF\xBF\xBD");
}
