// The environment mode of whole-program runs: answers from the script,
// every side effect in the transcript.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QWidget>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/error.h"
#include "testing/ui/UiTestApp.h"
#include "tests/support/test_env.h"
#include "ui/EnvironmentModal.h"
#include "ui/Modal.h"
#include "ui/Raise.h"
#include "ui/Shell.h"
#include "ui/Tray.h"
#include "ui/UiEnvironment.h"

using namespace ui;
namespace fs = std::filesystem;

namespace {

class EnvironmentTest : public UiTest {};

// Parses the transcript as JSON Lines, one object per line, so an empty file gives an empty vector
// and any line that is not JSON throws out of the test.
std::vector<nlohmann::json> Lines(const fs::path& p) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(testenv::ReadFile(p));
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// lstat reports a link's own mode rather than its target's, and the mask keeps only the permission
// bits; if the call fails, the zeroed struct makes the result 0.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST_F(EnvironmentTest, AnswersPerKindInOrderAndWritesEveryQuestion) {
  const fs::path transcriptPath = testenv::MakeDir("env") / "transcript.jsonl";
  UiScript script;
  ASSERT_TRUE(script.parse(R"([{"box": "cancel"}, {"folder": "/data/in"}, {"box": "ok"},
      {"pick": {"folder": "/data", "names": ["a", "b"]}}, {"dialog": "accept"},
      {"credentials": {"user": "alice", "password": "secret"}}, {"folder": null}])"));
  Transcript transcript;
  ASSERT_TRUE(transcript.open(transcriptPath));
  EnvironmentModal modal(script, transcript);
  ScopedModal scope(modal);

  // Answers are taken per kind and in script order: the boxes use "cancel" and then "ok", and the
  // folders use "/data/in" and then null.
  Modal& m = Modal::Current();
  EXPECT_EQ(m.box(u"Quit?", u"Quit Wendmoor", 0x31), kIdCancel);
  EXPECT_EQ(m.box(u"Only OK", u"kv", kBoxOk), kIdOk);  // needs no answer
  // This box gets the script's "ok", which shows that the OK-only box before it used up nothing.
  EXPECT_EQ(m.box(u"Again?", u"Quit Wendmoor", 0x31), kIdOk);
  FolderRequest folder;
  folder.title = u"Download to";
  folder.root = u"/data";
  EXPECT_EQ(m.pickFolder(folder), std::u16string(u"/data/in"));
  // The null folder answer comes back as nullopt, not as an empty path.
  EXPECT_EQ(m.pickFolder(folder), std::nullopt);
  const auto picked = m.pickFilesOrFolders({});
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->folder, u"/data");
  QDialog dialog;
  dialog.setWindowTitle("Forbidden files");
  // A "dialog": "accept" answer gives kIdOk, and the rows and buttons passed here go into the
  // line's description.
  EXPECT_EQ(m.exec(dialog, {{u"a.exe"}, {u"Continue"}}), kIdOk);
  EXPECT_EQ(m.exec(dialog, {}), kIdCancel);  // no answer left
  // An empty realm still reaches the script's credentials answer.
  const auto creds = m.proxyCredentials(u"proxy:3128", u"");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->password, u"secret");
  // No box answers remain in the script, so this box is unscripted and answers cancel.
  EXPECT_EQ(m.box(u"Unscripted?", u"", kBoxOkCancel), kIdCancel);

  EXPECT_EQ(Mode(transcriptPath), 0600u);
  const auto lines = Lines(transcriptPath);
  // Every question writes exactly one line, answered or not: three boxes, two folders, one pick,
  // two dialogs, one sign-in and the unscripted box make ten.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0]["kind"], "box");
  EXPECT_EQ(lines[0]["caption"], "Quit Wendmoor");
  EXPECT_EQ(lines[0]["text"], "Quit?");
  EXPECT_EQ(lines[0]["style"], 0x31);
  EXPECT_EQ(lines[0]["answer"], "cancel");
  EXPECT_EQ(lines[0]["thread"], "ui");
  EXPECT_EQ(lines[0]["unscripted"], false);
  EXPECT_EQ(lines[1]["answer"], "ok");
  EXPECT_EQ(lines[1]["unscripted"], false);
  EXPECT_EQ(lines[3]["kind"], "folder");
  EXPECT_EQ(lines[3]["caption"], "Download to");
  EXPECT_EQ(lines[3]["root"], "/data");
  EXPECT_EQ(lines[3]["answer"], "/data/in");
  EXPECT_TRUE(lines[4]["answer"].is_null());
  EXPECT_EQ(lines[5]["answer"]["names"], nlohmann::json::array({"a", "b"}));
  EXPECT_EQ(lines[6]["kind"], "dialog");
  EXPECT_EQ(lines[6]["caption"], "Forbidden files");
  EXPECT_EQ(lines[6]["description"]["rows"], nlohmann::json::array({"a.exe"}));
  EXPECT_EQ(lines[6]["answer"], "accept");
  // This is the second dialog, which found no answer left in the script.
  EXPECT_EQ(lines[7]["unscripted"], true);
  EXPECT_EQ(lines[8]["answer"]["user"], "alice");
  // The password is written only as asterisks and its length, and the next check confirms the
  // plain text appears nowhere in the file.
  EXPECT_EQ(lines[8]["answer"]["password"], "***(len=6)");
  EXPECT_EQ(testenv::ReadFile(transcriptPath).find("secret"), std::string::npos);
  EXPECT_EQ(lines[9]["unscripted"], true);
  EXPECT_EQ(lines[9]["answer"], "cancel");
}

