// The exchange-server role: default replies per command, the checks of the
// request's form, and scripted replies.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "curl_run.h"
#include "peer_fixture.h"

using nlohmann::json;

namespace {

// A well-formed request body of each command, as the client sends it.
json RequestFor(const std::string& command) {
  // Every command shares these four members; the branches below add the id, the parameter arrays
  // and the file list that each command needs.
  json body = {
      {"type", "req"}, {"commandName", command}, {"appVersion", "2.0.2"}, {"appSignature", "c2ln"}};
  // The two download commands identify their exchange with receiveId, the other four with
  // deliveryId.
  if (command == "StartDownload" || command == "EndDownload")
    body["receiveId"] = "R1";
  else
    body["deliveryId"] = "D1";
  if (command == "EndDownload") body["messageId"] = "M1";
  // For the two start commands intParams is null rather than an array, so the checks must accept
  // null; RefusesMalformedRequests expects removing it altogether to be refused.
  if (command == "StartUpload" || command == "StartDownload") {
    body["strParams"] = json::array({{{"key", "k"}, {"value", "v"}}});
    body["intParams"] = nullptr;
  }
  // The attachment commands send an empty strParams and a negative integer value, both of which
  // the checks have to let through.
  if (command == "StartAttachment" || command == "PushAttachments") {
    body["strParams"] = json::array();
    body["intParams"] = json::array({{{"key", "n"}, {"value", -3}}});
  }
  // The file entry has exactly these six members; RefusesMalformedRequests expects a seventh one,
  // removed, to be refused.
  if (command == "PushAttachments") {
    body["files"] = json::array({{{"path", "/home/u/a.txt"},
                                  {"name", "a.txt"},
                                  {"size", 12},
                                  {"numFiles", 1},
                                  {"extension", "txt"},
                                  {"type", "f"}}});
  }
  return body;
}

// All six commands, each of which RequestFor can build and AnswersEveryCommandByDefault posts
// under /pex/.
const char* const kCommands[] = {"StartUpload", "StartDownload",   "EndUpload",
                                 "EndDownload", "StartAttachment", "PushAttachments"};

// EVP_DecodeBlock yields three bytes per four characters, padding included, so the result is cut
// by the count of '=' in the last two characters: a four-character input ending in one '=' gives 3
// bytes, trimmed to 2. Its input must come in whole groups of four, which is why
// IndependentSignature pads its source.
std::string DecodeBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n) - std::count(text.end() - 2, text.end(), '='));
  return out;
}

