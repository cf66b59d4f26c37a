// The attachment panel's requests: their bodies byte for byte, the refusal
// of each empty field, the dump and the refused deserialisation.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "pex/TessaroPexAttachmentRequests.h"
#include "pex_test_util.h"

namespace {

using Make = std::function<CTessaroPexRequestCommand*()>;

// Builds one attachment entry field by field. The removed flag is set to true, yet none of the
// expected bodies or dumps has a removed key, so each case also checks that the flag is left out
// of what is written.
CTessaroPexAttachmentFile File(std::u16string path, std::u16string name, int64_t size,
                               uint32_t numFiles, std::u16string extension, std::u16string type) {
  CTessaroPexAttachmentFile f;
  f.path = std::move(path);
  f.name = std::move(name);
  f.size = size;
  f.numFiles = numFiles;
  f.extension = std::move(extension);
  f.type = std::move(type);
  f.removed = true;  // never sent
  return f;
}

// A single plain file for the push cases that need a non-empty list. Writing a push request with
// an empty files list is refused (see the refusal test).
const CTessaroPexAttachmentFileList kOneFile = {File(u"/h/a.txt", u"a.txt", 5, 1, u"txt", u"f")};

}  // namespace

// Each row builds a request and checks three things: it is held once, its type is "req", and
// toJson equals the expected text to the byte. In every expected body the object keys come in
// alphabetical order at each level. List entries keep the order they were given in: us_b stays
// before us_a, and ui_n before ui_m.
TEST(PexAttachmentRequests, BodiesMatchTheirGoldenTextsByteForByte) {
  const CTessaroPexStrParamList strs{{u"us_b", u"1"}, {u"us_a", u"2"}};
  // One negative value and the largest signed 32-bit value, so the written numbers are checked for
  // both sign and full width.
  const CTessaroPexIntParamList ints{{u"ui_n", -5}, {u"ui_m", 2147483647}};
  // A folder before a file, a Japanese name and a size past 32 bits: the list
  // order is kept, names go out as raw UTF-8.
  const CTessaroPexAttachmentFileList files = {
      File(u"/home/u/月次", u"月次", 5000000000, 0, u"", u"d"),
      File(u"/home/u/x.tar.gz", u"x.tar.gz", 7, 1, u"gz", u"f")};
  // One row per request: a label shown through SCOPED_TRACE, a factory called inside the loop, and
  // the exact expected body.
  struct Golden {
    const char* name;
    Make make;
    std::string body;
  } goldens[] = {
      {"start, empty lists",
       [] {
         // Empty parameter lists are still written, as [] under intParams and strParams, not left
         // out.
         return CTessaroPexStartAttachmentRequest::create(u"D1", u"2.0.2.0", u"SIG==", {}, {});
       },
       R"({"appSignature":"SIG==","appVersion":"2.0.2.0","commandName":"StartAttachment","deliveryId":"D1","intParams":[],"strParams":[],"type":"req"})"},
      {"start, us_ and ui_ entries",
       [&] { return CTessaroPexStartAttachmentRequest::create(u"D", u"V", u"S", strs, ints); },
       R"({"appSignature":"S","appVersion":"V","commandName":"StartAttachment","deliveryId":"D","intParams":[{"key":"ui_n","value":-5},{"key":"ui_m","value":2147483647}],"strParams":[{"key":"us_b","value":"1"},{"key":"us_a","value":"2"}],"type":"req"})"},
      {"push, empty lists",
       [] { return CTessaroPexPushAttachmentsRequest::create(u"D", u"V", u"S", kOneFile, {}, {}); },
       R"({"appSignature":"S","appVersion":"V","commandName":"PushAttachments","deliveryId":"D","files":[{"extension":"txt","name":"a.txt","numFiles":1,"path":"/h/a.txt","size":5,"type":"f"}],"intParams":[],"strParams":[],"type":"req"})"},
      {"push, Japanese name and order kept",
       [&] {
         // The folder entry comes first, with size 5000000000, numFiles 0 and an empty extension;
         // the tar.gz file follows. The expected text below keeps that order and gives the
         // non-ASCII name and path as escaped bytes.
         return CTessaroPexPushAttachmentsRequest::create(u"D", u"V", u"S", files, strs, ints);
       },
       "{\"appSignature\":\"S\",\"appVersion\":\"V\",\"commandName\":\"PushAttachments\","
       "\"deliveryId\":\"D\",\"files\":[{\"extension\":\"\",\"name\":\"\xE6\x9C\x88\xE6\xAC\xA1\","
       "\"numFiles\":0,\"path\":\"/home/u/\xE6\x9C\x88\xE6\xAC\xA1\",\"size\":5000000000,"
       "\"type\":\"d\"},{\"extension\":\"gz\",\"name\":\"x.tar.gz\",\"numFiles\":1,\"path\":"
       "\"/home/u/x.tar.gz\",\"size\":7,\"type\":\"f\"}],\"intParams\":[{\"key\":\"ui_n\","
       "\"value\":-5},{\"key\":\"ui_m\",\"value\":2147483647}],\"strParams\":[{\"key\":\"us_b\","
       "\"value\":\"1\"},{\"key\":\"us_a\",\"value\":\"2\"}],\"type\":\"req\"}"},
  };
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.name);
    // The factory hands back a raw pointer. Wrapping it in unique_ptr deletes the request at the
    // end of each pass, even when an expectation fails.
    std::unique_ptr<CTessaroPexRequestCommand> r(g.make());
    ASSERT_NE(r, nullptr);
    // A freshly created request is expected to hold exactly one reference.
    EXPECT_EQ(r->useCount(), 1);
    EXPECT_EQ(r->type(), u"req");
    EXPECT_EQ(r->toJson(), g.body);
  }
}

