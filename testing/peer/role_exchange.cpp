// The exchange-server role: answers the parameter-exchange commands that the
// client POSTs as JSON ("<prefix><Command>"), checks each request's shape and
// its application signature, and replies with a reply envelope holding one
// result element. Replies are scripted per command in the scenario; without
// a script every command gets a sensible success.

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "testing/peer/peer.h"
#include "testing/peer/peer_signature.h"

namespace peer {
namespace {

// The commands this role answers, with the text members each request must
// carry (non-empty) and whether it carries parameter lists or files.
struct CommandShape {
  // The command name is both the last part of the route path and the value the request's
  // "commandName" must hold.
  const char* name;
  std::vector<const char*> texts;
  // When set, both lists must be present, and their elements are checked by CheckParams; they also
  // become allowed members.
  bool params;        // "strParams" and "intParams"
  // Only StartAttachment and PushAttachments set this; for the other commands a null list passes.
  bool paramsArrays;  // the lists are arrays, never null
  bool files;         // "files", a non-empty array
};

// A function-local static, so the table is built once on first use; its order fixes the
// alternation in the route regex and the order of the allowed reply names.
const std::vector<CommandShape>& Commands() {
  static const std::vector<CommandShape> commands = {
      {"StartUpload", {"deliveryId", "appVersion", "appSignature"}, true, false, false},
      {"StartDownload", {"receiveId", "appVersion", "appSignature"}, true, false, false},
      {"EndUpload", {"deliveryId", "appVersion", "appSignature"}, false, false, false},
      {"EndDownload",
       {"receiveId", "appVersion", "appSignature", "messageId"},
       false,
       false,
       false},
      {"StartAttachment", {"deliveryId", "appVersion", "appSignature"}, true, true, false},
      {"PushAttachments", {"deliveryId", "appVersion", "appSignature"}, true, true, true},
  };
  return commands;
}

// A linear search over the table; nullptr for a name not in it.
const CommandShape* FindCommand(const std::string& name) {
  for (const auto& c : Commands())
    if (name == c.name) return &c;
  return nullptr;
}

// The members a request of this command may hold.
std::vector<std::string> AllowedMembers(const CommandShape& shape) {
  // Every command allows "type" and "commandName"; EndUpload, for example, ends with five allowed
  // members: these two plus its three texts.
  std::vector<std::string> members = {"type", "commandName"};
  for (const char* t : shape.texts) members.push_back(t);
  if (shape.params) members.insert(members.end(), {"strParams", "intParams"});
  if (shape.files) members.push_back("files");
  return members;
}

// Problems are appended and the loop goes on, so one reply reports every bad element. Each element
// must be an object of exactly two members: a string "key" and a "value" that is a string when
// text_values is set, otherwise an integer.
void CheckParams(const Json& body, const char* key, bool text_values, bool must_be_array,
                 std::vector<std::string>& problems) {
  auto it = body.find(key);
  if (it == body.end()) {
    problems.push_back(std::string("missing \"") + key + "\"");
    return;
  }
  // Null counts as an empty list only where arrays are not required.
  if (it->is_null() && !must_be_array) return;
  if (!it->is_array()) {
    problems.push_back(std::string("\"") + key + "\" is neither null nor an array");
    return;
  }
  // An empty array passes with no problems.
  for (const auto& p : *it) {
    bool ok = p.is_object() && p.size() == 2 && p.contains("key") && p["key"].is_string() &&
              p.contains("value") &&
              (text_values ? p["value"].is_string() : p["value"].is_number_integer());
    if (!ok) problems.push_back(std::string("bad element in \"") + key + "\": " + p.dump());
  }
}

// Each element must have exactly six members, and the six checks below name six distinct members.
// So no element can carry an extra member or lack one of these.
void CheckFiles(const Json& body, std::vector<std::string>& problems) {
  auto it = body.find("files");
  if (it == body.end() || !it->is_array() || it->empty()) {
    problems.push_back("\"files\" is not a non-empty array");
    return;
  }
  for (const auto& f : *it) {
    bool ok = f.is_object() && f.size() == 6;
    for (const char* t : {"path", "name", "extension", "type"})
      ok = ok && f.contains(t) && f[t].is_string();
    for (const char* n : {"size", "numFiles"}) ok = ok && f.contains(n) && f[n].is_number_integer();
    if (!ok) problems.push_back("bad element in \"files\": " + f.dump());
  }
}

// The value of cookie `name` in a Cookie header; the only cookie when `name`
// is empty and there is exactly one.
std::optional<std::string> CookieValue(const std::string& header, const std::string& name) {
  // The header is split on ';'. Each part loses its leading spaces only, and the value is
  // everything after the first '=', so a value may itself hold '='.
  std::vector<std::pair<std::string, std::string>> cookies;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    // Moving past the separator makes pos exceed the size after the last part, which ends the
    // loop.
    pos = end + 1;
    size_t first = part.find_first_not_of(' ');
    // Blank parts and parts without '=' are skipped, not treated as cookies.
    if (first == std::string::npos) continue;
    part = part.substr(first);
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    cookies.emplace_back(part.substr(0, eq), part.substr(eq + 1));
  }
  // With no name asked for, "a=1; b=2" gives nothing and "a=1" gives "1".
  if (name.empty()) {
    if (cookies.size() == 1) return cookies[0].second;
    return std::nullopt;
  }
  // On duplicate names the first one in the header wins.
  for (const auto& [n, v] : cookies)
    if (n == name) return v;
  return std::nullopt;
}

// Applies `patch` to `target`: members are set, a null member is removed.
void Patch(Json& target, const Json& patch) {
  // Only top-level members are patched; a nested object in the patch replaces the target's whole
  // member.
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null())
      target.erase(key);
    else
      target[key] = value;
  }
}

