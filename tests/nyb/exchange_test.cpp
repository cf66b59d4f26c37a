// The upload dialog's exchange with the server, in process from the start
// URL against tessaro-peer: each reply or failure of StartAttachment and
// PushAttachments, the box it shows, and how the panel goes on or closes.

#include <QTest>
#include <algorithm>

#include "common/kvStrUtil.h"
#include "nyb/FileUploadDlg.h"
#include "nyb/TessaroNybApp.h"
#include "nyb/TessaroNybDoc.h"
#include "nyb/UploadFileList.h"
#include "platform/text.h"
#include "tests/nyb/nyb_fixture.h"
#include "tests/support/test_env.h"

namespace {

using nybtest::json;

// An entry for a new file of `size` bytes in the test's own folder.
nyb::UploadEntryPtr FileEntry(const char* name, size_t size) {
  // The file is written before the entry is built because the entry examines its path as it is
  // constructed; a path that does not exist would give an entry of no type and show box 1064.
  const auto path = testenv::MakeDir("files") / name;
  testenv::WriteFile(path, std::string(size, 'x'));
  // The path is a named string because the entry constructor may rewrite it, as it does when a
  // missing path is resolved to its shortcut file.
  std::u16string p = platform::Utf8ToUtf16(path.string());
  return std::make_shared<nyb::CUploadFileEntry>(p, u"");
}

// Searches the whole history of timer calls, not the current state. A close timer that was set to
// 500 ms and has since fired or been killed still counts, so the tests can check the period after
// the panel has closed.
bool HasSet(const ui::IdTimers& timers, uint32_t id, uint32_t periodMs) {
  const auto& h = timers.history();
  return std::any_of(h.begin(), h.end(),
                     [&](const auto& c) { return c.id == id && c.periodMs == periodMs; });
}

// The fixture adds helpers for the peer's scripted replies, for Attach, and for waiting until a
// push has been handled.
class NybExchangeTest : public NybAppTest {
 protected:
  // The peer with these replies, and the panel started against it.
  void StartWith(const json& replies, const std::string& extra = "") {
    // The peer is started first because the start URL is built from the peer's server URL.
    ASSERT_TRUE(peer_.Start(replies)) << peer_.error();
    // The extra text is appended to the start URL's query, as in "&loglevel=2".
    ASSERT_TRUE(Start(nybtest::StartUrl(peer_.ServerUrl(), extra)));
    ASSERT_NE(Dialog(), nullptr);
    ASSERT_TRUE(WaitStarted());
  }

  QWidget* Item(int id) const { return Dialog()->GetDlgItem(id); }

  // Two files in the list, then Attach.
  void Attach() {
    // Files are added only to an empty list. A later Attach therefore pushes whatever entries
    // remain, for example one after the user has deleted the other.
    CUploadFileList& list = Dialog()->list();
    if (list.GetItemCount() == 0) {
      list.AddFileEntry(FileEntry("a.txt", 3));
      list.AddFileEntry(FileEntry("b.txt", 4));
    }
    Dialog()->OnBnClickedBtnAttach();
  }