// Each row fills every field that is checked before the one under test, so the message names the
// first empty field. For example, the second row fills only deliveryId, so appVersion is reported
// even though appSignature is empty too. create still returns an object in every row; the refusal
// comes from toJson.
TEST(PexAttachmentRequests, EmptyFieldsAreRefusedInOrderWithTheirWhereTexts) {
  const char start[] = "CTessaroPexStartAttachmentRequest";
  const char push[] = "TessaroPexPushAttachmentsRequest";
  struct Case {
    Make make;
    const char* where;
    const char* message;
  } cases[] = {
      {[] { return CTessaroPexStartAttachmentRequest::create(u"", u"", u"", {}, {}); }, start,
       "The 'deliveryId' field of StartAttachment is empty."},
      {[] { return CTessaroPexStartAttachmentRequest::create(u"D", u"", u"", {}, {}); }, start,
       "The 'appVersion' field of StartAttachment is empty."},
      {[] { return CTessaroPexStartAttachmentRequest::create(u"D", u"V", u"", {}, {}); }, start,
       "The 'appSignature' field of StartAttachment is empty."},
      {[] { return CTessaroPexPushAttachmentsRequest::create(u"", u"V", u"S", {}, {}, {}); }, push,
       "The 'deliveryId' field of PushAttachments is empty."},
      {[] { return CTessaroPexPushAttachmentsRequest::create(u"D", u"", u"", {}, {}, {}); }, push,
       "The 'appVersion' field of PushAttachments is empty."},
      {[] { return CTessaroPexPushAttachmentsRequest::create(u"D", u"V", u"", {}, {}, {}); }, push,
       "The 'appSignature' field of PushAttachments is empty."},
      {[] { return CTessaroPexPushAttachmentsRequest::create(u"D", u"V", u"S", {}, {}, {}); }, push,
       "The 'files' field of PushAttachment is empty."},
  };
  // The message doubles as the trace label, so a failing row is named by the text it expected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::unique_ptr<CTessaroPexRequestCommand> r(c.make());
    // The exception is expected by class name, by the where text that the request reports, and by
    // the message.
    pextest::ExpectPexThrow([&] { r->toJson(); }, "CTessaroPexUnexpectedJsonFormatException",
                            c.where, c.message);
  }
}

// Both requests only go out: deserialize, called with an empty object and empty strings, is
// expected to throw the unsupported-operation exception with an empty message.
TEST(PexAttachmentRequests, DeserializeIsRefused) {
  std::unique_ptr<CTessaroPexRequestCommand> start(
      CTessaroPexStartAttachmentRequest::create(u"D", u"V", u"S", {}, {}));
  std::unique_ptr<CTessaroPexRequestCommand> push(
      CTessaroPexPushAttachmentsRequest::create(u"D", u"V", u"S", kOneFile, {}, {}));
  pextest::ExpectPexThrow([&] { start->deserialize(nlohmann::json::object(), u"", u"", u""); },
                          "CTessaroPexUnsupportedOperationException",
                          "CTessaroPexStartAttachmentRequest", "");
  pextest::ExpectPexThrow([&] { push->deserialize(nlohmann::json::object(), u"", u"", u""); },
                          "CTessaroPexUnsupportedOperationException",
                          "TessaroPexPushAttachmentsRequest", "");
}

// dump writes one debug line per request. The signature is shown only as *** and its length:
// "SECRETSIG==" has 11 characters, hence len=11. Parameters appear as [key, value] pairs.
TEST(PexAttachmentRequests, DumpsDescribeTheRequestWithTheSignatureMasked) {
  std::unique_ptr<CTessaroPexRequestCommand> start(CTessaroPexStartAttachmentRequest::create(
      u"D1", u"2.0.2.0", u"SECRETSIG==", {{u"us_a", u"b"}}, {{u"ui_n", 3}}));
  std::unique_ptr<CTessaroPexRequestCommand> push(CTessaroPexPushAttachmentsRequest::create(
      u"D1", u"2.0.2.0", u"SECRETSIG==", kOneFile, {}, {}));
  // The capture must exist before the dumps run. lines[0] comes from start and lines[1] from push,
  // in call order.
  pextest::LogCapture log;
  start->dump();
  push->dump();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].slot, kPexLogSlotDebug);
  EXPECT_EQ(lines[0].cls, u"CTessaroPexStartAttachmentRequest");
  EXPECT_EQ(lines[0].method, u"dump");
  EXPECT_EQ(lines[0].text,
            u"StartAttachment(req):deliveryId=D1, appVersion=2.0.2.0, appSignature=***(len=11), "
            u"[strParams [us_a, b]], [intParams [ui_n, 3]]");
  EXPECT_EQ(lines[1].cls, u"TessaroPexPushAttachmentsRequest");
  // Empty lists print as "[strParams ]" and "[intParams ]". The file entry lists path, name, size,
  // numFiles, ext and type, and nothing else.
  EXPECT_EQ(lines[1].text,
            u"PushAttachments(req):deliveryId=D1, appVersion=2.0.2.0, appSignature=***(len=11), "
            u"[strParams ], [intParams ], [files [path=/h/a.txt, name=a.txt, size=5, numFiles=1, "
            u"ext=txt, type=f]]");
}
