/*
 * Checks the four request commands' creation, JSON bodies, refusals and dumps. Each create returns
 * a request at one reference, of type "req", with no stored failure. toJson writes the keys in
 * alphabetical order and writes an empty parameter list as null. Empty required texts are not
 * refused by create but by toJson, which raises an unexpected-format exception naming the first
 * empty field. Deserialize is refused by every request, and dump writes one debug line with the
 * signature hidden except for its length.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "pex/TessaroPexRequests.h"
#include "pex_test_util.h"

namespace {

using Make = std::function<CTessaroPexRequestCommand*()>;

// Empty lists, which the bodies write as null.
const CTessaroPexStrParamList kNoStr;
const CTessaroPexIntParamList kNoInt;

// One request builder and the exact body its toJson must produce.
struct Golden {
  const char* name;
  Make make;
  const char* body;
};

}  // namespace

TEST(PexRequests, BodiesMatchTheirGoldenTextsByteForByte) {
  const CTessaroPexStrParamList oneStr{{u"k", u"t"}};
  // Duplicate keys are neither merged nor sorted: the body keeps list order, giving b, a, b.
  const CTessaroPexStrParamList dupStr{{u"b", u"1"}, {u"a", u"2"}, {u"b", u"3"}};
  const CTessaroPexStrParamList jaStr{{u"件名", u"日本語 \"quoted\""}};
  // The extremes, -5 and INT32 max, must come out as plain JSON numbers.
  const CTessaroPexIntParamList ints{{u"n", -5}, {u"m", 2147483647}};
  const Golden goldens[] = {
      {"start upload, no lists",
       [] {
         return CTessaroPexStartUploadRequest::create(u"D1", u"2.0.2", u"SIG==", kNoStr, kNoInt);
       },
       R"({"appSignature":"SIG==","appVersion":"2.0.2","commandName":"StartUpload","deliveryId":"D1","intParams":null,"strParams":null,"type":"req"})"},
      {"start upload, one text parameter",
       [&] { return CTessaroPexStartUploadRequest::create(u"D", u"V", u"S", oneStr, kNoInt); },
       R"({"appSignature":"S","appVersion":"V","commandName":"StartUpload","deliveryId":"D","intParams":null,"strParams":[{"key":"k","value":"t"}],"type":"req"})"},
      {"start upload, duplicates keep list order",
       [&] { return CTessaroPexStartUploadRequest::create(u"D", u"V", u"S", dupStr, ints); },
       R"({"appSignature":"S","appVersion":"V","commandName":"StartUpload","deliveryId":"D","intParams":[{"key":"n","value":-5},{"key":"m","value":2147483647}],"strParams":[{"key":"b","value":"1"},{"key":"a","value":"2"},{"key":"b","value":"3"}],"type":"req"})"},
      {"start download, raw UTF-8 and escapes",
       [&] { return CTessaroPexStartDownloadRequest::create(u"R9", u"V", u"S", jaStr, kNoInt); },
       "{\"appSignature\":\"S\",\"appVersion\":\"V\",\"commandName\":\"StartDownload\","
       "\"intParams\":"
       "null,\"receiveId\":\"R9\",\"strParams\":[{\"key\":\"\xE4\xBB\xB6\xE5\x90\x8D\",\"value\":"
       "\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \\\"quoted\\\"\"}],\"type\":\"req\"}"},
      {"start download, integers only",
       [&] { return CTessaroPexStartDownloadRequest::create(u"R", u"V", u"S", kNoStr, ints); },
       R"({"appSignature":"S","appVersion":"V","commandName":"StartDownload","intParams":[{"key":"n","value":-5},{"key":"m","value":2147483647}],"receiveId":"R","strParams":null,"type":"req"})"},
      {"end upload", [] { return CTessaroPexEndUploadRequest::create(u"D", u"V", u"S"); },
       R"({"appSignature":"S","appVersion":"V","commandName":"EndUpload","deliveryId":"D","type":"req"})"},
      {"end download",
       [] { return CTessaroPexEndDownloadRequest::create(u"R", u"V", u"S", u"M1"); },
       R"({"appSignature":"S","appVersion":"V","commandName":"EndDownload","messageId":"M1","receiveId":"R","type":"req"})"},
  };
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.name);
    // The unique_ptr deletes the command directly, at its one reference.
    std::unique_ptr<CTessaroPexRequestCommand> r(g.make());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->useCount(), 1);
    EXPECT_EQ(r->type(), u"req");
    EXPECT_EQ(r->storedFailure(), nullptr);
    EXPECT_EQ(r->toJson(), g.body);
  }
}

// When several fields are empty, the first one checked is reported. StartUpload with both
// deliveryId and appVersion empty names deliveryId, and EndUpload with appVersion and appSignature
// empty names appVersion.
TEST(PexRequests, EmptyRequiredTextsAreRefusedInOrder) {
  struct Case {
    Make make;
    const char* where;
    const char* message;
  } cases[] = {
      {[] { return CTessaroPexStartUploadRequest::create(u"", u"", u"S", kNoStr, kNoInt); },
       "CTessaroPexStartUploadRequest", "The 'deliveryId' field of StartUpload is empty."},
      {[] { return CTessaroPexStartUploadRequest::create(u"D", u"", u"S", kNoStr, kNoInt); },
       "CTessaroPexStartUploadRequest", "The 'appVersion' field of StartUpload is empty."},
      {[] { return CTessaroPexStartUploadRequest::create(u"D", u"V", u"", kNoStr, kNoInt); },
       "CTessaroPexStartUploadRequest", "The 'appSignature' field of StartUpload is empty."},
      {[] { return CTessaroPexStartDownloadRequest::create(u"", u"V", u"S", kNoStr, kNoInt); },
       "CTessaroPexStartDownloadRequest", "The 'receiveId' field of StartDownload is empty."},
      {[] { return CTessaroPexStartDownloadRequest::create(u"R", u"V", u"", kNoStr, kNoInt); },
       "CTessaroPexStartDownloadRequest", "The 'appSignature' field of StartDownload is empty."},
      {[] { return CTessaroPexEndUploadRequest::create(u"D", u"", u""); },
       "CTessaroPexEndUploadRequest", "The 'appVersion' field of EndUpload is empty."},
      {[] { return CTessaroPexEndDownloadRequest::create(u"", u"V", u"S", u"M"); },
       "CTessaroPexEndDownloadRequest", "The 'receiveId' field of EndDownload is empty."},
      {[] { return CTessaroPexEndDownloadRequest::create(u"R", u"V", u"S", u""); },
       "CTessaroPexEndDownloadRequest", "The 'messageId' field of EndDownload is empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Creating the request succeeds even with empty texts. Only toJson raises.
    std::unique_ptr<CTessaroPexRequestCommand> r(c.make());
    pextest::ExpectPexThrow([&] { r->toJson(); }, "CTessaroPexUnexpectedJsonFormatException",
                            c.where, c.message);
  }
}

TEST(PexRequests, DeserializeIsUnsupported) {
  std::unique_ptr<CTessaroPexRequestCommand> requests[] = {
      std::unique_ptr<CTessaroPexRequestCommand>(
          CTessaroPexStartUploadRequest::create(u"D", u"V", u"S", kNoStr, kNoInt)),
      std::unique_ptr<CTessaroPexRequestCommand>(
          CTessaroPexStartDownloadRequest::create(u"R", u"V", u"S", kNoStr, kNoInt)),
      std::unique_ptr<CTessaroPexRequestCommand>(
          CTessaroPexEndUploadRequest::create(u"D", u"V", u"S")),
      std::unique_ptr<CTessaroPexRequestCommand>(
          CTessaroPexEndDownloadRequest::create(u"R", u"V", u"S", u"M")),
  };
  const char* where[] = {"CTessaroPexStartUploadRequest", "CTessaroPexStartDownloadRequest",
                         "CTessaroPexEndUploadRequest", "CTessaroPexEndDownloadRequest"};
  // The four requests line up, in order, with the four where texts.
  for (size_t i = 0; i < 4; ++i) {
    pextest::ExpectPexThrow(
        [&] { requests[i]->deserialize(nlohmann::json::object(), u"", u"", u""); },
        "CTessaroPexUnsupportedOperationException", where[i], "");
  }
}

TEST(PexRequests, DumpsDescribeTheRequestWithTheSignatureMasked) {
  const CTessaroPexStrParamList strs{{u"a", u"b"}};
  const CTessaroPexIntParamList ints{{u"n", -1}};
  std::unique_ptr<CTessaroPexRequestCommand> up(
      CTessaroPexStartUploadRequest::create(u"D1", u"2.0", u"SECRETSIG==", strs, ints));
  std::unique_ptr<CTessaroPexRequestCommand> end(
      CTessaroPexEndDownloadRequest::create(u"R1", u"2.0", u"SECRETSIG==", u"M7"));
  {
    // Without a table nothing is written, and nothing fails.
    up->dump();
  }
  pextest::LogCapture log;
  up->dump();
  end->dump();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].slot, kPexLogSlotDebug);
  EXPECT_EQ(lines[0].cls, u"CTessaroPexStartUploadRequest");
  EXPECT_EQ(lines[0].method, u"dump");
  // The signature is printed as *** followed by its length, 11 here. Each list prints as bracketed
  // key, value pairs after its name.
  EXPECT_EQ(lines[0].text,
            u"StartUpload(req):deliveryId=D1, appVersion=2.0, appSignature=***(len=11), "
            u"[strParams [a, b]], [intParams [n, -1]]");
  EXPECT_EQ(lines[1].text,
            u"EndDownload(req):receiveId=R1, appVersion=2.0, appSignature=***(len=11), "
            u"messageId=M7");
}
