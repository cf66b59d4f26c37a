#pragma once
// The modal seam: every message box, folder or file picker, dialog run
// modally and proxy sign-in of the programs goes through the process's
// Modal, so that a test or a script can answer it.
//
// How a program uses it: Modal::Current().box(text, caption, style) and the
// other questions, from any thread (a worker's question is carried to the UI
// thread through CallOnUi and answers Cancel when cancelled). The first use
// installs the mode the environment asks for: QtModal (real dialogs), or
// EnvironmentModal when TESSARO_UI_SCRIPT or TESSARO_UI_TRANSCRIPT is set.
// After BeginUiShutdown every question answers Cancel at once.
//
// How a test uses it: installs a ScriptedModal (testing/ui) with a
// ScopedModal, queues the answers, runs the code, and reads what was asked.

#include <QDialog>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/ServiceSlot.h"
#include "ui/UiEnvironment.h"

class QWidget;

namespace ui {

// Answers of boxes and dialogs: OK is 1 and Cancel 2, the numbers callers
// compare and the transcript records.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

// Box styles: the button set in the low four bits (0 OK only; any other
// value OK and Cancel), an icon, and "top-most".
inline constexpr uint32_t kBoxOk = 0x0;
inline constexpr uint32_t kBoxOkCancel = 0x1;
inline constexpr uint32_t kBoxIconStop = 0x10;
inline constexpr uint32_t kBoxIconQuestion = 0x20;
inline constexpr uint32_t kBoxIconExclamation = 0x30;
inline constexpr uint32_t kBoxIconInformation = 0x40;
inline constexpr uint32_t kBoxTopmost = 0x40000;

// Browse flag of the folder picker that shows files as well as folders.
inline constexpr uint32_t kBrowseIncludeFiles = 0x4000;

enum class ModalKind { kBox, kFolder, kPick, kDialog, kCredentials };
// "box", "folder", "pick", "dialog", "credentials".
const char* ModalKindName(ModalKind kind);

struct FolderRequest {
  std::u16string title;
  uint32_t flags = 0;
  std::u16string root;       // the top of the tree; empty: the default
  std::u16string selection;  // the folder selected at the start; empty: none
  QWidget* owner = nullptr;
};

struct PickRequest {
  std::u16string title;
  std::u16string startFolder;  // empty: the picker's default
  QWidget* owner = nullptr;
};

// One picked file, or one or more folders, named inside one folder.
struct FilesOrFolders {
  std::u16string folder;
  std::vector<std::u16string> names;
};

// What a dialog of ours shows, for the transcript and the tests.
struct DialogDescription {
  std::vector<std::u16string> rows;
  std::vector<std::u16string> buttons;
};

struct Credentials {
  std::u16string user;
  std::u16string password;
};

// One question as the modes see it.
struct ModalQuestion {
  ModalKind kind = ModalKind::kBox;
  std::u16string caption;    // box caption; picker title; dialog title; proxy "host:port"
  std::u16string text;       // box text; proxy realm
  uint32_t style = 0;        // box style; folder browse flags
  std::u16string root;       // folder picker
  std::u16string selection;  // folder picker; the pick's start folder
  DialogDescription description;
  QDialog* dialog = nullptr;  // exec only; valid during the question
  QWidget* owner = nullptr;
  bool fromWorker = false;
  uint32_t workerThreadId = 0;

  // The question as a transcript line without its answer.
  UiEvent toEvent() const;
};

// Transcript spellings of answers.
nlohmann::ordered_json BoxAnswerJson(int answer);
nlohmann::ordered_json DialogAnswerJson(int answer);
nlohmann::ordered_json FolderAnswerJson(const std::optional<std::u16string>& answer);
nlohmann::ordered_json PickAnswerJson(const std::optional<FilesOrFolders>& answer);
nlohmann::ordered_json CredentialsAnswerJson(const std::optional<Credentials>& answer);

class Modal {
 public:
  virtual ~Modal() = default;

  // A message box: kIdOk or kIdCancel. An empty caption is the
  // application's display name. The text shows as plain text.
  int box(std::u16string_view text, std::u16string_view caption, uint32_t style);
  // A folder: its path, or nothing when cancelled.
  std::optional<std::u16string> pickFolder(const FolderRequest& request);
  // One file or one or more folders, or nothing when cancelled.
  std::optional<FilesOrFolders> pickFilesOrFolders(const PickRequest& request);
  // Runs a dialog of ours modally: kIdOk when accepted, else kIdCancel. UI
  // thread only (a worker gets kIdCancel).
  int exec(QDialog& dialog, const DialogDescription& description);
  // User and password for a proxy that asks, or nothing when cancelled.
  std::optional<Credentials> proxyCredentials(std::u16string_view proxy, std::u16string_view realm);

  // The message boxes open now, asked through any modal (a box opened
  // inside another counts as well). A program that would end by itself
  // waits while one is open. UI thread only.
  static int OpenBoxes();

  // The process's modal; the environment's mode at first use.
  static Modal& Current();
  // Installs one (not owned; null: back to the environment's mode) and
  // returns the one installed before.
  static Modal* Install(Modal* modal);

 protected:
  // Each runs on the UI thread.
  virtual int askBox(const ModalQuestion& q) = 0;
  virtual std::optional<std::u16string> askFolder(const ModalQuestion& q) = 0;
  virtual std::optional<FilesOrFolders> askPick(const ModalQuestion& q) = 0;
  virtual int askDialog(const ModalQuestion& q) = 0;
  virtual std::optional<Credentials> askCredentials(const ModalQuestion& q) = 0;
};

// Installs a modal for the scope's life and puts the previous one back.
using ScopedModal = Scoped<Modal>;

// While one lives, `flush` runs on the UI thread before every box, picker,
// dialog or sign-in is asked (also one a worker asks): a window that brings
// itself up to date once per batch of changes does so before a question
// covers it. UI thread only; the one made before is put back at the end.
class BeforeQuestion {
 public:
  explicit BeforeQuestion(std::function<void()> flush);
  ~BeforeQuestion();
  BeforeQuestion(const BeforeQuestion&) = delete;
  BeforeQuestion& operator=(const BeforeQuestion&) = delete;

  // Runs the flush of the one that lives now, if any (UI thread).
  static void Run();

 private:
  std::function<void()> previous_;
};

// The mode the environment asks for: EnvironmentModal over the process's
// script and transcript when either variable is set, else QtModal.
std::unique_ptr<Modal> ModalFromEnvironment();

}  // namespace ui