// One scripted reply to a command.
struct Step {
  // Status, headers and body come from the shared reply knobs; the body is expanded against the
  // environment in ReadStep.
  Reply reply;
  // A raw step skips the whole JSON envelope building in Serve.
  bool rawBody = false;  // "body" or "bodyBytes" given: sent as it stands
  Json envelope = Json::object();
  Json element = Json::object();
  // When given, it replaces the whole result list, so the element patch has no effect on the
  // reply.
  std::optional<Json> resultList;
  // When given, it is the entire reply document and both envelope and element are ignored.
  std::optional<Json> json;
  // The byte length the reply body is padded up to; 0 or less means no padding.
  int64_t padTo = 0;
};

class ExchangeRole : public Role {
 public:
  // The knob names allowed in this role's scenario section.
  std::vector<std::string> Knobs() const override {
    return {"prefix",        "signatureSecret", "signatureSecretFile",
            "sessionCookie", "checkRequests",   "checkSignature",
            "serverUrl",     "files",           "extraFiles",
            "message",       "replies"};
  }

  // Order matters here: the secret comes from text or file (never both), is validated or else
  // defaulted, and only then can the default of checkSignature be decided.
  void Configure(const Json& section, const Environment& env) override {
    env_ = env;
    Json s = section.is_null() ? Json::object() : section;
    const std::string where = "exchange";
    prefix_ = KnobText(s, "prefix", "", where);
    secret_ = KnobText(s, "signatureSecret", "", where);
    std::string secret_file = KnobText(s, "signatureSecretFile", "", where);
    if (!secret_file.empty()) {
      if (!secret_.empty())
        throw ScenarioError(where + ": give one of signatureSecret and signatureSecretFile");
      // Extraction reads only the first whitespace-delimited token of the file.
      std::ifstream in(secret_file);
      if (!(in >> secret_))
        throw ScenarioError(where + ".signatureSecretFile: cannot read " + secret_file);
    }
    if (!secret_.empty()) {
      std::string problem = SignatureSecretProblem(secret_);
      if (!problem.empty()) throw ScenarioError(where + ": " + problem);
    } else {
      // This may leave the secret empty, in which case checkSignature defaults to false.
      secret_ = DefaultSignatureSecret();  // the settings' secret, when there is one
    }
    session_cookie_ = KnobText(s, "sessionCookie", "", where);
    check_requests_ = KnobBool(s, "checkRequests", true, where);
    check_signature_ =
        KnobBool(s, "checkSignature", !secret_.empty() && SignatureCheckAvailable(), where);
    // An explicit checkSignature of true with no secret at all is a scenario error.
    if (check_signature_ && secret_.empty())
      throw ScenarioError(where + ".checkSignature: needs signatureSecret or signatureSecretFile");
    // The default URL is expanded, so "{base}" becomes the environment's base.
    server_url_ = env.Expand(KnobText(s, "serverUrl", "{base}/transfer", where));
    files_ = s.value("files", DefaultFiles());
    if (!files_.is_array()) throw ScenarioError(where + ".files: expected a list");
    extra_files_ = s.value("extraFiles", Json::array());
    if (!extra_files_.is_array()) throw ScenarioError(where + ".extraFiles: expected a list");
    message_ = s.value("message", DefaultMessage());
    if (!message_.is_object()) throw ScenarioError(where + ".message: expected an object");
    // Reply keys must be command names. A single object is treated as a one-step list, and an
    // empty list is rejected.
    if (auto it = s.find("replies"); it != s.end()) {
      std::vector<std::string> names;
      for (const auto& c : Commands()) names.push_back(c.name);
      CheckKnobs(*it, names, where + ".replies");
      for (const auto& [command, steps] : it->items()) {
        Json list = steps.is_array() ? steps : Json::array({steps});
        if (list.empty()) throw ScenarioError(where + ".replies." + command + ": empty list");
        for (size_t i = 0; i < list.size(); ++i)
          steps_[command].push_back(
              ReadStep(list[i], where + ".replies." + command + "[" + std::to_string(i) + "]"));
      }
    }
  }