  // Runs the loop until the pending push has been handled.
  bool WaitPushHandled() {
    // Both conditions are needed: the request pointer is cleared and the dialog leaves its pushing
    // state, and the controls may only be checked once both are done.
    return WaitFor([&] { return g_pPendingRequest == nullptr && !Dialog()->pushing(); });
  }
};

TEST_F(NybExchangeTest, AStartReplyNamingAnotherCommandShows1082AndClosesAfter500Ms) {
  modal_.box(ui::kIdOk);
  // Each key names a request, and its value is the peer's reply to that request.
  StartWith({{"StartAttachment", {{"element", {{"commandName", "EndAttachment"}}}}}});
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(BoxText(0), nybtest::ResText("en", 1082));
  EXPECT_TRUE(HasSet(Dialog()->timers(), CFileUploadDlg::kTimerClose, 500));
  EXPECT_FALSE(Item(CFileUploadDlg::kRefer)->isEnabled());
}

TEST_F(NybExchangeTest, ARefusedConnectionShows1080AndCloses) {
  modal_.box(ui::kIdOk);
  // A port that nothing listens on.
  ASSERT_TRUE(Start(nybtest::StartUrl("http://127.0.0.1:1/pex/", "&ctimeo=5")));
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(BoxText(0), nybtest::ResText("en", 1080));
  EXPECT_TRUE(HasSet(Dialog()->timers(), CFileUploadDlg::kTimerClose, 500));
}

TEST_F(NybExchangeTest, TooLittleFreeSpaceShows1103AndCloses) {
  modal_.box(ui::kIdOk);
  // 4294967295 is the largest 32-bit unsigned value. It is stored unchanged in the document and
  // marks the free space as insufficient.
  StartWith({{"StartAttachment", {{"element", {{"localWorkKSize", 4294967295u}}}}}});
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(BoxText(0), nybtest::ResText("en", 1103));
  EXPECT_EQ(app_->document()->m_nLocalWorkKSize, 4294967295u);
  EXPECT_EQ(app_->document()->m_bFreeSpaceSufficient, 0);
  EXPECT_FALSE(Item(CFileUploadDlg::kRefer)->isEnabled());
}

// With no work space needed, no box appears. Submit stays disabled because the list is still
// empty, and the limits, the forbidden list and the server's strParams are copied into the
// document as sent.
TEST_F(NybExchangeTest, NoWorkSpaceNeededEnablesThePickerAndTheList) {
  StartWith({{"StartAttachment",
              {{"element",
                {{"localWorkKSize", 0},
                 {"uploadMaxEntry", 3},
                 {"uploadMaxNumFiles", 10},
                 {"uploadMaxKSize", 1024},
                 {"uploadNGFileList", ".exe,desktop.ini"},
                 {"strParams", json::array({{{"key", "ticket"}, {"value", "T-1"}}})}}}}}});
  EXPECT_EQ(BoxCount(), 0u);
  EXPECT_TRUE(Item(CFileUploadDlg::kRefer)->isEnabled());
  EXPECT_TRUE(Item(CFileUploadDlg::kList)->isEnabled());
  EXPECT_FALSE(Item(CFileUploadDlg::kSubmit)->isEnabled());
  EXPECT_FALSE(Dialog()->timers().isActive(CFileUploadDlg::kTimerClose));
  EXPECT_FALSE(Dialog()->timers().isActive(CFileUploadDlg::kTimerPoll));
  const CTessaroNybDoc& doc = *app_->document();
  EXPECT_EQ(doc.m_bFreeSpaceSufficient, 1);
  EXPECT_EQ(doc.m_nUploadMaxEntry, 3u);
  EXPECT_EQ(doc.m_nUploadMaxNumFiles, 10u);
  EXPECT_EQ(doc.m_nUploadMaxKSize, 1024u);
  EXPECT_EQ(doc.m_strUploadNGFileList, u".exe,desktop.ini");
  EXPECT_EQ(doc.m_mapStrParams.at(u"ticket"), u"T-1");
}

TEST_F(NybExchangeTest, ANotRecommendedVersionWarnsOnceAndTheReplyIsApplied) {
  modal_.box(ui::kIdOk);
  // The same warning element is reused for the push reply, so the test can show that a warning
  // shown once is not shown again.
  const json warning = {{"element", {{"result", 4}, {"appAvailableReaction", 1}}}};
  json start = warning;
  start["element"]["uploadMaxEntry"] = 7;
  StartWith({{"StartAttachment", start}, {"PushAttachments", warning}});
  // rfind at position 0 checks that the box text starts with text 1088; more text may follow it.
  EXPECT_EQ(BoxText(0).rfind(nybtest::ResText("en", 1088), 0), 0u)
      << platform::Utf16ToUtf8(BoxText(0));
  EXPECT_EQ(app_->document()->m_nUploadMaxEntry, 7u);
  EXPECT_TRUE(Item(CFileUploadDlg::kRefer)->isEnabled());
  EXPECT_TRUE(Item(CFileUploadDlg::kList)->isEnabled());
  // The same warning on the push shows no second box.
  Attach();
  ASSERT_TRUE(WaitPushHandled());
  EXPECT_EQ(BoxCount(), 1u);
}

// A push the server answers busy or refusing the attachments: the user may
// change the entries and attach again.
struct RefusalCase {
  const char* name;
  int result;
  uint32_t text;
};

// Lets gtest print the case by its name in failure messages.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class NybRefusedPushTest : public NybExchangeTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(NybRefusedPushTest, EnablesTheControlsAndASecondAttachPushesAgain) {
  modal_.box(ui::kIdOk);
  // The peer answers successive pushes in order: first the refusal, then an empty object. The
  // dialog takes the empty object as a success, closing after 1500 ms with no box.
  StartWith({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}},
             {"PushAttachments",
              json::array({{{"element", {{"result", GetParam().result}}}}, json::object()})}});
  Attach();
  // While a push is pending, the picker and the list are locked so the entries cannot change under
  // it.
  EXPECT_FALSE(Item(CFileUploadDlg::kRefer)->isEnabled());
  EXPECT_FALSE(Item(CFileUploadDlg::kList)->isEnabled());
  // A second Attach while the push is pending sends nothing.
  Attach();
  ASSERT_TRUE(WaitPushHandled());
  EXPECT_EQ(BoxText(0), nybtest::ResText("en", GetParam().text));
  EXPECT_TRUE(Item(CFileUploadDlg::kRefer)->isEnabled());
  EXPECT_TRUE(Item(CFileUploadDlg::kList)->isEnabled());
  EXPECT_TRUE(Item(CFileUploadDlg::kUpload)->isEnabled());
  EXPECT_TRUE(Item(CFileUploadDlg::kSubmit)->isEnabled());
  EXPECT_FALSE(Dialog()->timers().isActive(CFileUploadDlg::kTimerClose));
  EXPECT_FALSE(Dialog()->timers().isActive(CFileUploadDlg::kTimerPoll));
  // A refusal keeps both entries so the user can change them before attaching again.
  EXPECT_EQ(Dialog()->list().GetItemCount(), 2);

  // The user takes one entry out and attaches again.
  Dialog()->list().topLevelItem(0)->setSelected(true);
  Dialog()->list().DeleteSelectedEntries();
  Attach();
  ASSERT_TRUE(WaitClosed());
  const auto pushes = peer_.WaitForEntries("PushAttachments", 2);
  ASSERT_EQ(pushes.size(), 2u);
  // The second push's body holds the one remaining file, because Attach adds files only to an
  // empty list.
  EXPECT_EQ(pushes[1]["note"]["use"], 2);
  EXPECT_EQ(json::parse(pushes[1]["body"].get<std::string>())["files"].size(), 1u);
  EXPECT_TRUE(HasSet(Dialog()->timers(), CFileUploadDlg::kTimerClose, 1500));
  EXPECT_EQ(BoxCount(), 1u);
}