// The buffer holds four characters for each started group of three bytes, plus the NUL that
// EVP_EncodeBlock writes; the returned count excludes that NUL, so 5 bytes give a 9-character
// buffer resized to 8.
std::string EncodeBase64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The application signature computed here, apart from the client's code:
// SHA-512 over the decoded source (padded with "0" to whole groups of four)
// followed by the decoded secret, in Base64.
std::string IndependentSignature(std::string source, const std::string& secret) {
  while (source.size() % 4 != 0) source += '0';
  // The source comes first and the secret second; swapping them changes the digest.
  std::string message = DecodeBase64(source) + DecodeBase64(secret);
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  // The 64-byte digest becomes 88 Base64 characters.
  return EncodeBase64(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

// Fixture for the exchange role; Post sends a JSON body by default and lets a test choose another
// Content-Type.
class ExchangeTest : public PeerTest {
 protected:
  CurlResult Post(const std::string& path, const std::string& body,
                  const std::string& type = "application/json") {
    // --data-binary sends the body byte for byte and makes the request a POST; the explicit header
    // replaces curl's default form type.
    return RunCurl({"-H", "Content-Type: " + type, "--data-binary", body, Url(path)});
  }
};

}  // namespace

// The signature is left to its own test; the others sign with a dummy.
const json kUnsigned = {{"exchange", {{"checkSignature", false}}}};

// kUnsigned turns the signature check off, so every default reply must succeed whatever
// appSignature holds.
TEST_F(ExchangeTest, AnswersEveryCommandByDefault) {
  StartPeer(kUnsigned, {"--roles", "exchange"});
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    CurlResult r = Post(std::string("/pex/") + command, RequestFor(command).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos);
    json reply = json::parse(r.body);
    EXPECT_EQ(reply["result"], "success");
    ASSERT_EQ(reply["resultList"].size(), 1u);
    const json& element = reply["resultList"][0];
    EXPECT_EQ(element["type"], "resp");
    EXPECT_EQ(element["commandName"], command);
    EXPECT_EQ(element["result"], 0);
    // The logged note names the command, lists no form problems and records that the signature
    // went unchecked.
    json note = EntryFor(std::string("/pex/") + command)["note"];
    EXPECT_EQ(note["command"], command);
    EXPECT_EQ(note["problems"], json::array());
    EXPECT_EQ(note["signature"], "unchecked");
  }
  // Two extra requests check command-specific members of the default replies: the upload's
  // serverUrl points at the peer's own /transfer path.
  json upload =
      json::parse(Post("/pex/StartUpload", RequestFor("StartUpload").dump()).body)["resultList"][0];
  EXPECT_EQ(upload["serverUrl"], Url("/transfer"));
  ASSERT_FALSE(upload["files"].empty());
  EXPECT_EQ(upload["files"][0]["numFiles"], 1);
  json download = json::parse(
      Post("/pex/StartDownload", RequestFor("StartDownload").dump()).body)["resultList"][0];
  EXPECT_EQ(download["serverUrl"], Url("/transfer"));
  // The download reply names one message, with a non-empty id and at least one data path.
  EXPECT_FALSE(download["singleMessageId"]["messageId"].get<std::string>().empty());
  EXPECT_FALSE(download["singleMessageId"]["dataPaths"].empty());
}

TEST_F(ExchangeTest, StartUploadAnswersTheFilesLastPushedForTheDelivery) {
  json scenario = kUnsigned;
  // extraFiles is appended after the pushed files in the StartUpload reply, as d1[1] shows.
  scenario["exchange"]["extraFiles"] = json::array({{{"path", "/etc/passwd"}, {"type", "f"}}});
  StartPeer(scenario, {"--roles", "exchange"});
  // Posts a StartUpload for the given delivery and returns the files of its single result element.
  const auto files = [&](const std::string& delivery) {
    json body = RequestFor("StartUpload");
    body["deliveryId"] = delivery;
    return json::parse(Post("/pex/StartUpload", body.dump()).body)["resultList"][0]["files"];
  };
  // Nothing pushed yet: the default list.
  EXPECT_EQ(files("D1")[0]["name"], "sample.txt");
  // Two pushes for D1 with different paths; the reply keeps only the later list, so D1 then has
  // two entries: b.txt and the extra file.
  json push = RequestFor("PushAttachments");
  ASSERT_EQ(Post("/pex/PushAttachments", push.dump()).status, 200);
  push["files"][0]["path"] = "/home/u/b.txt";
  ASSERT_EQ(Post("/pex/PushAttachments", push.dump()).status, 200);
  const json d1 = files("D1");
  ASSERT_EQ(d1.size(), 2u);
  EXPECT_EQ(d1[0]["path"], "/home/u/b.txt");
  EXPECT_EQ(d1[1]["path"], "/etc/passwd");
  // Pushes are kept per delivery: D2, never pushed, still gets the default list.
  EXPECT_EQ(files("D2")[0]["name"], "sample.txt");
}