  // One POST route serves every command; the captured group is the command name that Serve reads.
  std::vector<Route> Routes() override {
    std::string names;
    for (const auto& c : Commands()) names += std::string(names.empty() ? "" : "|") + c.name;
    // With a prefix, for example "/api/", the pattern is "/api/(StartUpload|...)"; without one,
    // any path part before the name may precede it.
    std::string head = prefix_.empty() ? std::string("(?:.*/)?") : RegexEscape(prefix_);
    return {Route{"POST", std::regex(head + "(" + names + ")"),
                  [this](Exchange& e) { return Serve(e); }}};
  }

 private:
  // Each regex metacharacter is preceded by a backslash, so the prefix matches literally.
  static std::string RegexEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
      out += c;
    }
    return out;
  }

  // The files a StartUpload reply lists when the scenario names none.
  static Json DefaultFiles() {
    return Json::array({{{"path", "/tmp/tessaro-peer/sample.txt"},
                         {"name", "sample.txt"},
                         {"size", 5},
                         {"numFiles", 1},
                         {"extension", "txt"},
                         {"type", "f"}}});
  }

  // The message a StartDownload reply carries when the scenario names none.
  static Json DefaultMessage() {
    return {{"messageId", "MSG-0001"},
            {"from", "sender@example.com"},
            {"subject", "Test delivery"},
            {"decryptionMethod", 0},
            {"decryptionPassword", ""},
            {"dataPaths", Json::array({{{"path", "sample.txt"}, {"fileCount", 1}, {"size", 5}}})}};
  }

  // A step accepts the shared reply knobs plus five knobs of its own; unknown ones are a scenario
  // error.
  Step ReadStep(const Json& item, const std::string& where) {
    std::vector<std::string> knobs = ReplyKnobs();
    knobs.insert(knobs.end(), {"envelope", "element", "resultList", "json", "padTo"});
    CheckKnobs(item, knobs, where);
    Step step;
    ReadReplyKnobs(item, step.reply, where);
    step.reply.body = env_.Expand(step.reply.body);
    // Giving a body in either form makes the step raw, even when other JSON knobs are present.
    step.rawBody = item.contains("body") || item.contains("bodyBytes");
    if (auto it = item.find("envelope"); it != item.end()) {
      if (!it->is_object()) throw ScenarioError(where + ".envelope: expected an object");
      step.envelope = *it;
    }
    if (auto it = item.find("element"); it != item.end()) {
      if (!it->is_object()) throw ScenarioError(where + ".element: expected an object");
      step.element = *it;
    }
    if (item.contains("resultList")) step.resultList = item["resultList"];
    if (item.contains("json")) step.json = item["json"];
    step.padTo = KnobInt(item, "padTo", 0, where);
    return step;
  }

  // A success element with result 0, plus the members each command's reply needs; Serve patches it
  // with the step's element.
  Json DefaultElement(const std::string& command, const Json& body) {
    Json e = {{"type", "resp"}, {"commandName", command}, {"result", 0}};
    if (command == "StartUpload") {
      e["serverUrl"] = server_url_;
      e["files"] = files_;
      // A delivery that the panel pushed attachments to: those files, then
      // the extra ones.
      std::lock_guard lock(mutex_);
      // Files pushed for this delivery replace the configured list, and the extra files follow
      // them. mutex_ guards pushed_ because requests may be served concurrently.
      if (auto it = pushed_.find(body.value("deliveryId", std::string())); it != pushed_.end()) {
        e["files"] = it->second;
        for (const Json& f : extra_files_) e["files"].push_back(f);
      }
      e["strParams"] = Json::array();
    } else if (command == "StartDownload") {
      e["serverUrl"] = server_url_;
      e["singleMessageId"] = message_;
      e["strParams"] = Json::array();
    } else if (command == "StartAttachment") {
      e["uploadMaxEntry"] = 100;
      e["uploadMaxNumFiles"] = 1000;
      e["uploadNGFileList"] = "";
      e["uploadMaxKSize"] = 1048576;
      e["localWorkKSize"] = 1048576;
      e["maxPathLength"] = 230;
      e["strParams"] = Json::array();
    } else if (command == "PushAttachments") {
      e["strParams"] = Json::array();
    }
    return e;
  }

  static Json FailedEnvelope(const std::string& code, const std::string& text) {
    return {{"result", "failed"}, {"msgCode", code}, {"messageContents", text}};
  }

  // The body is dumped compactly; invalid UTF-8 is replaced rather than thrown on.
  static Reply JsonReply(int status, const Json& body) {
    Reply r;
    r.status = status;
    r.SetHeader("Content-Type", "application/json");
    r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return r;
  }

  // Problems with the request's form; empty when it is well formed.
  std::vector<std::string> CheckRequest(const httplib::Request& request, const CommandShape& shape,
                                        Json& body) {
    std::vector<std::string> problems;
    std::string type = request.get_header_value("Content-Type");
    // An exact match, so "application/json; charset=utf-8" counts as a problem.
    if (type != "application/json")
      problems.push_back("Content-Type is \"" + type + "\", not application/json");
    // Parsing without exceptions; a syntax error yields a discarded value.
    body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      problems.push_back("the body is not a JSON object");
      // Later checks read an empty object, so the returned body is never left discarded.
      body = Json::object();
      return problems;
    }
    // The value is compared as JSON, so a non-string "type" also fails.
    if (body.value("type", Json()) != "req") problems.push_back("\"type\" is not \"req\"");
    if (body.value("commandName", Json()) != shape.name)
      problems.push_back("\"commandName\" does not name the path");
    for (const char* t : shape.texts) {
      auto it = body.find(t);
      if (it == body.end() || !it->is_string() || it->get<std::string>().empty())
        problems.push_back(std::string("\"") + t + "\" is missing or empty");
    }
    if (shape.params) {
      CheckParams(body, "strParams", true, shape.paramsArrays, problems);
      CheckParams(body, "intParams", false, shape.paramsArrays, problems);
    }
    if (shape.files) CheckFiles(body, problems);
    auto allowed = AllowedMembers(shape);
    for (const auto& [key, value] : body.items())
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
        problems.push_back("unexpected member \"" + key + "\"");
    // A compact body with sorted members is what the client sends.
    if (problems.empty() &&
        request.body != body.dump(-1, ' ', false, Json::error_handler_t::replace))
      problems.push_back("the body is not compact JSON in key order");
    return problems;
  }

  // "ok", "bad", or "unchecked" with the reason in `why`.
  std::string CheckSignature(const httplib::Request& request, const Json& body, std::string& why) {
    // The signed text is the session cookie's value followed by the delivery id, or the receive id
    // when there is no delivery id.
    if (!check_signature_) return "unchecked";
    std::string id = body.value("deliveryId", body.value("receiveId", std::string()));
    std::string sent = body.value("appSignature", std::string());
    std::string cookie =
        CookieValue(request.get_header_value("Cookie"), session_cookie_).value_or("");
    std::optional<std::string> expected = ExpectedSignature(cookie + id, secret_);
    if (!expected) {
      why = SignatureCheckAvailable() ? "the source cannot be signed"
                                      : "no signature function in this build";
      // With no expected value, the request counts as bad when signing exists in this build, and
      // unchecked when it does not.
      return SignatureCheckAvailable() ? "bad" : "unchecked";
    }
    return sent == *expected ? "ok" : "bad";
  }

  std::optional<Reply> Serve(Exchange& exchange) {
    const auto& request = exchange.request;
    std::string command = exchange.match[1].str();
    // The route regex only matches names in the table, so shape is not null here.
    const CommandShape* shape = FindCommand(command);
    Json body;
    std::vector<std::string> problems = CheckRequest(request, *shape, body);
    std::string why;
    std::string signature = CheckSignature(request, body, why);
    size_t use;
    {
      std::lock_guard lock(mutex_);
      // Each command has its own counter, which counts rejected requests too; the note reports it
      // from 1.
      use = uses_[command]++;
    }
    exchange.note = {
        {"command", command}, {"use", use + 1}, {"problems", problems}, {"signature", signature}};
    if (!why.empty()) exchange.note["signatureNote"] = why;
    // With checkRequests off, problems are only noted and the request is served.
    if (check_requests_ && !problems.empty()) {
      std::string text;
      for (const auto& p : problems) text += (text.empty() ? "" : "; ") + p;
      return JsonReply(400, FailedEnvelope("BAD_REQUEST", text));
    }
    // A bad signature is refused whatever checkRequests says.
    if (signature == "bad")
      return JsonReply(403, FailedEnvelope("BAD_SIGNATURE", "application signature mismatch"));

    // The pushed files are recorded before the reply is built, so a later StartUpload for the same
    // delivery lists them.
    if (command == "PushAttachments" && body.contains("files")) {
      std::lock_guard lock(mutex_);
      pushed_[body.value("deliveryId", std::string())] = body["files"];
    }
    Step step;
    if (auto it = steps_.find(command); it != steps_.end())
      step = it->second[std::min(use, it->second.size() - 1)];
    Reply reply = step.reply;
    if (!reply.HasHeader("Content-Type")) reply.SetHeader("Content-Type", "application/json");
    // A raw body goes out untouched; only a missing Content-Type is added.
    if (step.rawBody) return reply;

    Json out;
    if (step.json) {
      out = *step.json;
    } else {
      Json element = DefaultElement(command, body);
      Patch(element, step.element);
      out = {{"result", "success"}, {"msgCode", ""}, {"messageContents", ""}};
      out["resultList"] = step.resultList ? *step.resultList : Json::array({element});
      Patch(out, step.envelope);
    }
    reply.body = out.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The body is measured with an empty "padding" member and filled by the difference. If padTo
    // is 200 and that body is 150 bytes, 50 'x' characters make it exactly 200.
    if (step.padTo > 0 && out.is_object() && reply.body.size() < static_cast<size_t>(step.padTo)) {
      out["padding"] = "";
      size_t base = out.dump().size();
      if (base < static_cast<size_t>(step.padTo))
        out["padding"] = std::string(step.padTo - base, 'x');
      reply.body = out.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return reply;
  }

  Environment env_;
  std::string prefix_;
  std::string secret_;
  std::string session_cookie_;
  bool check_requests_ = true;
  bool check_signature_ = false;
  std::string server_url_;
  Json files_;
  Json extra_files_;
  Json message_;
  // Written by PushAttachments and read by StartUpload; a later push for the same delivery
  // replaces the earlier one.
  std::map<std::string, Json> pushed_;  // the files last pushed, per delivery
  // Filled only in Configure and read in Serve without the lock.
  std::map<std::string, std::vector<Step>> steps_;
  // Guards pushed_ and uses_ across concurrent requests.
  std::mutex mutex_;
  // Indexes steps_ per command; see Serve.
  std::map<std::string, size_t> uses_;
};

std::unique_ptr<Role> MakeExchangeRole() { return std::make_unique<ExchangeRole>(); }

}  // namespace
}  // namespace peer

// Registers the factory under the role name "exchange".
TESSARO_PEER_ROLE("exchange", peer::MakeExchangeRole);
