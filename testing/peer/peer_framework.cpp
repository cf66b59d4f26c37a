/*
 * Provides shared support for the roles. It checks and reads scenario knobs, throwing
 * ScenarioError with a path that names the offending key, and it builds and describes replies. It
 * also expands {base} into the peer's own URL, keeps the registry of role factories, and holds a
 * process-wide stop flag. SignalStopping sets that flag under a mutex and wakes every
 * SleepUnlessStopping wait, so sleeps end early at shutdown; HoldUntilGate polls for a gate file
 * with 10 ms sleeps of that kind. The registry is a function-local static, so a registration from
 * any static initializer finds it already constructed.
 */
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "testing/peer/peer.h"

namespace peer {

namespace {

std::string TypeName(const Json& v) { return v.type_name(); }

std::vector<std::pair<std::string, RoleFactory>>& Registry() {
  static std::vector<std::pair<std::string, RoleFactory>> roles;
  return roles;
}

std::mutex stop_mutex;
std::condition_variable stop_cv;
// Set once and never cleared here; after the first SignalStopping, every later sleep returns false
// at once.
std::atomic<bool> stopping{false};

}  // namespace

void CheckKnobs(const Json& object, const std::vector<std::string>& allowed,
                const std::string& where) {
  // Knob names are matched exactly, and any key not in `allowed` is an error, so a misspelt knob
  // fails the scenario instead of being ignored.
  if (!object.is_object())
    throw ScenarioError(where + ": expected an object, found " + TypeName(object));
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      throw ScenarioError(where + ": unknown knob \"" + key + "\"");
  }
}

int64_t KnobInt(const Json& object, const char* key, int64_t fallback, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  // Only JSON integers pass, so 5.0 or "5" is rejected; an absent key yields the fallback, as in
  // KnobText and KnobBool.
  if (!it->is_number_integer()) throw ScenarioError(where + "." + key + ": expected an integer");
  return it->get<int64_t>();
}

std::string KnobText(const Json& object, const char* key, const std::string& fallback,
                     const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_string()) throw ScenarioError(where + "." + key + ": expected a string");
  return it->get<std::string>();
}

bool KnobBool(const Json& object, const char* key, bool fallback, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) throw ScenarioError(where + "." + key + ": expected true or false");
  return it->get<bool>();
}

