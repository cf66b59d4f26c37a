#pragma once
// The environment mode of the two programs, for whole-program tests and the
// demo: when TESSARO_UI_SCRIPT or TESSARO_UI_TRANSCRIPT is set, no modal
// box or dialog is shown; questions are answered from the script and every
// modal, balloon, tip, tray removal, shell open and raise is written to the
// transcript.
//
// TESSARO_UI_SCRIPT holds a JSON array (or names a file holding one) of
// one-member objects, each an answer for one kind of question, consumed per
// kind in order:
//   {"box": "ok" | "cancel"}          boxes with only OK need none
//   {"folder": "/path" | null}
//   {"pick": {"folder": "/path", "names": ["a", "b"]} | null}
//   {"dialog": "accept" | "reject"}
//   {"credentials": {"user": "u", "password": "p"} | null}
// A question without an answer left answers Cancel and is marked
// "unscripted" in the transcript. A malformed script is refused whole (an
// ERROR line and a message on standard error) and every question is then
// unscripted.
//
// TESSARO_UI_TRANSCRIPT names a JSON-lines file, appended to, created 0600
// and never opened through a link. A line holds "kind" (box, folder, pick,
// dialog, credentials, balloon, tip, trayRemove, open, raise), "caption",
// "text", "style" (boxes: the style; folder: the browse flags), "answer"
// (as the script spells it), "thread" ("ui" or "worker"), "unscripted", the
// kind's own members ("root" and "selection" of a folder question, a
// dialog's "description" of its rows and buttons) and "pid". Passwords are
// masked.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ui {

// One side effect as the transcript and the test doubles record it.
struct UiEvent {
  std::string kind;
  std::u16string caption;
  std::u16string text;
  std::optional<uint32_t> style;
  std::optional<nlohmann::ordered_json> answer;
  bool worker = false;
  bool unscripted = false;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();

  nlohmann::ordered_json toJson() const;
};

class Transcript {
 public:
  // Opens the file for appending (created 0600). Refuses a link, anything but
  // a regular file, and a file of another user; false with the last-error
  // value set.
  bool open(const std::string& path);
  bool isOpen() const;
  // Writes one line; nothing when not open.
  void write(const UiEvent& event);
  ~Transcript();

  // The process's transcript, opened from TESSARO_UI_TRANSCRIPT at first use.
  static Transcript& Process();

 private:
  mutable std::mutex m_;
  int fd_ = -1;
};

class UiScript {
 public:
  // Takes a script (see above); false with a reason when it is malformed,
  // leaving the script empty.
  bool parse(std::string_view json, std::string* error = nullptr);
  // The next answer for a kind, or nothing when none is left.
  std::optional<nlohmann::json> next(std::string_view kind);

  // The process's script, read from TESSARO_UI_SCRIPT at first use.
  static UiScript& Process();

 private:
  std::mutex m_;
  nlohmann::json answers_ = nlohmann::json::array();
  std::vector<bool> used_;
};

// True when either variable is set (not empty).
bool EnvironmentMode();

// Writes the event to the process's transcript when there is one.
void Transcribe(const UiEvent& event);

// Texts cut to at most `units` UTF-16 units, never inside a surrogate pair.
std::u16string CutUnits(std::u16string_view text, size_t units);

}  // namespace ui