TEST_F(ExchangeTest, RefusesMalformedRequests) {
  StartPeer(kUnsigned, {"--roles", "exchange"});
  // Builds a RequestFor body with one member replaced, or erased when value is discarded.
  auto with = [](const std::string& command, const char* key, json value) {
    json body = RequestFor(command);
    if (value.is_discarded())
      body.erase(key);
    else
      body[key] = value;
    return body.dump();
  };
  // A discarded value marks removal because null is itself a value under test, as in the
  // "attachment params null" case.
  const json removed = json(json::value_t::discarded);
  struct Case {
    const char* name;
    const char* command;
    std::string body;
    std::string type;
    const char* problem;
  };
  // Each case names the command, the body, the Content-Type (empty for the malformed header line)
  // and a text that the reply's messageContents must contain.
  const Case cases[] = {
      {"form type", "StartUpload", RequestFor("StartUpload").dump(),
       "application/x-www-form-urlencoded", "Content-Type"},
      {"content type with a blank before the colon", "EndUpload", RequestFor("EndUpload").dump(),
       "", "Content-Type"},
      {"not json", "EndUpload", "{\"type\":", "application/json", "not a JSON object"},
      {"an array", "EndUpload", "[]", "application/json", "not a JSON object"},
      {"missing id", "StartUpload", with("StartUpload", "deliveryId", removed), "application/json",
       "\"deliveryId\" is missing or empty"},
      {"empty signature", "StartDownload", with("StartDownload", "appSignature", ""),
       "application/json", "\"appSignature\" is missing or empty"},
      {"missing message id", "EndDownload", with("EndDownload", "messageId", removed),
       "application/json", "\"messageId\" is missing or empty"},
      {"type resp", "EndUpload", with("EndUpload", "type", "resp"), "application/json",
       "\"type\" is not \"req\""},
      {"other command", "EndUpload", with("EndUpload", "commandName", "EndDownload"),
       "application/json", "\"commandName\" does not name the path"},
      {"params as object", "StartUpload", with("StartUpload", "strParams", json::object()),
       "application/json", "\"strParams\" is neither null nor an array"},
      {"params missing", "StartDownload", with("StartDownload", "intParams", removed),
       "application/json", "missing \"intParams\""},
      {"int param as text", "StartUpload",
       with("StartUpload", "intParams", json::array({{{"key", "a"}, {"value", "1"}}})),
       "application/json", "bad element in \"intParams\""},
      {"attachment params null", "StartAttachment", with("StartAttachment", "strParams", nullptr),
       "application/json", "\"strParams\" is neither null nor an array"},
      {"no files", "PushAttachments", with("PushAttachments", "files", json::array()),
       "application/json", "\"files\" is not a non-empty array"},
      {"file with removed flag", "PushAttachments",
       with("PushAttachments", "files",
            json::array({{{"path", "p"},
                          {"name", "n"},
                          {"size", 1},
                          {"numFiles", 1},
                          {"extension", ""},
                          {"type", "f"},
                          {"removed", false}}})),
       "application/json", "bad element in \"files\""},
      {"extra member", "EndUpload", with("EndUpload", "password", "x"), "application/json",
       "unexpected member \"password\""},
      {"pretty printed", "EndUpload", RequestFor("EndUpload").dump(1), "application/json",
       "not compact JSON"},
  };
  // Requests go to /x/ rather than /pex/, yet each case expects to reach the form checks and be
  // refused with 400 and BAD_REQUEST.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty type sends the header with a blank before the colon, which Post cannot produce
    // since it writes "Content-Type: " itself.
    CurlResult r = c.type.empty()
                       ? RunCurl({"-H", "Content-Type : application/json", "--data-binary", c.body,
                                  Url(std::string("/x/") + c.command)})
                       : Post(std::string("/x/") + c.command, c.body, c.type);
    if (c.type.empty() && r.status != 400) {
      // The HTTP library may refuse the malformed header line itself.
      EXPECT_GE(r.status, 400);
      continue;
    }
    ASSERT_EQ(r.status, 400) << r.body;
    json reply = json::parse(r.body);
    EXPECT_EQ(reply["result"], "failed");
    EXPECT_EQ(reply["msgCode"], "BAD_REQUEST");
    EXPECT_NE(reply["messageContents"].get<std::string>().find(c.problem), std::string::npos)
        << reply["messageContents"];
  }
}

