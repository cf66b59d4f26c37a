/*
 * Reads the test peer's request log, one JSON object per line, and checks that one transfer went
 * through the servers as required. CheckTransfer makes two passes over the parsed entries. The
 * first pass covers the exchange server's start and end commands for the checked id. The second
 * covers the transfer server's line-protocol methods and the acceleration server's requests. Every
 * failed rule adds a text to the outcome instead of stopping, so one run reports all problems.
 * Small helpers read missing or mistyped members as empty values rather than failing.
 */
#include "testing/demo/demo_log_check.h"

#include <algorithm>
#include <fstream>

namespace demo {

using nlohmann::json;

std::vector<json> ReadLog(const std::filesystem::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Parsing runs without exceptions. A malformed line becomes a discarded value, which is not an
    // object, and is dropped. If the file cannot be opened, getline fails at once and the result
    // is empty.
    json entry = json::parse(line, nullptr, false);
    if (entry.is_object()) out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// Treats a missing key, a non-string value and a non-object as the empty string, so an absent
// member and an empty one read the same.
std::string Text(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json Note(const json& entry) {
  auto it = entry.find("note");
  return it != entry.end() && it->is_object() ? *it : json::object();
}

// The body member is itself a JSON text. If it is absent or unparsable, the result is a discarded
// value, and every Text lookup on it yields empty.
json Body(const json& entry) { return json::parse(Text(entry, "body"), nullptr, false); }

// A missing status reads as 0, so it counts as not OK.
bool Ok(const json& entry) { return entry.value("status", 0) == 200; }

// Whether the request carried the session cookie and no other: a client may
// send it more than once (the cookie store keeps it per path, and the
// transfer server's path covers the exchange server's).
bool SessionOnly(const json& entry, const std::string& session) {
  // Example: "sid=a; sid=a" gives two matching parts and passes. "sid=a; x=1" fails at the second
  // part. An empty header counts 0 parts and fails. Only leading spaces are trimmed, and empty
  // parts from ";;" are skipped.
  const std::string header = Text(entry, "cookie");
  size_t count = 0;
  for (size_t pos = 0; pos < header.size();) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    pos = end + 1;
    part.erase(0, part.find_first_not_of(' '));
    if (part.empty()) continue;
    if (part != session) return false;
    ++count;
  }
  return count > 0;
}

}  // namespace

CheckOutcome CheckTransfer(const std::vector<json>& log, const TransferCheck& check) {
  CheckOutcome out;
  auto problem = [&](std::string text) { out.problems.push_back(std::move(text)); };

  size_t starts = 0;
  size_t ends = 0;
  for (const json& e : log) {
    if (Text(e, "role") != "exchange") continue;
    const std::string command = Text(Note(e), "command");
    const json body = Body(e);
    // Entries for other ids are skipped, so other transfers in the same log do not disturb the
    // counts.
    if (Text(body, check.idMember.c_str()) != check.id) continue;
    if (command == check.startCommand) {
      ++starts;
      if (!SessionOnly(e, check.session)) problem(command + " without the session's cookie");
      if (Text(Note(e), "signature") != "ok") problem(command + " without a valid signature");
      if (!Ok(e)) problem(command + " answered " + std::to_string(e.value("status", 0)));
    } else if (command == check.endCommand) {
      ++ends;
      if (!SessionOnly(e, check.session)) problem(command + " without the session's cookie");
      if (Text(Note(e), "signature") != "ok") problem(command + " without a valid signature");
      if (!Ok(e)) problem(command + " answered " + std::to_string(e.value("status", 0)));
      if (!check.messageId.empty() && Text(body, "messageId") != check.messageId) {
        problem(command + " for message \"" + Text(body, "messageId") + "\", not \"" +
                check.messageId + "\"");
      }
    }
  }
  if (starts == 0) problem("no " + check.startCommand + " for " + check.id);
  // Start commands may come more than once, but exactly one end command is allowed.
  if (ends != 1) {
    problem(std::to_string(ends) + " " + check.endCommand + " requests for " + check.id +
            " (one expected)");
  }

  std::vector<size_t> seen(check.methods.size(), 0);
  size_t opened = 0;
  for (const json& e : log) {
    // Acceleration entries are counted whatever their id or session.
    if (Text(e, "role") == "acceleration") {
      // A handle is opened only with a live session of the transfer server.
      ++out.accelerationRequests;
      const json note = Note(e);
      if (note.contains("error")) problem("the acceleration server refused: " + note.dump());
      if (Text(note, "command") == "OPEN") ++opened;
      continue;
    }
    if (Text(e, "role") != "transfer") continue;
    const json note = Note(e);
    const std::string method = Text(note, "method");
    if (std::find(check.forbidden.begin(), check.forbidden.end(), method) !=
        check.forbidden.end()) {
      problem(method + " went over the line protocol");
      continue;
    }
    auto it = std::find(check.methods.begin(), check.methods.end(), method);
    if (it == check.methods.end()) continue;
    ++out.transferRequests;
    ++seen[it - check.methods.begin()];
    const int64_t ms = e.value("ms", int64_t{-1});
    // firstMs keeps the first occurrence of the first method, while lastMs is overwritten by each
    // occurrence of the last method. A missing ms stays at -1.
    if (it == check.methods.begin() && out.firstMs < 0) out.firstMs = ms;
    if (it + 1 == check.methods.end()) out.lastMs = ms;
    if (!SessionOnly(e, check.session)) problem(method + " without the session's cookie");
    if (!Ok(e)) problem(method + " answered " + std::to_string(e.value("status", 0)));
    // The CRC is judged only when the entry reports crcOk at all.
    if (note.contains("crcOk") && !note.value("crcOk", false)) problem(method + " with a bad CRC");
    if (method == "NotifyReceivingResult" && Text(note, "receivingResult") != "0") {
      problem(method + " reported result " + Text(note, "receivingResult"));
    }
  }
  if (check.accelerated && opened == 0) problem("no handle opened at the acceleration server");
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == 0) problem("no " + check.methods[i] + " request at the transfer server");
  }
  return out;
}

}  // namespace demo