// The case name becomes the test's suffix, for example
// EnablesTheControlsAndASecondAttachPushesAgain/ServerBusy.
INSTANTIATE_TEST_SUITE_P(Replies, NybRefusedPushTest,
                         ::testing::Values(RefusalCase{"ServerBusy", 1, 1084},
                                           RefusalCase{"AttachmentsRefused", 5, 1089}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NybExchangeTest, APushThatFailsInTheNetworkShows1080AndClosesAfter500Ms) {
  modal_.box(ui::kIdOk);
  // The reply's headers promise a body that never comes whole.
  StartWith({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}},
             {"PushAttachments", {{"bodyBytes", 4096}, {"closeAfterBytes", 16}}}});
  Attach();
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(BoxText(0), nybtest::ResText("en", 1080));
  EXPECT_TRUE(HasSet(Dialog()->timers(), CFileUploadDlg::kTimerClose, 500));
  // Only the 500 ms failure close is set, never the 1500 ms close used for success. The list is
  // kept, and the peer sees one push, with no retry.
  EXPECT_FALSE(HasSet(Dialog()->timers(), CFileUploadDlg::kTimerClose, 1500));
  EXPECT_FALSE(Dialog()->pushing());
  EXPECT_EQ(g_pPendingRequest, nullptr);
  EXPECT_EQ(Dialog()->list().GetItemCount(), 2);
  EXPECT_EQ(peer_.WaitForEntries("PushAttachments", 1).size(), 1u);
}

