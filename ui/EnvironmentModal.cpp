/*
 * Answers each modal question from the script instead of showing it. Each ask method takes the
 * next script answer of its kind, converts it, and records the question with its answer and
 * whether the script had one.
 */
#include "ui/EnvironmentModal.h"

#include "platform/text.h"

namespace ui {

namespace {

// Expects a JSON string, and nlohmann's get throws for any other type.
std::u16string Text(const nlohmann::json& j) { return platform::Utf8ToUtf16(j.get<std::string>()); }

}  // namespace

void EnvironmentModal::record(const ModalQuestion& q, nlohmann::ordered_json answer,
                              bool unscripted) {
  UiEvent e = q.toEvent();
  e.answer = std::move(answer);
  e.unscripted = unscripted;
  transcript_.write(e);
}

int EnvironmentModal::askBox(const ModalQuestion& q) {
  int answer = kIdOk;
  bool unscripted = false;
  // A box whose low four style bits are kBoxOk takes no script answer and answers OK. Otherwise
  // only "ok" gives OK, and any other or missing answer gives Cancel.
  if ((q.style & 0xF) != kBoxOk) {
    const auto a = script_.next("box");
    unscripted = !a.has_value();
    answer = a && *a == "ok" ? kIdOk : kIdCancel;
  }
  record(q, BoxAnswerJson(answer), unscripted);
  return answer;
}

std::optional<std::u16string> EnvironmentModal::askFolder(const ModalQuestion& q) {
  const auto a = script_.next("folder");
  std::optional<std::u16string> answer;
  // An answer that is present but not a string gives no folder, yet is not marked unscripted.
  if (a && a->is_string()) answer = Text(*a);
  record(q, FolderAnswerJson(answer), !a.has_value());
  return answer;
}

std::optional<FilesOrFolders> EnvironmentModal::askPick(const ModalQuestion& q) {
  const auto a = script_.next("pick");
  std::optional<FilesOrFolders> answer;
  if (a && a->is_object()) {
    FilesOrFolders picked;
    picked.folder = Text((*a)["folder"]);
    for (const auto& n : (*a)["names"]) picked.names.push_back(Text(n));
    answer = std::move(picked);
  }
  record(q, PickAnswerJson(answer), !a.has_value());
  return answer;
}

int EnvironmentModal::askDialog(const ModalQuestion& q) {
  const auto a = script_.next("dialog");
  // Only "accept" accepts, and anything else, or no answer, rejects.
  const int answer = a && *a == "accept" ? kIdOk : kIdCancel;
  record(q, DialogAnswerJson(answer), !a.has_value());
  // The dialog ends as if the user had chosen, so that its own handlers run.
  if (q.dialog) q.dialog->done(answer == kIdOk ? QDialog::Accepted : QDialog::Rejected);
  return answer;
}

std::optional<Credentials> EnvironmentModal::askCredentials(const ModalQuestion& q) {
  const auto a = script_.next("credentials");
  std::optional<Credentials> answer;
  if (a && a->is_object()) answer = Credentials{Text((*a)["user"]), Text((*a)["password"])};
  record(q, CredentialsAnswerJson(answer), !a.has_value());
  return answer;
}

}  // namespace ui
