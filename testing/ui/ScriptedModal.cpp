/*
 * Implements the scripted Modal. The builder calls append answers under the mutex. Each ask method
 * takes the front answer through take(), records the question with its answer as a transcript
 * event, and returns the answer's value. take() runs an answer's nested loop and gate outside the
 * lock, so test steps and cancel listeners can run while a question is open. A cancel or UI
 * shutdown in that time turns the answer into Cancel, with no folder, pick or credentials.
 */
#include "testing/ui/ScriptedModal.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include "platform/text.h"
#include "ui/CallOnUi.h"

namespace ui {

ScriptedModal::ScriptedModal() = default;
ScriptedModal::~ScriptedModal() = default;

ScriptedModal& ScriptedModal::push(Answer a) {
  std::lock_guard<std::mutex> lock(m_);
  answers_.push_back(std::move(a));
  return *this;
}

ScriptedModal& ScriptedModal::box(int answer) {
  return push(Answer{ModalKind::kBox, answer, {}, {}, {}, 0, {}, {}});
}

// Folder, pick and credentials answers carry kIdCancel as their code; their ask methods read only
// their own field.
ScriptedModal& ScriptedModal::folder(std::optional<std::u16string> path) {
  return push(Answer{ModalKind::kFolder, kIdCancel, std::move(path), {}, {}, 0, {}, {}});
}

ScriptedModal& ScriptedModal::pick(std::optional<FilesOrFolders> picked) {
  return push(Answer{ModalKind::kPick, kIdCancel, {}, std::move(picked), {}, 0, {}, {}});
}

ScriptedModal& ScriptedModal::dialog(int answer) {
  return push(Answer{ModalKind::kDialog, answer, {}, {}, {}, 0, {}, {}});
}

ScriptedModal& ScriptedModal::credentials(std::optional<Credentials> credentials) {
  return push(
      Answer{ModalKind::kCredentials, kIdCancel, {}, {}, std::move(credentials), 0, {}, {}});
}

// after, during and until change the answer queued last; with an empty queue they do nothing.
ScriptedModal& ScriptedModal::after(int loopMs) {
  std::lock_guard<std::mutex> lock(m_);
  if (!answers_.empty()) answers_.back().loopMs = loopMs;
  return *this;
}

ScriptedModal& ScriptedModal::during(std::function<void(const ModalQuestion&)> step) {
  std::lock_guard<std::mutex> lock(m_);
  if (!answers_.empty()) answers_.back().step = std::move(step);
  return *this;
}

ScriptedModal& ScriptedModal::until(std::function<bool()> gate) {
  std::lock_guard<std::mutex> lock(m_);
  if (!answers_.empty()) answers_.back().gate = std::move(gate);
  return *this;
}

std::vector<ScriptedModal::Record> ScriptedModal::records() const {
  std::lock_guard<std::mutex> lock(m_);
  return records_;
}

size_t ScriptedModal::answersLeft() const {
  std::lock_guard<std::mutex> lock(m_);
  return answers_.size();
}

std::optional<ScriptedModal::Answer> ScriptedModal::take(const ModalQuestion& q) {
  std::optional<Answer> a;
  {
    std::lock_guard<std::mutex> lock(m_);
    // Only the front answer is taken, and only when its kind matches; on a mismatch it stays
    // queued for the next question.
    if (!answers_.empty() && answers_.front().kind == q.kind) {
      a = std::move(answers_.front());
      answers_.erase(answers_.begin());
    }
  }
  // An unscripted question fails the test without throwing, so the code under test goes on with
  // Cancel.
  if (!a) {
    ADD_FAILURE() << "unscripted " << ModalKindName(q.kind) << " question: caption \""
                  << platform::Utf16ToUtf8(q.caption) << "\", text \""
                  << platform::Utf16ToUtf8(q.text) << "\"";
    return std::nullopt;
  }
  bool cancelled = false;
  if (a->loopMs > 0 || a->gate) {
    QEventLoop loop;
    const int listener = detail::AddCancelListener([&](uint32_t id) {
      // An id of 0 ends the wait for any question; any other id ends it only for a question asked
      // by the worker with that thread id.
      if (id == 0 || (q.fromWorker && id == q.workerThreadId)) {
        cancelled = true;
        loop.quit();
      }
    });
    if (a->loopMs > 0) {
      // The timer is tied to the loop, so it is dropped with the loop if a cancel ends the wait
      // first.
      QTimer::singleShot(a->loopMs, &loop, &QEventLoop::quit);
      loop.exec();
    }
    // The gate is asked before each wait, so a gate already true costs nothing. WaitForMoreEvents
    // blocks until an event arrives, so only an event can open the gate.
    while (a->gate && !cancelled && !UiShuttingDown() && !a->gate()) {
      loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    detail::RemoveCancelListener(listener);
  }
  // The step runs even after a cancel, before the answer is replaced by Cancel.
  if (a->step) a->step(q);
  if (cancelled || UiShuttingDown()) {
    a->code = kIdCancel;
    a->folder.reset();
    a->picked.reset();
    a->credentials.reset();
  }
  return a;
}

void ScriptedModal::record(const ModalQuestion& q, nlohmann::ordered_json answer, bool unscripted) {
  Record r{q, q.toEvent()};
  // The dialog pointer is cleared because records outlive the question and its dialog.
  r.question.dialog = nullptr;
  r.event.answer = std::move(answer);
  r.event.unscripted = unscripted;
  std::lock_guard<std::mutex> lock(m_);
  records_.push_back(std::move(r));
}

int ScriptedModal::askBox(const ModalQuestion& q) {
  const auto a = take(q);
  const int answer = a ? a->code : kIdCancel;
  record(q, BoxAnswerJson(answer), !a);
  return answer;
}

std::optional<std::u16string> ScriptedModal::askFolder(const ModalQuestion& q) {
  const auto a = take(q);
  const auto answer = a ? a->folder : std::nullopt;
  record(q, FolderAnswerJson(answer), !a);
  return answer;
}

std::optional<FilesOrFolders> ScriptedModal::askPick(const ModalQuestion& q) {
  const auto a = take(q);
  const auto answer = a ? a->picked : std::nullopt;
  record(q, PickAnswerJson(answer), !a);
  return answer;
}

int ScriptedModal::askDialog(const ModalQuestion& q) {
  const auto a = take(q);
  const int answer = a ? a->code : kIdCancel;
  record(q, DialogAnswerJson(answer), !a);
  // Only kIdOk accepts the dialog; every other code, including an unscripted Cancel, rejects it.
  if (q.dialog) q.dialog->done(answer == kIdOk ? QDialog::Accepted : QDialog::Rejected);
  return answer;
}

std::optional<Credentials> ScriptedModal::askCredentials(const ModalQuestion& q) {
  const auto a = take(q);
  const auto answer = a ? a->credentials : std::nullopt;
  record(q, CredentialsAnswerJson(answer), !a);
  return answer;
}

}  // namespace ui
