#pragma once
// The scripted mode of Modal, for in-process tests: it records every
// question (kind, caption, text, style, thread, the picker's root and
// selection, a dialog's description) and answers from a queue, in order.
// An answer may first run a nested event loop for some milliseconds, or
// until a gate of the test opens, so that timers fire inside the modal as
// they do inside a real one, and may run a step of the test while the
// question is open. A question with no answer queued, or of another kind
// than the next answer, fails the test and answers Cancel. Cancelling the
// asking worker's calls, or BeginUiShutdown, ends a nested loop at once;
// the answer is then Cancel.
//
//   ui::ScriptedModal modal;
//   ui::ScopedModal scope(modal);
//   modal.box(ui::kIdOk).folder(u"/tmp/x").dialog(ui::kIdCancel);
//   ... run the code ...
//   EXPECT_EQ(modal.records()[0].question.caption, u"Quit Wendmoor");

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "ui/Modal.h"

namespace ui {

class ScriptedModal : public Modal {
 public:
  struct Record {
    ModalQuestion question;  // the dialog pointer is cleared once answered
    UiEvent event;           // the question with its answer, as a transcript line
  };

  ScriptedModal();
  ~ScriptedModal() override;

  using Modal::box;

  // Queue answers; each returns *this for chaining.
  ScriptedModal& box(int answer);
  ScriptedModal& folder(std::optional<std::u16string> path);
  ScriptedModal& pick(std::optional<FilesOrFolders> picked);
  ScriptedModal& dialog(int answer);
  ScriptedModal& credentials(std::optional<Credentials> credentials);
  // For the answer queued last: run a nested event loop this long before
  // answering, and/or run `step` (on the UI thread, with the question
  // open) before answering.
  ScriptedModal& after(int loopMs);
  ScriptedModal& during(std::function<void(const ModalQuestion&)> step);
  // For the answer queued last: run a nested event loop until `gate`
  // answers true, before the step and the answer. The gate is asked at
  // once and again after each event the loop handles, so it should turn on
  // what an event does (a timer of the code under test, a call onto the UI
  // thread), not on the clock.
  ScriptedModal& until(std::function<bool()> gate);

  std::vector<Record> records() const;
  size_t answersLeft() const;

 protected:
  int askBox(const ModalQuestion& q) override;
  std::optional<std::u16string> askFolder(const ModalQuestion& q) override;
  std::optional<FilesOrFolders> askPick(const ModalQuestion& q) override;
  int askDialog(const ModalQuestion& q) override;
  std::optional<Credentials> askCredentials(const ModalQuestion& q) override;

 private:
  struct Answer {
    ModalKind kind;
    int code = kIdCancel;
    std::optional<std::u16string> folder;
    std::optional<FilesOrFolders> picked;
    std::optional<Credentials> credentials;
    int loopMs = 0;
    std::function<void(const ModalQuestion&)> step;
    std::function<bool()> gate;
  };
  // Takes the next answer for the question and plays its loop and step;
  // nothing when the test is failed or the question was cancelled.
  std::optional<Answer> take(const ModalQuestion& q);
  void record(const ModalQuestion& q, nlohmann::ordered_json answer, bool unscripted);
  ScriptedModal& push(Answer a);

  mutable std::mutex m_;
  std::vector<Answer> answers_;
  std::vector<Record> records_;
};

}  // namespace ui