TEST_F(ExchangeTest, ServesScriptedRepliesInOrder) {
  // Scripted replies are a list of steps per command, taken one per request in order. StartUpload
  // gets an envelope override, then an element override where null removes serverUrl, then an
  // empty step that gives the default reply.
  json scenario = {
      {"exchange",
       {{"checkSignature", false},
        {"replies",
         {{"StartUpload",
           {{{"envelope",
              {{"result", "failed"}, {"msgCode", "E100"}, {"messageContents", "busy"}}}},
            {{"element", {{"result", 4}, {"appAvailableReaction", 1}, {"serverUrl", nullptr}}}},
            json::object()}},
          {"StartDownload",
           {{{"status", 500},
             {"headers", {{"Content-Type", "text/html"}}},
             {"body", "<html>oops</html>"}},
            {{"body", ""}},
            {{"padTo", 9000}, {"headers", {{"Set-Cookie", "sid=2; Path=/"}}}},
            {{"resultList", json::object()}},
            {{"json", json::array({1, 2})}},
            {{"closeAfterBytes", 10}}}},
          {"EndUpload", {{"delayBeforeHeadersMs", 300}}}}}}}};
  StartPeer(scenario, {"--roles", "exchange"});

  auto upload = [&] { return Post("/pex/StartUpload", RequestFor("StartUpload").dump()); };
  json first = json::parse(upload().body);
  EXPECT_EQ(first["result"], "failed");
  EXPECT_EQ(first["msgCode"], "E100");
  EXPECT_EQ(first["messageContents"], "busy");
  json second = json::parse(upload().body)["resultList"][0];
  EXPECT_EQ(second["result"], 4);
  EXPECT_EQ(second["appAvailableReaction"], 1);
  EXPECT_FALSE(second.contains("serverUrl"));
  for (int i = 0; i < 2; ++i) {  // the last step repeats
    json later = json::parse(upload().body);
    EXPECT_EQ(later["result"], "success");
    EXPECT_EQ(later["resultList"][0]["serverUrl"], Url("/transfer"));
  }

  // StartDownload steps in order: a raw HTML 500, an empty 200 body, a body padded to 9000 bytes
  // with an extra cookie, a resultList replaced by an object, a raw JSON array, and a reply cut
  // after 10 bytes.
  auto download = [&] { return Post("/pex/StartDownload", RequestFor("StartDownload").dump()); };
  CurlResult html = download();
  EXPECT_EQ(html.status, 500);
  EXPECT_EQ(html.body, "<html>oops</html>");
  EXPECT_NE(html.headers.find("Content-Type: text/html"), std::string::npos);
  CurlResult empty = download();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  CurlResult padded = download();
  EXPECT_EQ(padded.body.size(), 9000u);
  // Padding leaves the body parseable JSON that still holds the default element.
  EXPECT_EQ(json::parse(padded.body)["resultList"][0]["commandName"], "StartDownload");
  EXPECT_NE(padded.headers.find("Set-Cookie: sid=2; Path=/"), std::string::npos);
  EXPECT_EQ(json::parse(download().body)["resultList"], json::object());
  EXPECT_EQ(json::parse(download().body), json::array({1, 2}));
  CurlResult cut = download();
  // curl's exit code 18 reports a transfer that ended before its declared length; exactly the 10
  // scripted bytes arrived.
  EXPECT_EQ(cut.exitCode, 18);
  EXPECT_EQ(cut.body.size(), 10u);

  // EndUpload's only step delays the headers by 300 ms, so the first reply byte comes no sooner
  // than 0.3 s.
  CurlResult late = Post("/pex/EndUpload", RequestFor("EndUpload").dump());
  EXPECT_EQ(json::parse(late.body)["result"], "success");
  EXPECT_GE(late.firstByteSeconds, 0.3);
  auto log = Log();
  ASSERT_FALSE(log.empty());
  // The last log entry carries the fault that step applied and a note whose use is 1.
  EXPECT_EQ(log.back()["fault"], json({{"delayBeforeHeadersMs", 300}}));
  EXPECT_EQ(log.back()["note"]["use"], 1);
}