TEST_F(NybExchangeTest, AFinalPushRefusalClosesAfter500Ms) {
  modal_.box(ui::kIdOk);
  // A result of 2 is final: box 1085 is shown and the panel closes. A busy or refusing reply (1 or
  // 5) keeps it open instead.
  StartWith({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}},
             {"PushAttachments", {{"element", {{"result", 2}}}}}});
  Attach();
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(BoxText(0), nybtest::ResText("en", 1085));
  EXPECT_TRUE(HasSet(Dialog()->timers(), CFileUploadDlg::kTimerClose, 500));
  EXPECT_FALSE(HasSet(Dialog()->timers(), CFileUploadDlg::kTimerClose, 1500));
  // The entries stay: nothing was registered.
  EXPECT_EQ(Dialog()->list().GetItemCount(), 2);
}

TEST_F(NybExchangeTest, ASuccessfulPushEmptiesTheListAndClosesWhenTimer25Fires) {
  StartWith({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}},
             {"PushAttachments",
              {{"element", {{"strParams", json::array({{{"key", "done"}, {"value", "1"}}})}}}}}});
  Attach();
  ASSERT_TRUE(WaitFor([&] { return Dialog()->timers().isActive(CFileUploadDlg::kTimerClose); }));
  // A success sets the close timer to 1500 ms, empties the list and merges the reply's strParams
  // into the document. The main window stays open until the timer fires.
  EXPECT_EQ(Dialog()->timers().period(CFileUploadDlg::kTimerClose), 1500u);
  EXPECT_EQ(Dialog()->list().GetItemCount(), 0);
  EXPECT_EQ(app_->document()->m_mapStrParams.at(u"done"), u"1");
  EXPECT_FALSE(app_->mainClosed());
  // Closed when it fires, not before.
  ASSERT_TRUE(Dialog()->timers().fire(CFileUploadDlg::kTimerClose));
  ASSERT_TRUE(WaitClosed(5000));
  EXPECT_FALSE(Dialog()->timers().isActive(CFileUploadDlg::kTimerClose));
  EXPECT_EQ(BoxCount(), 0u);
}

TEST_F(NybExchangeTest, BothRequestsAreSignedAndCarryTheParametersTheServerSent) {
  StartWith({{"StartAttachment",
              {{"element",
                {{"localWorkKSize", 0},
                 {"strParams", json::array({{{"key", "ticket"}, {"value", "T-1"}}})}}}}}},
            "&us_subject=月次&ui_priority=3");
  Attach();
  ASSERT_TRUE(WaitFor([&] { return Dialog()->timers().isActive(CFileUploadDlg::kTimerClose); }));
  const auto starts = peer_.WaitForEntries("StartAttachment", 1);
  const auto pushes = peer_.WaitForEntries("PushAttachments", 1);
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(pushes.size(), 1u);
  // The peer checks each request's signature and records any problems it finds, so both requests
  // must pass with no problems.
  for (const json& e : {starts[0], pushes[0]}) {
    EXPECT_EQ(e["note"]["signature"], "ok") << e.dump();
    EXPECT_EQ(e["note"]["problems"], json::array()) << e.dump();
    EXPECT_EQ(e["status"], 200);
  }
  const json start = json::parse(starts[0]["body"].get<std::string>());
  EXPECT_EQ(start["deliveryId"], nybtest::kDeliveryId);
  EXPECT_EQ(start["appVersion"], "2.0.2.0");
  EXPECT_EQ(start["strParams"], json::parse(R"([{"key":"subject","value":"月次"}])"));
  EXPECT_EQ(start["intParams"], json::parse(R"([{"key":"priority","value":3}])"));
  // The push sends the list from its last row to its first, and the
  // server's strParams back.
  const json push = json::parse(pushes[0]["body"].get<std::string>());
  ASSERT_EQ(push["files"].size(), 2u);
  EXPECT_EQ(push["files"][0]["name"], "b.txt");
  EXPECT_EQ(push["files"][1]["name"], "a.txt");
  // The push repeats the start's subject first and then the ticket the server sent.
  EXPECT_EQ(push["strParams"],
            json::parse(R"([{"key":"subject","value":"月次"},{"key":"ticket","value":"T-1"}])"));
}

