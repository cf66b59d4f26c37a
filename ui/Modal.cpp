/*
 * Turns each question into a ModalQuestion and asks it through the installed mode's ask methods on
 * the UI thread, carrying a worker's question there through CallOnUi. The current BeforeQuestion
 * flush runs before each question. After BeginUiShutdown every question gets its cancel answer at
 * once. The box path also counts open boxes, and helpers spell questions and answers as transcript
 * JSON.
 */
#include "ui/Modal.h"

#include <QGuiApplication>
#include <utility>

#include "platform/log.h"
#include "platform/mask.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "ui/CallOnUi.h"
#include "ui/EnvironmentModal.h"
#include "ui/QtModal.h"

namespace ui {

namespace {

ServiceSlot<Modal> g_slot;
// The flush of the BeforeQuestion that lives now; read and written on the UI
// thread only.
std::function<void()> g_beforeQuestion;
// The message boxes being asked now; UI thread only.
int g_openBoxes = 0;

}  // namespace

// The flushes form a stack: each constructor stores the one it replaces and its destructor puts
// that one back, so nested BeforeQuestion objects must end in the reverse order of their making.
BeforeQuestion::BeforeQuestion(std::function<void()> flush)
    : previous_(std::exchange(g_beforeQuestion, std::move(flush))) {}

BeforeQuestion::~BeforeQuestion() { g_beforeQuestion = std::move(previous_); }

void BeforeQuestion::Run() {
  if (!g_beforeQuestion) return;
  // A copy: the flush may ask a question of its own, or end the batch.
  const std::function<void()> flush = g_beforeQuestion;
  flush();
}

const char* ModalKindName(ModalKind kind) {
  switch (kind) {
    case ModalKind::kBox:
      return "box";
    case ModalKind::kFolder:
      return "folder";
    case ModalKind::kPick:
      return "pick";
    case ModalKind::kDialog:
      return "dialog";
    case ModalKind::kCredentials:
      return "credentials";
  }
  // Reached only for a value outside the enumerators.
  return "box";
}

namespace {

nlohmann::ordered_json TextList(const std::vector<std::u16string>& texts) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : texts) list.push_back(platform::Utf16ToUtf8(t));
  return list;
}

// Asks on the UI thread: at once there, through CallOnUi from a worker.
template <class R, class Ask>
R AskOnUi(ModalQuestion q, Ask ask, R cancelled) {
  // Shutdown is checked before either path, so once it has begun no question opens and none is
  // sent to the UI thread.
  if (UiShuttingDown()) return cancelled;
  if (IsUiThread()) {
    BeforeQuestion::Run();
    return ask(q);
  }
  // A worker's question is marked with its thread id, which a mode can match when that worker's
  // calls are cancelled. It also loses its widget pointers, so it opens with no owner.
  q.fromWorker = true;
  q.workerThreadId = platform::GetCurrentThreadId();
  q.dialog = nullptr;
  q.owner = nullptr;
  std::optional<R> answer = CallOnUi<R>([q, ask] {
    BeforeQuestion::Run();
    return ask(q);
  });
  // An empty result from CallOnUi, which is a cancelled call, becomes the given cancel value:
  // kIdCancel for a box, nothing for the other questions.
  return answer ? *answer : cancelled;
}

}  // namespace

UiEvent ModalQuestion::toEvent() const {
  UiEvent e;
  e.kind = ModalKindName(kind);
  e.caption = caption;
  e.text = text;
  e.worker = fromWorker;
  // Only the fields each kind uses go into the event; a pick's start folder travels in selection,
  // and a sign-in puts just its proxy and realm in caption and text.
  switch (kind) {
    case ModalKind::kBox:
      e.style = style;
      break;
    case ModalKind::kFolder:
      e.style = style;
      e.extra["root"] = platform::Utf16ToUtf8(root);
      e.extra["selection"] = platform::Utf16ToUtf8(selection);
      break;
    case ModalKind::kPick:
      e.extra["startFolder"] = platform::Utf16ToUtf8(selection);
      break;
    case ModalKind::kDialog:
      e.extra["description"] = {{"rows", TextList(description.rows)},
                                {"buttons", TextList(description.buttons)}};
      break;
    case ModalKind::kCredentials:
      break;
  }
  return e;
}

// Any answer other than kIdOk is spelled as cancel.
nlohmann::ordered_json BoxAnswerJson(int answer) { return answer == kIdOk ? "ok" : "cancel"; }