void Reply::SetHeader(const std::string& name, const std::string& value) {
  // Names compare case-insensitively; only the first matching header is overwritten, and any later
  // ones with the same name stay.
  for (auto& [n, v] : headers) {
    if (EqualsNoCase(n, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

bool Reply::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

Json Reply::Faults() const {
  // Collects only the faults set away from their defaults; stallMs appears only together with
  // stallAfterBytes.
  Json f = Json::object();
  if (delayBeforeHeadersMs > 0) f["delayBeforeHeadersMs"] = delayBeforeHeadersMs;
  if (delayBeforeBodyMs > 0) f["delayBeforeBodyMs"] = delayBeforeBodyMs;
  if (closeAfterBytes) f["closeAfterBytes"] = *closeAfterBytes;
  if (stallAfterBytes) {
    f["stallAfterBytes"] = *stallAfterBytes;
    f["stallMs"] = stallMs;
  }
  if (trickleMs > 0) f["trickleMs"] = trickleMs;
  // An empty hold gate is reported as "stop".
  if (holdUntil) f["heldUntil"] = holdUntil->empty() ? std::string("stop") : *holdUntil;
  // Gives null rather than an empty object when no fault is set.
  return f.empty() ? Json() : f;
}

const std::vector<std::string>& ReplyKnobs() {
  static const std::vector<std::string> knobs = {"status",
                                                 "headers",
                                                 "body",
                                                 "bodyBytes",
                                                 "delayBeforeHeadersMs",
                                                 "delayBeforeBodyMs",
                                                 "closeAfterBytes",
                                                 "stallAfterBytes",
                                                 "stallMs",
                                                 "trickleMs"};
  return knobs;
}

void ReadReplyKnobs(const Json& object, Reply& reply, const std::string& where) {
  // The reply's current status is the fallback, so a preset status holds unless the scenario
  // overrides it; values from 100 to 999 are accepted.
  int64_t status = KnobInt(object, "status", reply.status, where);
  if (status < 100 || status > 999) throw ScenarioError(where + ".status: out of range");
  reply.status = static_cast<int>(status);
  if (auto it = object.find("headers"); it != object.end()) {
    if (!it->is_object()) throw ScenarioError(where + ".headers: expected an object");
    for (const auto& [name, value] : it->items()) {
      if (value.is_string()) {
        // Headers are appended, not replaced, so a header already on the reply and also given here
        // appears twice; a list gives one header line per string.
        reply.headers.emplace_back(name, value.get<std::string>());
      } else if (value.is_array()) {
        for (const auto& v : value) {
          if (!v.is_string())
            throw ScenarioError(where + ".headers." + name + ": expected strings");
          reply.headers.emplace_back(name, v.get<std::string>());
        }
      } else {
        throw ScenarioError(where + ".headers." + name +
                            ": expected a string or a list of strings");
      }
    }
  }
  reply.body = KnobText(object, "body", reply.body, where);
  // bodyBytes is read only when present, so otherwise the reply's preset generatedBytes is kept.
  if (object.contains("bodyBytes")) {
    int64_t n = KnobInt(object, "bodyBytes", 0, where);
    if (n < 0) throw ScenarioError(where + ".bodyBytes: negative");
    reply.generatedBytes = static_cast<uint64_t>(n);
  }
  auto non_negative = [&](const char* key, int64_t fallback) {
    int64_t v = KnobInt(object, key, fallback, where);
    if (v < 0) throw ScenarioError(where + "." + key + ": negative");
    return v;
  };
  reply.delayBeforeHeadersMs =
      static_cast<int>(non_negative("delayBeforeHeadersMs", reply.delayBeforeHeadersMs));
  reply.delayBeforeBodyMs =
      static_cast<int>(non_negative("delayBeforeBodyMs", reply.delayBeforeBodyMs));
  // closeAfterBytes and stallAfterBytes are set only when their keys are present; absent keys
  // leave the reply's values as they were.
  if (object.contains("closeAfterBytes"))
    reply.closeAfterBytes = non_negative("closeAfterBytes", 0);
  if (object.contains("stallAfterBytes"))
    reply.stallAfterBytes = non_negative("stallAfterBytes", 0);
  reply.stallMs = static_cast<int>(non_negative("stallMs", reply.stallMs));
  reply.trickleMs = static_cast<int>(non_negative("trickleMs", reply.trickleMs));
}

std::string Environment::BaseUrl() const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

std::string Environment::Expand(const std::string& text) const {
  static const std::string token = "{base}";
  std::string out = text;
  for (size_t at = out.find(token); at != std::string::npos; at = out.find(token, at)) {
    std::string base = BaseUrl();
    out.replace(at, token.size(), base);
    at += base.size();
  }
  return out;
}

bool RegisterRole(const char* name, RoleFactory factory) {
  Registry().emplace_back(name, factory);
  return true;
}

// Returns a copy, so the caller's list stays the same if more roles register later.
std::vector<std::pair<std::string, RoleFactory>> RegisteredRoles() { return Registry(); }

bool SleepUnlessStopping(int ms) {
  std::unique_lock lock(stop_mutex);
  // wait_for with a predicate returns true once stopping is seen, so the result is true only when
  // the full time passed; with ms of 0 the flag is still checked once.
  return !stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return stopping.load(); });
}

void SignalStopping() {
  {
    std::lock_guard lock(stop_mutex);
    stopping = true;
  }
  // Setting the flag under the mutex means a waiter between its predicate check and its sleep
  // cannot miss the notification.
  stop_cv.notify_all();
}

bool Stopping() { return stopping.load(); }

bool GateOpen(const std::string& gate) {
  std::error_code ec;
  // An empty gate name is never open; the error_code overload makes a filesystem error count as
  // closed instead of throwing.
  return !gate.empty() && std::filesystem::exists(gate, ec);
}

bool HoldUntilGate(const std::string& gate) {
  for (;;) {
    if (GateOpen(gate)) return true;
    // False when stopping began before the gate file appeared.
    if (!SleepUnlessStopping(10)) return false;
  }
}

}  // namespace peer
