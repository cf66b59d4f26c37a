// The transfer factory: the row's direction picks the uploader or the
// downloader factory; tests replace the instances and restore them.

#include <gtest/gtest.h>

#include "transfer/engine/CTessaroTransferFactory.h"
#include "transfer_fixture.h"

namespace {

using namespace enginetest;

template <typename Base>
class CountingFactory : public Base {
 public:
  CTessaroTransfer* Create(CTransportFileEntry* row) override {
    ++calls;
    last = row;
    return made;
  }
  int calls = 0;
  CTransportFileEntry* last = nullptr;
  CTessaroTransfer* made = nullptr;
};

// The built-in factory is reached through CTessaroTransferFactory::GetInstance with both direction
// factories replaced by counters. Each Create reaches at most one counter, picked by the row's
// m_nDirection, and an unknown direction reaches neither and yields null.
TEST(TransferFactory, TheDirectionPicksTheFactory) {
  EngineEnvironment env;
  CountingFactory<CTessaroUploaderFactory> uploads;
  CountingFactory<CTessaroDownloaderFactory> downloads;
  // The sentinel row exists only to build the TestTransfer that both counters hand out. Create
  // returns the address of this stack object, so the loop must never delete what it gets.
  auto sentinel = MakeRow(TRANSPORT_UPLOAD);
  TestTransfer made(MakeSetup(*sentinel, nullptr), {});
  uploads.made = &made;
  downloads.made = &made;
  // SetInstance returns the instance it replaces. Both are kept so the end of the test can put
  // them back and later tests see the factories they expect.
  CTessaroUploaderFactory* previousUploads = CTessaroUploaderFactory::SetInstance(&uploads);
  CTessaroDownloaderFactory* previousDownloads = CTessaroDownloaderFactory::SetInstance(&downloads);

  // The expected counts are running totals, because the counters are never reset. The upload case
  // brings uploads to 1, the download case brings downloads to 1, and directions 0 and 3 leave
  // both at 1.
  struct Case {
    int direction;
    int uploadCalls;
    int downloadCalls;
    bool transfer;
  } const cases[] = {{TRANSPORT_UPLOAD, 1, 0, true},
                     {TRANSPORT_DOWNLOAD, 1, 1, true},
                     {0, 1, 1, false},
                     {3, 1, 1, false}};
  for (const Case& c : cases) {
    // Every row is built as an upload and then has its direction overwritten. So the m_nDirection
    // field alone decides the choice, not which id the parameters carry.
    auto row = MakeRow(TRANSPORT_UPLOAD);
    row->m_nDirection = c.direction;
    CTessaroTransfer* transfer = CTessaroTransferFactory::GetInstance()->Create(row.get());
    EXPECT_EQ(transfer != nullptr, c.transfer) << c.direction;
    EXPECT_EQ(uploads.calls, c.uploadCalls) << c.direction;
    EXPECT_EQ(downloads.calls, c.downloadCalls) << c.direction;
    if (c.transfer) {
      EXPECT_EQ(c.direction == TRANSPORT_UPLOAD ? uploads.last : downloads.last, row.get());
    }
  }
  // A null row gives null and writes exactly one INVALID INPUT line to the log.
  EXPECT_EQ(CTessaroTransferFactory::GetInstance()->Create(nullptr), nullptr);
  EXPECT_EQ(env.CountInLog("INVALID INPUT (CTessaroTransferFactory::Create.pEntry=NULL)."), 1);

  // Restoring the previous factories returns the counters, which shows they stayed installed for
  // the whole loop.
  EXPECT_EQ(CTessaroUploaderFactory::SetInstance(previousUploads), &uploads);
  EXPECT_EQ(CTessaroDownloaderFactory::SetInstance(previousDownloads), &downloads);
}

TEST(TransferFactory, ATestReplacesTheInstanceAndRestoresIt) {
  CTessaroTransferFactory* builtIn = CTessaroTransferFactory::GetInstance();
  ASSERT_NE(builtIn, nullptr);
  struct Replacement : CTessaroTransferFactory {
    CTessaroTransfer* Create(CTransportFileEntry*) override {
      ++calls;
      return nullptr;
    }
    int calls = 0;
  } replacement;
  // The built-in instance is what SetInstance hands back, so putting it back restores the built-in
  // behaviour.
  CTessaroTransferFactory* previous = CTessaroTransferFactory::SetInstance(&replacement);
  EXPECT_EQ(previous, builtIn);
  EXPECT_EQ(CTessaroTransferFactory::GetInstance(), &replacement);
  auto row = MakeRow(TRANSPORT_DOWNLOAD);
  CTessaroTransferFactory::GetInstance()->Create(row.get());
  EXPECT_EQ(replacement.calls, 1);
  EXPECT_EQ(CTessaroTransferFactory::SetInstance(previous), &replacement);
  EXPECT_EQ(CTessaroTransferFactory::GetInstance(), builtIn);
  // Without direction factories the built-in one makes nothing.
  EXPECT_EQ(builtIn->Create(row.get()), nullptr);
}

}  // namespace
