/*
 * Implements the environment mode's two process-wide singletons: the Transcript, a JSON-lines file
 * appended to under a mutex, and the UiScript, a checked array of one-member answers handed out
 * per kind in order. Both are created from the environment variables on the first Process() call,
 * allocated on the heap and never destroyed. Setup failures go to the log and to standard error,
 * and the process carries on without them. Transcribe turns a UiEvent into a line through toJson
 * and Transcript::write, and CutUnits shortens texts for the tray.
 */
#include "ui/UiEnvironment.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/text.h"

namespace ui {

namespace {

// An unset and an empty variable both give an empty string, so EnvironmentMode treats them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void ReportError(std::u16string_view method, int line, const std::u16string& text) {
  platform::LogLine(platform::kLogError, u"UiEnvironment", method, text, line);
  // The message goes to standard error as well as to the log.
  std::fprintf(stderr, "%s\n", platform::Utf16ToUtf8(text).c_str());
}

// Unknown kinds are refused; box and dialog need one of two exact strings. A pick needs a string
// "folder" and an array of strings "names", so {"folder": "/x"} alone is refused; other members
// are not checked.
bool ValidAnswer(const std::string& kind, const nlohmann::json& a) {
  if (kind == "box") return a == "ok" || a == "cancel";
  if (kind == "dialog") return a == "accept" || a == "reject";
  // A folder answer is not checked for being absolute or existing.
  if (kind == "folder") return a.is_null() || a.is_string();
  if (kind == "pick") {
    if (a.is_null()) return true;
    if (!a.is_object() || !a.contains("folder") || !a["folder"].is_string()) return false;
    if (!a.contains("names") || !a["names"].is_array()) return false;
    for (const auto& n : a["names"]) {
      if (!n.is_string()) return false;
    }
    return true;
  }
  if (kind == "credentials") {
    if (a.is_null()) return true;
    return a.is_object() && a.contains("user") && a["user"].is_string() && a.contains("password") &&
           a["password"].is_string();
  }
  return false;
}

}  // namespace

nlohmann::ordered_json UiEvent::toJson() const {
  nlohmann::ordered_json j;
  j["kind"] = kind;
  j["caption"] = platform::Utf16ToUtf8(caption);
  j["text"] = platform::Utf16ToUtf8(text);
  if (style) j["style"] = *style;
  if (answer) j["answer"] = *answer;
  j["thread"] = worker ? "worker" : "ui";
  j["unscripted"] = unscripted;
  // Extra members come after the fixed ones; an extra key such as "kind" replaces the fixed value,
  // which keeps its earlier position in the ordered object.
  for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
  // Set last, so the process id wins over any "pid" in extra.
  j["pid"] = static_cast<int64_t>(::getpid());
  return j;
}

bool Transcript::open(const std::string& path) {
  // O_NOFOLLOW refuses a link as the last path component, O_APPEND puts every write at the end,
  // and 0600 applies only when the file is created.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return platform::FailFromErrno(errno);
  struct stat st {};
  // The checks use the descriptor actually opened, so the file cannot change between the check and
  // its use; an existing file with other permission bits is set to 0600, and a failing fchmod
  // refuses it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return platform::Fail(platform::ERROR_ACCESS_DENIED);
  }
  // A second open replaces and closes the earlier descriptor.
  std::lock_guard<std::mutex> lock(m_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return true;
}

bool Transcript::isOpen() const {
  std::lock_guard<std::mutex> lock(m_);
  return fd_ >= 0;
}