nlohmann::ordered_json DialogAnswerJson(int answer) {
  return answer == kIdOk ? "accept" : "reject";
}

nlohmann::ordered_json FolderAnswerJson(const std::optional<std::u16string>& answer) {
  if (!answer) return nullptr;
  return platform::Utf16ToUtf8(*answer);
}

nlohmann::ordered_json PickAnswerJson(const std::optional<FilesOrFolders>& answer) {
  if (!answer) return nullptr;
  return {{"folder", platform::Utf16ToUtf8(answer->folder)}, {"names", TextList(answer->names)}};
}

nlohmann::ordered_json CredentialsAnswerJson(const std::optional<Credentials>& answer) {
  if (!answer) return nullptr;
  // The password reaches the transcript only through MaskSecret.
  return {{"user", platform::Utf16ToUtf8(answer->user)},
          {"password", platform::Utf16ToUtf8(platform::MaskSecret(answer->password))}};
}

int Modal::box(std::u16string_view text, std::u16string_view caption, uint32_t style) {
  ModalQuestion q;
  q.kind = ModalKind::kBox;
  q.text = text;
  q.caption = caption;
  q.style = style;
  auto ask = [this](const ModalQuestion& asked) {
    // A scope object keeps the count right on every way out of askBox.
    struct Open {
      Open() { ++g_openBoxes; }
      ~Open() { --g_openBoxes; }
    } open;
    // The empty-caption default is read here, on the UI thread, not on the caller's thread.
    if (!asked.caption.empty()) return askBox(asked);
    ModalQuestion q = asked;
    q.caption = QGuiApplication::applicationDisplayName().toStdU16String();
    return askBox(q);
  };
  return AskOnUi<int>(q, ask, kIdCancel);
}

std::optional<std::u16string> Modal::pickFolder(const FolderRequest& request) {
  ModalQuestion q;
  q.kind = ModalKind::kFolder;
  q.caption = request.title;
  q.style = request.flags;
  q.root = request.root;
  q.selection = request.selection;
  q.owner = request.owner;
  using R = std::optional<std::u16string>;
  return AskOnUi<R>(
      q, [this](const ModalQuestion& q) { return askFolder(q); }, R());
}

std::optional<FilesOrFolders> Modal::pickFilesOrFolders(const PickRequest& request) {
  ModalQuestion q;
  q.kind = ModalKind::kPick;
  q.caption = request.title;
  q.selection = request.startFolder;
  q.owner = request.owner;
  using R = std::optional<FilesOrFolders>;
  return AskOnUi<R>(
      q, [this](const ModalQuestion& q) { return askPick(q); }, R());
}

int Modal::exec(QDialog& dialog, const DialogDescription& description) {
  // exec does not use AskOnUi, which would clear q.dialog for a worker. A worker instead gets
  // kIdCancel and an error line, which is logged even during shutdown because the thread check
  // comes first.
  if (!IsUiThread()) {
    platform::LogLine(platform::kLogError, u"Modal", u"exec",
                      u"A dialog was asked for off the UI thread; it answers Cancel", __LINE__);
    return kIdCancel;
  }
  if (UiShuttingDown()) return kIdCancel;
  BeforeQuestion::Run();
  ModalQuestion q;
  q.kind = ModalKind::kDialog;
  q.caption = dialog.windowTitle().toStdU16String();
  q.description = description;
  q.dialog = &dialog;
  return askDialog(q);
}

std::optional<Credentials> Modal::proxyCredentials(std::u16string_view proxy,
                                                   std::u16string_view realm) {
  ModalQuestion q;
  q.kind = ModalKind::kCredentials;
  q.caption = proxy;
  q.text = realm;
  using R = std::optional<Credentials>;
  return AskOnUi<R>(
      q, [this](const ModalQuestion& q) { return askCredentials(q); }, R());
}

int Modal::OpenBoxes() { return g_openBoxes; }

// The first call with nothing installed builds the mode through ModalFromEnvironment.
Modal& Modal::Current() { return g_slot.current(&ModalFromEnvironment); }

Modal* Modal::Install(Modal* modal) { return g_slot.install(modal); }

std::unique_ptr<Modal> ModalFromEnvironment() {
  if (EnvironmentMode()) {
    return std::make_unique<EnvironmentModal>(UiScript::Process(), Transcript::Process());
  }
  return std::make_unique<QtModal>();
}

}  // namespace ui
