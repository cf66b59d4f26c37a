/*
 * Checks the helpers that hide secrets in text meant for logs. Each hidden value becomes
 * "***(len=N)", with N its length in code units, and the text around it is kept as it was.
 * MaskSecret hides a whole value, while MaskJsonFields, MaskHeaders and MaskNamedValues hide only
 * chosen JSON members, header lines or name=value pairs, in narrow and UTF-16 forms.
 */
#include "platform/mask.h"

#include <gtest/gtest.h>

#include <string>

using namespace platform;

// N counts the code units of the view as given: the two UTF-16 units give len=2, and an empty
// value still gets a marker.
TEST(Mask, SecretShowsLengthOnly) {
  EXPECT_EQ(MaskSecret(std::string_view("s3cr3t")), "***(len=6)");
  EXPECT_EQ(MaskSecret(std::string_view("")), "***(len=0)");
  EXPECT_EQ(MaskSecret(std::u16string_view(u"\u65e5\u672c")), u"***(len=2)");
  const std::string key(44, 'K');
  EXPECT_EQ(MaskSecret(key), "***(len=44)");
}

// Member names match without regard to case. String values keep their quotes, and N counts the raw
// text between them with escapes included, so "a\"b" gives 4. Other values lose all of their text:
// 12345 gives 5, null gives 4, and the object gives 21, because the "}" inside one of its strings
// does not end it. "\/" decodes to "/" and leaves "pass/word", while the unknown "\w" reads as "w"
// and so matches. A string cut short is masked and then closed with a quote.
TEST(Mask, JsonFieldsTable) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {R"j({"appSignature":"abcd","appVersion":"2.0"})j",
       R"j({"appSignature":"***(len=4)","appVersion":"2.0"})j"},
      {R"j({ "APPSIGNATURE" : "abcd" })j", R"j({ "APPSIGNATURE" : "***(len=4)" })j"},
      {R"j({"password":12345,"x":1})j", R"j({"password":***(len=5),"x":1})j"},
      {R"j({"password":null})j", R"j({"password":***(len=4)})j"},
      {R"j({"sessionKey":{"a":"b","c":[1,"}"]},"n":2})j", R"j({"sessionKey":***(len=21),"n":2})j"},
      {R"j({"password":"a\"b"})j", R"j({"password":"***(len=4)"})j"},
      // A value that merely equals a secret field name is not a member name.
      {R"j({"name":"password","v":"x"})j", R"j({"name":"password","v":"x"})j"},
      {R"j(["password","x"])j", R"j(["password","x"])j"},
      // Nested and repeated members are all masked.
      {R"j({"a":{"decryptionPassword":"pw"},"b":[{"decryptionPassword":"pw2"}]})j",
       R"j({"a":{"decryptionPassword":"***(len=2)"},"b":[{"decryptionPassword":"***(len=3)"}]})j"},
      // Escapes in a member name are decoded before the name is compared.
      {R"j({"a\u0070pSignature":"abcd"})j", R"j({"a\u0070pSignature":"***(len=4)"})j"},
      {R"j({"\u0050ASSWORD":"pw","x":"\u0070"})j",
       R"j({"\u0050ASSWORD":"***(len=2)","x":"\u0070"})j"},
      {R"j({"session\u004Bey":1})j", R"j({"session\u004Bey":***(len=1)})j"},
      // An unknown escape is read as the character itself, so it hides nothing.
      {R"j({"pass\/word":"pw","pass\word":"x"})j",
       R"j({"pass\/word":"pw","pass\word":"***(len=1)"})j"},
      {R"j({"a\u007":"x","\u":"y"})j", R"j({"a\u007":"x","\u":"y"})j"},
      // A body cut short still loses its secret.
      {R"j({"appSignature":"abcdef)j", R"j({"appSignature":"***(len=6)")j"},
      {R"j({"appSignature":)j", R"j({"appSignature":)j"},
      {"not json at all", "not json at all"},
      {"", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(MaskJsonFields(std::string_view(r.in)), r.out) << r.in;
  }
  // For UTF-16 input N counts UTF-16 units, and each accented letter is one unit, so three.
  EXPECT_EQ(MaskJsonFields(std::u16string_view(u"{\"sessionId\":\"\u00e9t\u00e9\"}")),
            uR"j({"sessionId":"***(len=3)"})j");
  EXPECT_EQ(MaskJsonFields(std::u16string_view(uR"j({"p\u0061ssword":"é"})j")),
            uR"j({"p\u0061ssword":"***(len=1)"})j");
  // A caller's list replaces the built-in names, so "password" stays visible here.
  const std::string_view mine[] = {"token"};
  EXPECT_EQ(MaskJsonFields(std::string_view(R"j({"token":"t","password":"p"})j"), mine),
            R"j({"token":"***(len=1)","password":"p"})j");
}

// The value after the colon is masked up to the line end, and the blanks before it and the line
// break are kept. Names match whole and without regard to case, so Set-Cookie is masked while
// X-Cookie is kept. Lines with no listed name pass through, and an empty value yields len=0.
TEST(Mask, HeaderBlockTable) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"HTTP/1.1 200 OK\r\nFileTransfer-SessionID: abc123\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 200 OK\r\nFileTransfer-SessionID: ***(len=6)\r\nContent-Length: 5\r\n\r\n"},
      {"filetransfer-key:k1\nNew-Transfer-Key:  k22\n",
       "filetransfer-key:***(len=2)\nNew-Transfer-Key:  ***(len=3)\n"},
      {"Cookie: a=b; c=d", "Cookie: ***(len=8)"},
      {"EncryptionDataKey:abc\r\nDecryptionDataKey:de\r\nFile-Name:x\r\n",
       "EncryptionDataKey:***(len=3)\r\nDecryptionDataKey:***(len=2)\r\nFile-Name:x\r\n"},
      {"Set-Cookie: sid=1; Path=/\r\nX-Cookie: keep\r\n",
       "Set-Cookie: ***(len=13)\r\nX-Cookie: keep\r\n"},
      {"Proxy-Authorization: Basic dXNlcjpwdw==\r\n", "Proxy-Authorization: ***(len=18)\r\n"},
      {"GET /x HTTP/1.1\r\nHost: a:1\r\n", "GET /x HTTP/1.1\r\nHost: a:1\r\n"},
      {"Cookie:\r\n", "Cookie:***(len=0)\r\n"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(MaskHeaders(std::string_view(r.in)), r.out) << r.in;
  }
  EXPECT_EQ(MaskHeaders(std::u16string_view(u"FileTransfer-Key: \u9375\r\n")),
            u"FileTransfer-Key: ***(len=1)\r\n");
}

TEST(Mask, NamedValueLists) {
  // Pairs split at commas by default. A value runs to the next separator, so the "==" in "xyz=="
  // counts toward its 5. A bare name or empty input comes back unchanged, and the third argument
  // sets another separator.
  const std::string_view names[] = {"appSignature", "sessionId"};
  EXPECT_EQ(
      MaskNamedValues(std::string_view("deliveryId=7, appVersion=2, appSignature=xyz=="), names),
      "deliveryId=7, appVersion=2, appSignature=***(len=5)");
  EXPECT_EQ(MaskNamedValues(std::u16string_view(u"sessionId=abc&x=1"), names, u"&"),
            u"sessionId=***(len=3)&x=1");
  EXPECT_EQ(MaskNamedValues(std::string_view("appSignature"), names), "appSignature");
  EXPECT_EQ(MaskNamedValues(std::string_view(""), names), "");
}