// With a prefix set, only paths under it reach the role.
TEST_F(ExchangeTest, PrefixLimitsThePaths) {
  StartPeer({{"exchange", {{"prefix", "/api/v1/"}, {"checkSignature", false}}}},
            {"--roles", "exchange"});
  EXPECT_EQ(Post("/api/v1/EndUpload", RequestFor("EndUpload").dump()).status, 200);
  EXPECT_EQ(Post("/api/v2/EndUpload", RequestFor("EndUpload").dump()).status, 404);
  // An unknown command under the right prefix also gets 404, not the form checks' 400.
  EXPECT_EQ(Post("/api/v1/Unknown", RequestFor("EndUpload").dump()).status, 404);
}

TEST_F(ExchangeTest, ChecksTheApplicationSignature) {
  // 768 bytes of the pattern i*7+3, wrapped to char, encode to exactly 1024 Base64 characters,
  // since 768 / 3 * 4 = 1024.
  std::string secret_bytes(768, '\0');
  for (size_t i = 0; i < secret_bytes.size(); ++i) secret_bytes[i] = static_cast<char>(i * 7 + 3);
  std::string secret = EncodeBase64(secret_bytes);
  ASSERT_EQ(secret.size(), 1024u);
  // Without checkSignature set to false the role checks signatures, taking the session id from the
  // cookie named sid.
  StartPeer({{"exchange", {{"signatureSecret", secret}, {"sessionCookie", "sid"}}}},
            {"--roles", "exchange"});

  struct Case {
    const char* name;
    const char* command;
    std::string cookie;
    std::string signature;
    int status;
    const char* verdict;
  };
  // The signed source is the sid value followed by the request's id, so AbCd12 and D1 give
  // AbCd12D1, and Zz9R1 is padded to Zz9R1000. Other cookies and their order do not count, and
  // without a cookie the id alone is signed, D1 padded to D100.
  const Case cases[] = {
      {"upload signed", "StartUpload", "sid=AbCd12; other=x",
       IndependentSignature("AbCd12D1", secret), 200, "ok"},
      {"download signed", "EndDownload", "other=x; sid=Zz9", IndependentSignature("Zz9R1", secret),
       200, "ok"},
      {"no cookie: the id alone", "EndUpload", "", IndependentSignature("D1", secret), 200, "ok"},
      {"signed for another session", "StartUpload", "sid=AbCd13",
       IndependentSignature("AbCd12D1", secret), 403, "bad"},
      {"signed with another secret", "StartUpload", "sid=AbCd12",
       IndependentSignature("AbCd12D1", EncodeBase64(std::string(768, 'k'))), 403, "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = RequestFor(c.command);
    body["appSignature"] = c.signature;
    std::vector<std::string> args = {"-H", "Content-Type: application/json", "--data-binary",
                                     body.dump()};
    // The Cookie header is sent only when the case has one.
    if (!c.cookie.empty()) args.insert(args.end(), {"-H", "Cookie: " + c.cookie});
    args.push_back(Url(std::string("/pex/") + c.command));
    CurlResult r = RunCurl(args);
    // The last log entry belongs to this request and holds the role's verdict.
    json note = Log().back()["note"];
    // The whole test is skipped, not just this case, once the peer reports that it did not check.
    if (note["signature"] == "unchecked") GTEST_SKIP() << "built without the signature function";
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(note["signature"], c.verdict);
    // Refused signatures come back with 403 and the BAD_SIGNATURE code in the body.
    if (c.status == 403) {
      EXPECT_EQ(json::parse(r.body)["msgCode"], "BAD_SIGNATURE");
    }
  }
}