TEST_F(NybExchangeTest, AMaxPathLengthBelowOneKeepsTheLimitsWithAWarning) {
  // A limit below one is ignored, and the warning appears in the log at level 2.
  StartWith({{"StartAttachment", {{"element", {{"localWorkKSize", 0}, {"maxPathLength", -5}}}}}},
            "&loglevel=2");
  EXPECT_TRUE(Item(CFileUploadDlg::kRefer)->isEnabled());
  EXPECT_EQ(CkvStrUtil::MaxPathLength(), 230);
  // 233 units for a file, 255 for a folder.
  EXPECT_EQ(CkvStrUtil::CheckFileName(u"/" + std::u16string(232, u'a'), u"", 0), 0);
  EXPECT_EQ(CkvStrUtil::CheckFileName(u"/" + std::u16string(254, u'a'), u"", 0), 0);
  EXPECT_EQ(CkvStrUtil::CheckFileName(u"/" + std::u16string(255, u'a'), u"", 0),
            CkvStrUtil::kPathTooLong);
  bool warned = false;
  // A warning line carries " WRN " together with the rejected value.
  for (const auto& line : nybtest::ReadLines(testenv::LogFolder() / "TessaroNYB.log")) {
    warned = warned || (line.find(" WRN ") != std::string::npos &&
                        line.find("maximum path length -5") != std::string::npos);
  }
  EXPECT_TRUE(warned);
}

TEST_F(NybExchangeTest, AServerMaxPathLengthSetsTheLimits) {
  StartWith({{"StartAttachment", {{"element", {{"localWorkKSize", 0}, {"maxPathLength", 100}}}}}});
  EXPECT_EQ(CkvStrUtil::MaxPathLength(), 100);
  // The same rule with a limit of 100: 125 units pass and 126 fail.
  EXPECT_EQ(CkvStrUtil::CheckFileName(u"/" + std::u16string(124, u'a'), u"", 0), 0);
  EXPECT_EQ(CkvStrUtil::CheckFileName(u"/" + std::u16string(125, u'a'), u"", 0),
            CkvStrUtil::kPathTooLong);
}

TEST_F(NybExchangeTest, AFailedEnvelopeShowsTheServersCodeAndMessage) {
  modal_.box(ui::kIdOk);
  StartWith(
      {{"StartAttachment",
        {{"envelope",
          {{"result", "failed"}, {"msgCode", "E42"}, {"messageContents", "no such delivery"}}}}}});
  ASSERT_TRUE(WaitClosed());
  // A failed envelope shows the server's code in brackets, followed by its message text, instead
  // of a resource text.
  EXPECT_EQ(BoxText(0), u"[E42]no such delivery");
}

TEST_F(NybExchangeTest, AReplyThatIsNotJsonShows1082) {
  modal_.box(ui::kIdOk);
  StartWith({{"StartAttachment", {{"body", "<html>maintenance</html>"}}}});
  ASSERT_TRUE(WaitClosed());
  // A body that is not JSON gets the same text as a reply naming another command.
  EXPECT_EQ(BoxText(0), nybtest::ResText("en", 1082));
}

TEST_F(NybExchangeTest, ADebugLogOfAPushRunHoldsNoSignatureOrSessionValue) {
  // Log level 4 turns on debug logging, so the test covers the most detailed log a run writes.
  StartWith({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}}}, "&loglevel=4");
  Attach();
  ASSERT_TRUE(WaitFor([&] { return Dialog()->timers().isActive(CFileUploadDlg::kTimerClose); }));
  const auto pushes = peer_.WaitForEntries("PushAttachments", 1);
  ASSERT_EQ(pushes.size(), 1u);
  const std::string signature =
      json::parse(pushes[0]["body"].get<std::string>())["appSignature"].get<std::string>();
  ASSERT_EQ(signature.size(), 88u);
  testenv::RegisterSecretSlices("appSignature", signature);
  // Finish ends the run before the log file is read.
  Finish();
  const std::string log = testenv::ReadFile(testenv::LogFolder() / "TessaroNYB.log");
  EXPECT_NE(log.find("Push attachments was queued."), std::string::npos);
  EXPECT_NE(log.find("TessaroPexPushAttachmentsRequest"), std::string::npos);
  EXPECT_EQ(log.find(nybtest::kSessionValue), std::string::npos);
  // No piece of the signature either.
  for (size_t at = 0; at + 12 <= signature.size(); at += 6) {
    EXPECT_EQ(log.find(signature.substr(at, 12)), std::string::npos) << "signature piece at " << at;
  }
}

}  // namespace
