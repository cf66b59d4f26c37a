// The landed libraries' seams, plugged into the modal seam: the Pex box
// after a failed proxy sign-in and the HTTP layer's credential provider,
// both asked on worker threads.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pex/PexUserText.h"
#include "pex/TessaroPexProxyAuthenticationUIHandler.h"
#include "platform/error.h"
#include "platform/http.h"
#include "testing/ui/ScriptedModal.h"
#include "testing/ui/UiTestApp.h"
#include "ui/LibraryHooks.h"
#include "ui/Modal.h"

using namespace ui;

namespace {

// Gives the text that the Pex box shows for id 1418 and an empty string for every other id.
std::u16string Texts(uint32_t id) { return id == 1418 ? u"Proxy sign-in failed." : u""; }

// Installs the hooks and the text source before each test and removes them in reverse order
// afterwards, so no test sees another's hooks.
class HooksTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    InstallLibraryHooks();
    PexSetUserTextSource(&Texts);
  }
  void TearDown() override {
    PexSetUserTextSource(nullptr);
    RemoveLibraryHooks();
    UiTest::TearDown();
  }
};

// Runs fn on a worker thread while the UI thread keeps its loop going.
template <class F>
void OnWorker(F fn) {
  // Calls from the worker onto the UI thread are answered only while WaitFor keeps the UI loop
  // turning, so the join waits until the worker is done.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    fn();
    done = true;
  });
  EXPECT_TRUE(UiTest::WaitFor([&] { return done.load(); }));
  worker.join();
}

}  // namespace

TEST_F(HooksTest, ThePexBoxReachesTheModalFromItsWorker) {
  ScriptedModal modal;
  ScopedModal scope(modal);
  modal.box(kIdOk);
  bool resend = true;
  // With the box answered OK, evaluateResult reports that nothing should be resent.
  OnWorker([&] { resend = CTessaroPexProxyAuthenticationUIHandlerImpl().evaluateResult(0); });
  EXPECT_FALSE(resend);
  const auto records = modal.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].question.text, u"Proxy sign-in failed.");
  EXPECT_EQ(records[0].question.style, kBoxOk);
  EXPECT_TRUE(records[0].question.fromWorker);
}

TEST_F(HooksTest, TheCredentialProviderAsksTheModal) {
  ScriptedModal modal;
  ScopedModal scope(modal);
  // The first question gets credentials and the second gets no answer.
  modal.credentials(Credentials{u"alice", u"pw"}).credentials(std::nullopt);
  auto* provider = platform::http::DefaultCredentialProvider();
  ASSERT_NE(provider, nullptr);
  uint32_t first = 0, second = 0;
  std::u16string user, password;
  OnWorker([&] {
    first = provider->proxyCredentials(u"proxy:3128", u"corp", user, password);
    std::u16string u2, p2;
    second = provider->proxyCredentials(u"proxy:3128", u"corp", u2, p2);
  });
  // Filled credentials make the provider return the retry code; a question left without an answer
  // returns something else.
  EXPECT_EQ(first, platform::ERROR_INTERNET_FORCE_RETRY);
  EXPECT_EQ(user, u"alice");
  EXPECT_EQ(password, u"pw");
  EXPECT_NE(second, platform::ERROR_INTERNET_FORCE_RETRY);
  const auto records = modal.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].question.caption, u"proxy:3128");
  EXPECT_EQ(records[0].question.text, u"corp");
  EXPECT_TRUE(records[0].question.fromWorker);
}

TEST_F(HooksTest, RemovingTheHooksLeavesOtherProvidersInPlace) {
  UiCredentialProvider other;
  platform::http::SetDefaultCredentialProvider(&other);
  // Removing the hooks clears only a provider that they installed themselves.
  RemoveLibraryHooks();
  EXPECT_EQ(platform::http::DefaultCredentialProvider(), &other);
  // This resets the provider, so that later tests do not hold a pointer to this local.
  platform::http::SetDefaultCredentialProvider(nullptr);
}
