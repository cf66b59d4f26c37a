// What the worker and the user-interface thread share: a worker hammering
// the modifier while another thread reads the row and updates the
// throughputs (run it under ThreadSanitizer), and a transfer's HTTP requests
// cut short from another thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/httpdouble/http_double.h"
#include "transfer/engine/CTessaroCancellableInternet.h"
#include "transfer_fixture.h"

namespace {

using namespace enginetest;
using Clock = std::chrono::steady_clock;

// The worker writes through the modifier for 2000 rounds while this thread keeps updating
// throughputs and reading the row, so the two sides overlap for the whole run; the checks at the
// end then compare the row with the worker's last writes.
TEST(SharedRow, AWorkerWritingWhileTheUserInterfaceReads) {
  EngineEnvironment env;
  auto row = MakeRow(TRANSPORT_UPLOAD);
  // The 1 GiB total is far above the 2000 × 512 = 1,024,000 bytes the worker reports.
  row->m_ullUploadTotalBytes = 1u << 30;
  row->SetStatus(RUNNING);
  TestTransfer transfer(MakeSetup(*row, nullptr), {});
  CTessaroTransferStateModifier& modifier = *transfer.GetModifier();
  transfer.GetRecorder()->SetStartTime(platform::GetSystemTime());

  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 2000; ++i) {
      modifier.UpdateTransportTransfered(512);
      modifier.UpdateTransfered(i % 3, 512, u"/home/u/file");
      if (i % 10 == 0) modifier.UpdateTransferedByAccRewind(100);
      if (i % 50 == 0) modifier.UpdateWarningMessage(u"warning " + Wide(std::to_string(i)));
      if (i % 100 == 0) modifier.UpdateStatusIntoTemporaryStopped();
      // The row is stopped temporarily at i = 0, 100, 200 and so on, and is set running again
      // fifty rounds later, so status writes come both from the modifier and from the row
      // directly.
      if (i % 100 == 50) row->SetStatus(RUNNING);  // the scheduler's retry
    }
    // The failure is the worker's last write, so it gives the status and error text checked below.
    modifier.UpdateStatusIntoFailed(u"the end");
    done = true;
  });
  uint64_t reads = 0;
  while (!done.load()) {
    transfer.UpdateThroughputs();
    // Summing every load into reads gives each one a use, checked by the nonzero expectation
    // below.
    reads += row->m_ullDoneBytes.load() + row->m_ullMeanThroughput.load() +
             row->m_ullTransportThroughput.load() + row->GetProgressPercent();
    reads += row->GetWarningMessage().size() + row->GetErrorMessage().size();
    reads += static_cast<uint64_t>(row->GetStatus() + row->m_tTemporaryErrorTime.load());
  }
  worker.join();
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(row->GetStatus(), CRITICAL_ERROR);
  EXPECT_EQ(row->GetErrorMessage(), u"the end");
  // 2000 rounds × 512 = 1,024,000, less 200 rewinds × 100 = 20,000, gives 1,004,000, so only one
  // of the two 512-byte updates in each round counts toward m_ullDoneBytes.
  EXPECT_EQ(row->m_ullDoneBytes.load(), 2000u * 512 - 200u * 100);
}

TEST(CancellableInternet, CancelEndsAStalledRequestAndRefusesLaterOnes) {
  httpdouble::HttpDouble net;
  // The reply stalls at its end step, so send blocks until it is cancelled.
  net.push({.status = 200, .fault = {.step = httpdouble::Step::End, .stall = true}});
  CTessaroCancellableInternet internet(&net);
  auto session = internet.openSession(u"agent");
  // With 60 s timeouts, only CancelAll can end the send within the 5 s bound checked below.
  session->setTimeouts({60000, 60000, 60000});
  auto connection = session->connect(platform::http::Scheme::Http, u"transfer.example", 80);
  auto request = connection->openRequest(u"POST", u"/api");
  ASSERT_NE(request, nullptr);
  std::atomic<uint32_t> error{0};
  std::thread step([&] {
    if (!request->send("body")) error = platform::GetLastError();
  });
  // The 50 ms pause gives the thread time to block in send before the cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto before = Clock::now();
  internet.CancelAll();
  step.join();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(error.load(), platform::ERROR_INTERNET_OPERATION_CANCELLED);
  EXPECT_TRUE(internet.IsCancelled());
  EXPECT_EQ(connection->openRequest(u"POST", u"/api"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_OPERATION_CANCELLED);
  request.reset();
}

}  // namespace