void Transcript::write(const UiEvent& event) {
  const std::string line =
      event.toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> lock(m_);
  if (fd_ < 0) return;
  // One write per line, so that lines of several processes never mix.
  size_t done = 0;
  // Partial writes are continued and EINTR is retried; any other error, or a zero write, drops the
  // rest of the line silently.
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

Transcript::~Transcript() {
  if (fd_ >= 0) ::close(fd_);
}

Transcript& Transcript::Process() {
  // The lambda runs once, even with concurrent first calls; a refused file leaves the transcript
  // closed, and every later write is then ignored.
  static Transcript* t = [] {
    auto* tr = new Transcript;
    const std::string path = Env("TESSARO_UI_TRANSCRIPT");
    if (!path.empty() && !tr->open(path)) {
      ReportError(u"Transcript", __LINE__,
                  u"The UI transcript " + platform::Utf8ToUtf16(path) +
                      u" cannot be opened (a link, not a regular file, or not ours): error " +
                      platform::Widen(std::to_string(platform::GetLastError())));
    }
    return tr;
  }();
  return *t;
}

bool UiScript::parse(std::string_view text, std::string* error) {
  std::lock_guard<std::mutex> lock(m_);
  // Reset before parsing, so a refused script leaves no answers behind.
  answers_ = nlohmann::json::array();
  used_.clear();
  // Parsing without exceptions: invalid JSON yields a discarded value, which is tested next.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (j.is_discarded() || !j.is_array()) return fail("the script is not a JSON array");
  for (size_t i = 0; i < j.size(); ++i) {
    const auto& item = j[i];
    // Exactly one member per item; {"box": "ok", "x": 1}, for example, is refused.
    if (!item.is_object() || item.size() != 1) {
      return fail("item " + std::to_string(i) + " is not an object with one member");
    }
    const std::string kind = item.begin().key();
    if (!ValidAnswer(kind, item.begin().value())) {
      return fail("item " + std::to_string(i) + " is no answer for \"" + kind + "\"");
    }
  }
  // Stored only after every item has passed, so one bad item refuses the whole script.
  answers_ = std::move(j);
  used_.assign(answers_.size(), false);
  return true;
}

std::optional<nlohmann::json> UiScript::next(std::string_view kind) {
  std::lock_guard<std::mutex> lock(m_);
  // Each kind keeps its own order: with [{"box":"ok"},{"folder":null},{"box":"cancel"}],
  // next("box") gives "ok" then "cancel". next("folder") gives a JSON null, an answer, unlike the
  // empty optional returned once none is left.
  for (size_t i = 0; i < answers_.size(); ++i) {
    if (!used_[i] && answers_[i].begin().key() == kind) {
      used_[i] = true;
      return answers_[i].begin().value();
    }
  }
  return std::nullopt;
}

UiScript& UiScript::Process() {
  static UiScript* s = [] {
    auto* script = new UiScript;
    std::string text = Env("TESSARO_UI_SCRIPT");
    // The first non-whitespace character decides: '[' means an inline array, anything else is a
    // file name, used as is with any surrounding whitespace.
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text[first] != '[') {
      // Not a JSON array: the name of a file that holds it.
      const std::string path = text;
      std::string content;
      if (!platform::ReadWholeFile(path, content)) {
        ReportError(u"UiScript", __LINE__,
                    u"The UI script " + platform::Utf8ToUtf16(path) + u" cannot be read");
        // An unreadable file leaves the script empty, so every question is unscripted.
        return script;
      }
      text = content;
    }
    std::string why;
    // An empty value means no script; whitespace-only text reaches parse and is refused as not
    // being a JSON array.
    if (!text.empty() && !script->parse(text, &why)) {
      ReportError(u"UiScript", __LINE__,
                  u"The UI script is refused: " + platform::Utf8ToUtf16(why));
    }
    return script;
  }();
  return *s;
}

bool EnvironmentMode() {
  // Reads the environment at each call rather than caching it.
  return !Env("TESSARO_UI_SCRIPT").empty() || !Env("TESSARO_UI_TRANSCRIPT").empty();
}

void Transcribe(const UiEvent& event) { Transcript::Process().write(event); }

std::u16string CutUnits(std::u16string_view text, size_t units) {
  if (text.size() <= units) return std::u16string(text);
  size_t n = units;
  // A high surrogate at the cut point is dropped with the rest of its pair; for example, cutting
  // "ab" followed by a surrogate pair and "c" to 3 units gives "ab".
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return std::u16string(text.substr(0, n));
}

}  // namespace ui