// Each text is refused with a reason: not JSON, not an array, an unknown or mistyped answer, two
// kinds in one entry, a pick without names, credentials without a password, and a kind the script
// cannot answer.
TEST_F(EnvironmentTest, RefusesMalformedScripts) {
  for (const char* text : {"not json", "{}", R"([{"box": "maybe"}])", R"([{"box": 1}])",
                           R"([{"box": "ok", "folder": null}])", R"([{"folder": 3}])",
                           R"([{"pick": {"folder": "/a"}}])", R"([{"credentials": {"user": "u"}}])",
                           R"([{"raise": "ok"}])"}) {
    UiScript script;
    std::string why;
    EXPECT_FALSE(script.parse(text, &why)) << text;
    EXPECT_FALSE(why.empty());
    // A refused script holds no answers at all.
    EXPECT_FALSE(script.next("box").has_value());
  }
}

// The transcript is never written through a link, and a file left open to
// others is closed to them.
TEST_F(EnvironmentTest, TheTranscriptRefusesALinkAndIsPrivate) {
  const fs::path dir = testenv::MakeDir("links");
  testenv::WriteFile(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "transcript.jsonl");
  Transcript transcript;
  EXPECT_FALSE(transcript.open(dir / "transcript.jsonl"));
  EXPECT_FALSE(transcript.isOpen());
  UiEvent e;
  e.kind = "box";
  // Writing to a transcript that failed to open writes nothing, so the link's target keeps "keep".
  transcript.write(e);
  EXPECT_EQ(testenv::ReadFile(dir / "target"), "keep");

  testenv::WriteFile(dir / "open.jsonl", "");
  // An existing file left readable by others is narrowed to 0600 when it is opened.
  chmod((dir / "open.jsonl").c_str(), 0644);
  ASSERT_TRUE(transcript.open(dir / "open.jsonl"));
  EXPECT_EQ(Mode(dir / "open.jsonl"), 0600u);
}

// A whole program in the environment mode: the variables choose the mode,
// the script may be a file, and the tray, the shell and raising a window
// write their lines as well.
TEST_F(EnvironmentTest, TheVariablesSwitchTheWholeProcess) {
  const fs::path dir = testenv::MakeDir("process");
  testenv::WriteFile(dir / "script.json", R"([{"folder": "/picked"}])");
  // The script variable names a file here rather than holding the JSON text itself.
  setenv("TESSARO_UI_SCRIPT", (dir / "script.json").c_str(), 1);
  setenv("TESSARO_UI_TRANSCRIPT", (dir / "t.jsonl").c_str(), 1);
  ASSERT_TRUE(EnvironmentMode());

  EXPECT_EQ(Modal::Current().pickFolder({}), std::u16string(u"/picked"));
  QtTray tray;
  // The offscreen platform has no tray, yet each tray call below still writes its line.
  EXPECT_FALSE(tray.hasTray());  // offscreen
  tray.setIcon(QIcon(), u"Tessaro Wendmoor");
  tray.showBalloon(u"Tessaro", u"Starting Wendmoor");
  tray.remove();
  testenv::WriteFile(dir / "doc.txt", "x");
  EXPECT_TRUE(Shell::Current().openLocal((dir / "doc.txt").u16string()));
  // A file that does not exist fails to open and writes no line.
  EXPECT_FALSE(Shell::Current().openLocal((dir / "gone.txt").u16string()));
  QWidget window;
  window.setWindowTitle("Tessaro Brisbold");
  RaiseWindow(window);

  const auto lines = Lines(dir / "t.jsonl");
  // The six lines are folder, tip, balloon, trayRemove, one open and raise, in the order of the
  // calls.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0]["kind"], "folder");
  EXPECT_EQ(lines[1]["kind"], "tip");
  EXPECT_EQ(lines[1]["text"], "Tessaro Wendmoor");
  EXPECT_EQ(lines[2]["kind"], "balloon");
  EXPECT_EQ(lines[2]["caption"], "Tessaro");
  EXPECT_EQ(lines[2]["text"], "Starting Wendmoor");
  EXPECT_EQ(lines[3]["kind"], "trayRemove");
  EXPECT_EQ(lines[4]["kind"], "open");
  EXPECT_EQ(lines[4]["text"], (dir / "doc.txt").string());
  EXPECT_EQ(lines[5]["kind"], "raise");
  EXPECT_EQ(lines[5]["caption"], "Tessaro Brisbold");
  EXPECT_EQ(lines[5]["pid"], getpid());
}
