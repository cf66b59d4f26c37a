// The generic scripted role: the scenario's "script" list gives, per method
// and path, the reply to send. It is always active and is asked before every
// other role, so a script entry can also override a role's own reply.

#include <mutex>

#include "testing/peer/peer.h"

namespace peer {
namespace {

struct Entry {
  std::string method;  // "*" matches any
  std::string path;    // exact path, or empty when pathPattern is used
  std::optional<std::regex> pathPattern;
  std::optional<int64_t> times;  // serve only the first N matching requests
  int64_t used = 0;
  Reply reply;
  size_t index = 0;
};

class ScriptRole : public Role {
 public:
  std::vector<std::string> Knobs() const override { return {}; }

  void Configure(const Json& section, const Environment& env) override {
    if (section.is_null()) return;
    if (!section.is_array()) throw ScenarioError("script: expected a list of entries");
    std::vector<std::string> knobs = ReplyKnobs();
    knobs.insert(knobs.end(), {"method", "path", "pathPattern", "times"});
    for (size_t i = 0; i < section.size(); ++i) {
      const Json& item = section[i];
      std::string where = "script[" + std::to_string(i) + "]";
      CheckKnobs(item, knobs, where);
      Entry entry;
      entry.index = i;
      entry.method = KnobText(item, "method", "*", where);
      entry.path = KnobText(item, "path", "", where);
      std::string pattern = KnobText(item, "pathPattern", "", where);
      if (entry.path.empty() == pattern.empty())
        throw ScenarioError(where + ": give exactly one of \"path\" and \"pathPattern\"");
      if (!pattern.empty()) {
        try {
          entry.pathPattern = std::regex(pattern);
        } catch (const std::regex_error& e) {
          throw ScenarioError(where + ".pathPattern: " + e.what());
        }
      }
      if (item.contains("times")) {
        entry.times = KnobInt(item, "times", 0, where);
        if (*entry.times < 1) throw ScenarioError(where + ".times: must be at least 1");
      }
      ReadReplyKnobs(item, entry.reply, where);
      entry.reply.body = env.Expand(entry.reply.body);
      for (auto& header : entry.reply.headers) header.second = env.Expand(header.second);
      entries_.push_back(std::move(entry));
    }
  }

  std::vector<Route> Routes() override {
    return {Route{"*", std::regex(".*"), [this](Exchange& exchange) { return Serve(exchange); }}};
  }

 private:
  std::optional<Reply> Serve(Exchange& exchange) {
    const auto& request = exchange.request;
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      if (entry.method != "*" && entry.method != request.method &&
          !(request.method == "HEAD" && entry.method == "GET"))
        continue;
      bool matches = entry.pathPattern ? std::regex_match(request.path, *entry.pathPattern)
                                       : entry.path == request.path;
      if (!matches) continue;
      if (entry.times && entry.used >= *entry.times) continue;
      ++entry.used;
      exchange.note = {{"entry", entry.index}, {"use", entry.used}};
      return entry.reply;
    }
    return std::nullopt;
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

std::unique_ptr<Role> MakeScriptRole() { return std::make_unique<ScriptRole>(); }

}  // namespace
}  // namespace peer

TESSARO_PEER_ROLE("script", peer::MakeScriptRole);
