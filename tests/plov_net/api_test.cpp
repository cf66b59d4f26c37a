// Start-up, clean-up, the handle guard, option validation and the reply
// checks of the block protocol.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

#include "platform/error.h"
#include "plov/api/plov_api_init.h"
#include "plov/context/plov_ctx.h"
#include "plov/context/plov_ctx_sys.h"
#include "plov/net/plov_net.h"

namespace {

class PlovApi : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but gtest still runs TearDown, so the clean-up
  // happens either way.
  void SetUp() override { ASSERT_TRUE(PLOVStartup()); }
  void TearDown() override { PLOVCleanup(); }
};

// This is a plain TEST, not the fixture, because it drives start-up and clean-up itself and checks
// how they behave out of order.
TEST(PlovStartup, SecondStartupFailsAndCleanupAllowsAnother) {
  PLOVCleanup();  // before any start-up: nothing happens
  ASSERT_TRUE(PLOVStartup());
  // A second start-up is refused with ERROR_INVALID_STATE and does not reset anything. The next
  // call shows that the first start-up's state still answers.
  EXPECT_FALSE(PLOVStartup());
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_STATE);
  // v is the value and n its byte length, 4 for a uint32_t. A nullptr handle targets the process
  // defaults.
  uint32_t v = 5, n = 4;
  EXPECT_TRUE(PLOVSetOption(nullptr, PLOVOptionMaxThreads, &v, n));  // first start-up intact
  PLOVCleanup();
  // After clean-up, option calls fail with kPLOVErrorInternetNotInitialized until the next
  // start-up.
  EXPECT_FALSE(PLOVSetOption(nullptr, PLOVOptionMaxThreads, &v, n));
  EXPECT_EQ(platform::GetLastError(), kPLOVErrorInternetNotInitialized);
  ASSERT_TRUE(PLOVStartup());
  uint32_t back = 0, length = 0;
  EXPECT_TRUE(PLOVQueryOption(nullptr, PLOVOptionMaxThreads, &back, &length));
  EXPECT_EQ(back, 32u);  // a fresh start-up has fresh defaults
  PLOVCleanup();
}

// Counts this process's threads as the entries of /proc/self/task, one directory per thread.
// std::distance walks the whole iterator, so the count is a snapshot taken at that moment.
size_t ThreadCount() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                              std::filesystem::directory_iterator()));
}

TEST(PlovStartup, CleanupStopsAndDisposesHandlesLeftOpen) {
  // Handles that were never closed: their polling threads and pools must
  // not outlive the library, and their contexts are freed (the leak check
  // of the sanitizer build sees one that is not).
  std::thread([] {}).join();  // a sanitizer's helper thread starts with the first thread
  // The baseline is taken after the helper thread exists, so that thread is not mistaken for one
  // left behind.
  size_t before = ThreadCount();
  ASSERT_TRUE(PLOVStartup());
  // Makes two handles, each with a running polling thread and registered with the system context,
  // and never disposes either.
  for (int i = 0; i < 2; ++i) {
    PLOVContext* c = PLOVContextNew();
    ASSERT_TRUE(PLOVContextInitialize(c));
    ASSERT_TRUE(PLOVContextConstruct(c, PLOVProcessDefaults(), nullptr));
    ASSERT_TRUE(PLOVStartPollingThread(c));
    ASSERT_TRUE(PLOVSystemContextRegisterContext(c));
  }
  EXPECT_GT(ThreadCount(), before);
  PLOVCleanup();
  // Clean-up must end those threads: the count returns exactly to the baseline, not merely below
  // the peak.
  EXPECT_EQ(ThreadCount(), before);
  ASSERT_TRUE(PLOVStartup());  // nothing of the old handles is left behind
  // A zero count after a new start-up shows that clean-up also dropped the registrations, not only
  // the threads.
  EXPECT_EQ(PLOVSystemContextCount(), 0u);
  PLOVCleanup();
}

// Runs with no fixture and no start-up, so these identification calls work while the library is
// stopped.
TEST(PlovStartup, IdentificationNeedsNoStartup) {
  EXPECT_EQ(std::u16string(PLOVGetVersion()), u"3.0.0b");
  EXPECT_EQ(PLOVGetBuildNumber(), 44u);
  EXPECT_EQ(std::u16string(PLOVGetProductShortName()), u"PLOVC");
}

TEST_F(PlovApi, GuardRefusesBadHandles) {
  int local = 0;
  struct Case {
    HANDLE handle;
    uint32_t error;
  };
  // An error of 0 marks a case that must succeed. INVALID_HANDLE_VALUE is taken as the process
  // defaults, while the address of a local int is no known handle and is refused.
  const Case cases[] = {{INVALID_HANDLE_VALUE, 0},  // the process defaults
                        {&local, platform::ERROR_INVALID_HANDLE}};
  uint32_t v = 3;
  for (const auto& c : cases) {
    BOOL ok = PLOVSetOption(c.handle, PLOVOptionMaxThreads, &v, 4);
    EXPECT_EQ(ok, c.error == 0);
    if (!ok) {
      EXPECT_EQ(platform::GetLastError(), c.error);
    }
  }
  // The guard on its own takes neither INVALID_HANDLE_VALUE nor nullptr: both give
  // ERROR_INVALID_HANDLE. The process-defaults meaning therefore comes from PLOVSetOption, not
  // from the guard.
  PLOVHandleGuard invalid(INVALID_HANDLE_VALUE);
  EXPECT_EQ(invalid.error(), platform::ERROR_INVALID_HANDLE);
  PLOVHandleGuard null(nullptr);
  EXPECT_EQ(null.error(), platform::ERROR_INVALID_HANDLE);
}

TEST_F(PlovApi, OptionValuesAreValidated) {
  struct Case {
    uint32_t id;
    uint32_t value;
    bool accepted;
  };
  // Each row is an option id, a value and whether it is accepted. Most bounds are pinned by a
  // pair: id 7 takes 1024 but refuses 1025, id 8 takes 64 but refuses 65, and id 10 refuses 65535,
  // then takes 65536 up to 33554432. Ids 9, 39 and 40 refuse even 1.
  const Case cases[] = {
      {5, 0, false},          {5, 3, false},           {5, 0xFFFFFFFF, true}, {5, 2, true},
      {16, 0, false},         {16, 1, true},           {7, 0, false},         {7, 1024, true},
      {7, 1025, false},       {8, 0, false},           {8, 64, true},         {8, 65, false},
      {10, 65535, false},     {10, 65536, true},       {10, 33554432, true},  {10, 33554433, false},
      {11, 0xFFFFFFFF, true}, {11, 65535, false},      {12, 0, false},        {12, 8388608, true},
      {12, 8388609, false},   {13, 0xFFFFFFFF, true},  {14, 0, true},         {9, 1, false},
      {19, 1, false},         {20, 1, false},          {39, 1, false},        {38, 8, true},
      {38, 9, false},         {27, 0x80000000, false}, {27, 0, true},         {40, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "option " << c.id << " = " << c.value);
    // Ids 19 and 20 take 8-byte values. For them the value is widened into wide and passed with
    // length 8; every other id gets the 4-byte field directly.
    uint32_t length = (c.id == 19 || c.id == 20) ? 8 : 4;
    uint64_t wide = c.value;
    const void* value = length == 8 ? static_cast<const void*>(&wide) : &c.value;
    EXPECT_EQ(PLOVSetOption(nullptr, c.id, value, length), c.accepted ? TRUE : FALSE);
    if (!c.accepted) {
      // Every refusal in the table, whether a value out of range or an id refused outright,
      // reports ERROR_BAD_ARGUMENTS.
      EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
    }
  }
  uint64_t limit = 5000000;
  // The length must match the option's width: the same 64-bit value is refused with length 4 and
  // accepted with length 8.
  EXPECT_FALSE(PLOVSetOption(nullptr, PLOVOptionQoSLimit, &limit, 4));
  EXPECT_TRUE(PLOVSetOption(nullptr, PLOVOptionQoSLimit, &limit, 8));
}

TEST_F(PlovApi, TextOptionsKeepTheirLimits) {
  std::u16string eleven(11, u'x'), ten(10, u'y');
  // Option 23 takes at most ten char16_t units: a length of 11 is refused and 10 is accepted.
  EXPECT_FALSE(PLOVSetOption(nullptr, 23, eleven.data(), 11));
  EXPECT_TRUE(PLOVSetOption(nullptr, 23, ten.data(), 10));
  // Header texts are bounded by option 27 of the same record.
  uint32_t small = 4;
  // Lowering the header bound to 4 makes the six-unit header too long. Raising the bound to 100
  // lets the same header through.
  ASSERT_TRUE(PLOVSetOption(nullptr, PLOVOptionUserHeadersMaxLength, &small, 4));
  std::u16string header = u"X-A: 1";
  EXPECT_FALSE(PLOVSetOption(nullptr, PLOVOptionUserHeaders, header.data(), 6));
  uint32_t big = 100;
  ASSERT_TRUE(PLOVSetOption(nullptr, PLOVOptionUserHeadersMaxLength, &big, 4));
  EXPECT_TRUE(PLOVSetOption(nullptr, PLOVOptionUserHeaders, header.data(), 6));
  char16_t buffer[32];
  uint32_t length = 1;
  // A length of 1 is too small. The call fails with ERROR_INSUFFICIENT_BUFFER and writes the
  // needed length, 11, back into length, which lets a caller retry with a buffer big enough.
  EXPECT_FALSE(PLOVQueryOption(nullptr, PLOVOptionAgent, buffer, &length));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 11u);
  length = 32;
  ASSERT_TRUE(PLOVQueryOption(nullptr, PLOVOptionAgent, buffer, &length));
  // Only the first 11 units are compared, matching the length reported above.
  EXPECT_EQ(std::u16string(buffer, 11), u"File-Zelter");
  length = 32;
  ASSERT_TRUE(PLOVQueryOption(nullptr, PLOVOptionProxyUserName, buffer, &length));
  EXPECT_EQ(length, 32u);  // unchanged; nothing copied for an unset text
}

TEST_F(PlovApi, OptionsObjectsAreCopiesInARegistryOfHundred) {
  uint32_t conns = 200;
  ASSERT_TRUE(PLOVSetOption(nullptr, PLOVOptionMaxConnections, &conns, 4));
  // PLOVDuplicateOptions makes an options object from the process defaults and returns
  // INVALID_HANDLE_VALUE when it cannot.
  HANDLE first = PLOVDuplicateOptions();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  uint32_t value = 1, length = 4;
  ASSERT_TRUE(PLOVQueryOption(first, PLOVOptionMaxConnections, &value, &length));
  EXPECT_EQ(value, 0u);  // option 7 is not copied
  uint32_t threads = 9;
  ASSERT_TRUE(PLOVSetOption(first, PLOVOptionMaxThreads, &threads, 4));
  // The copy now holds 9 threads, yet the process defaults still read 32, so the copy and the
  // defaults are independent.
  ASSERT_TRUE(PLOVQueryOption(nullptr, PLOVOptionMaxThreads, &value, &length));
  EXPECT_EQ(value, 32u);  // the defaults are untouched
  std::vector<HANDLE> objects{first};
  // Together with first, this makes 100 objects. The 101st request is refused, which puts the
  // registry's capacity at exactly 100.
  for (int i = 1; i < 100; ++i) objects.push_back(PLOVDuplicateOptions());
  for (HANDLE h : objects) EXPECT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(PLOVDuplicateOptions(), INVALID_HANDLE_VALUE);
  // Disposing one object frees its slot, and the next duplicate is granted again.
  PLOVDisposeOptions(objects.back());
  HANDLE again = PLOVDuplicateOptions();
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  // A disposed object is no longer an options target: it is taken as a
  // handle and refused.
  PLOVDisposeOptions(again);
  EXPECT_FALSE(PLOVSetOption(again, PLOVOptionMaxThreads, &threads, 4));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
}

TEST_F(PlovApi, LogTableOptionTakesExactlyTheTableSize) {
  PLOVLogTable table{};
  // 56 bytes is refused; only exactly sizeof(PLOVLogTable) is taken. A null pointer of that size
  // is accepted too.
  EXPECT_FALSE(PLOVSetOption(nullptr, PLOVOptionLogTable, &table, 56));
  EXPECT_TRUE(PLOVSetOption(nullptr, PLOVOptionLogTable, &table, sizeof table));
  EXPECT_TRUE(PLOVSetOption(nullptr, PLOVOptionLogTable, nullptr, sizeof table));
}

// A constructed context for the reply checks.
class PlovReply : public PlovApi {
 protected:
  // Starts the library through PlovApi first, because the context is built after start-up.
  void SetUp() override {
    PlovApi::SetUp();
    c_ = PLOVContextNew();
    ASSERT_TRUE(PLOVContextInitialize(c_));
    ASSERT_TRUE(PLOVContextConstruct(c_, PLOVProcessDefaults(), nullptr));
  }
  void TearDown() override {
    // Disposes the context before PlovApi::TearDown, so it goes before the library's clean-up.
    PLOVContextDispose(c_, 1);
    PlovApi::TearDown();
  }
  PLOVContext* c_ = nullptr;
};

TEST_F(PlovReply, ResultCodesMarkTheHandle) {
  struct Case {
    int32_t code;
    bool reset;
  };
  // Every code passes PLOVCheckResponseErrors. Only 300, 303, 304 and 400 mark a remote reset;
  // 302, which lies between them, does not, and neither do 0, -1, 1, 2 or 999.
  const Case cases[] = {{0, false},   {-1, false}, {1, false},  {2, false},  {302, false},
                        {999, false}, {300, true}, {303, true}, {304, true}, {400, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    // Each code gets a fresh context, so a reset flag from an earlier code cannot carry over.
    PLOVContext* c = PLOVContextNew();
    ASSERT_TRUE(PLOVContextInitialize(c));
    ASSERT_TRUE(PLOVContextConstruct(c, PLOVProcessDefaults(), nullptr));
    PLOVResponse* r = PLOVResponseNew();
    PLOVResponseConstruct(r);
    r->resultCode = k.code;
    EXPECT_TRUE(PLOVCheckResponseErrors(c, r, nullptr));
    uint8_t reset = 0;
    PLOVContextIsHandleShutdownByRemoteReset(c, &reset);
    EXPECT_EQ(bool(reset), k.reset);
    PLOVResponseDispose(r);
    PLOVContextDispose(c, 1);
  }
}

TEST_F(PlovReply, ServerLimitsAreTakenWithinBounds) {
  // Saved so the next checks can show that an ignored server limit leaves the thread maximum as it
  // was.
  uint32_t threads = c_->threadMaximum;
  EXPECT_TRUE(PLOVUpdateMaxmumNumberOfConnectionsPermittedByServer(c_, 65));
  EXPECT_EQ(c_->serverThreadLimit.load(), 0xFFFFFFFFu);  // above 64: ignored
  EXPECT_EQ(c_->threadMaximum.load(), threads);
  EXPECT_TRUE(PLOVUpdateMaxmumNumberOfConnectionsPermittedByServer(c_, 64));
  EXPECT_EQ(c_->serverThreadLimit.load(), 64u);
  // A server limit of 4 lowers threadMaximum to 4. Limits up to 64 are stored; 65 was ignored.
  EXPECT_TRUE(PLOVUpdateMaxmumNumberOfConnectionsPermittedByServer(c_, 4));
  EXPECT_EQ(c_->threadMaximum.load(), 4u);  // lowered to the server's limit
  // The QoS values are stored exactly as given, all ones included.
  EXPECT_TRUE(PLOVUpdateQoSControlPermittedByServer(c_, ~0ull, 100));
  EXPECT_EQ(c_->options.qosLimitPermitted, ~0ull);
  EXPECT_EQ(c_->options.qosGuaranteePermitted, 100u);
}

TEST_F(PlovReply, RequestConstructionAndQueryPlacement) {
  PLOVRequest* r = PLOVRequestNew();
  // Flag 0x201 is accepted for OPEN but refused for WRITE with ERROR_BAD_ARGUMENTS.
  EXPECT_TRUE(PLOVRequestConstruct(r, 0, plov::net::kCommandOpen, 0x201, nullptr, 1, 2));
  EXPECT_FALSE(PLOVRequestConstruct(r, 0, plov::net::kCommandWrite, 0x201, nullptr, 1, 2));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  struct Case {
    uint32_t command;
    int32_t descriptor;
    uint64_t field36;  // expected
    uint32_t field48;  // expected
  };
  // OPEN of a next file and CLOSE carry the previous file pointer and the
  // outbound message id in place of the sequence and the threads.
  const Case cases[] = {{plov::net::kCommandOpen, 0, 11, 7},
                        {plov::net::kCommandOpen, 5, 22, 9},
                        {plov::net::kCommandRead, 5, 11, 7},
                        {plov::net::kCommandClose, 5, 11, 9}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    ASSERT_TRUE(PLOVRequestConstruct(r, k.descriptor, k.command, 0, nullptr, 1, 7));
    // These fields are set after construction, so the construct call cannot overwrite them.
    r->sequence = 11;
    r->previousFilePointer = 22;
    r->outboundMessageId = 9;
    plov::net::QueryRecord q;
    ASSERT_TRUE(PLOVRequestMakeRecord(r, &q));
    EXPECT_EQ(q.sequence, k.field36);
    EXPECT_EQ(q.threads, k.field48);
    EXPECT_EQ(q.inboundId, 0xFFFFFFFFu);
    char16_t* text = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(PLOVRequestMakeQuery(r, &text, &length));
    // The query text has the fixed length kQueryTextLength whatever the command.
    EXPECT_EQ(length, plov::net::kQueryTextLength);
    // Each char16_t is narrowed to one char. DecodeQuery must then give back the same command and
    // sequence, which checks that the record survives the round trip.
    std::string narrow(text, text + length);
    plov::net::QueryRecord back;
    ASSERT_TRUE(plov::net::DecodeQuery(narrow, back));
    EXPECT_EQ(back.command, k.command);
    EXPECT_EQ(back.sequence, k.field36);
    // The text is allocated by the library and is freed with PLOVFreeArray.
    PLOVFreeArray(text);
  }
  PLOVRequestDispose(r);
}

TEST_F(PlovReply, ReplyRecordIsFoundOrRefused) {
  plov::net::ReplyRecord rec;
  rec.descriptor = 3;
  rec.result = 0;
  rec.fileSize = 1234;
  std::string text = plov::net::EncodeReply(rec, 77);
  struct Case {
    std::string server;
    std::string location;
    bool loads;
  };
  // The record is found after "PLOV Server - " in the server header, or after plov_q= in a
  // location URL when the server header names something else. A record cut to 148 characters, two
  // empty headers, or 160 asterisks are all refused.
  const Case cases[] = {
      {"PLOV Server - " + text, "", true},
      {"nginx", "http://h/x?plov_q=" + text, true},
      {"PLOV Server - " + text.substr(0, 148), "", false},
      {"", "", false},
      {"PLOV Server - " + std::string(160, '*'), "", false},
  };
  for (const auto& k : cases) {
    PLOVResponse* r = nullptr;
    EXPECT_EQ(PLOVResponseLoadFromHeaders(k.server, k.location, &r), k.loads ? TRUE : FALSE);
    if (r) {
      EXPECT_EQ(r->descriptor, 3);
      EXPECT_EQ(r->fileSize, 1234u);
      ASSERT_NE(r->version, nullptr);
      EXPECT_EQ(r->version->major, 3u);
    }
    PLOVResponseDispose(r);
  }
}

TEST(PlovTables, ThreadsAndBlockSizesByRoundTrip) {
  struct Case {
    uint32_t rtt, threads, read, write;
  };
  // Rows sit on both sides of each step. Read blocks drop from 262144 to 196608 between 24 and 25,
  // and write blocks between 54 and 55. Threads rise from 3 at 0 to 64 at 1200.
  const Case cases[] = {
      {0, 3, 262144, 262144},   {24, 4, 262144, 262144},  {25, 4, 196608, 262144},
      {54, 6, 196608, 262144},  {55, 6, 196608, 196608},  {199, 15, 65536, 196608},
      {200, 16, 65536, 196608}, {433, 29, 16384, 65536},  {864, 50, 16384, 65536},
      {865, 50, 16384, 32768},  {1199, 63, 16384, 32768}, {1200, 64, 16384, 32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtt);
    uint32_t threads = 0, read = 0, write = 0;
    ASSERT_TRUE(PLOVGetNumberOfThreadsByRtt(c.rtt, &threads));
    ASSERT_TRUE(PLOVGetReadBlockSize(c.rtt, &read));
    // Unlike the two calls above, this one takes the output pointer before the round trip.
    ASSERT_TRUE(PLOVGetWriteBlockSize(&write, c.rtt));
    EXPECT_EQ(threads, c.threads);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(write, c.write);
  }
  uint32_t t = 0;
  // An all-ones round trip is refused.
  EXPECT_FALSE(PLOVGetNumberOfThreadsByRtt(0xFFFFFFFFu, &t));
}

TEST(PlovTables, PausesNeverDivideByZero) {
  uint32_t pause = 0;
  EXPECT_FALSE(PLOVCalSleepTimeOnMultiAccess(1000, 1000, 65536, 4, &pause));  // R = aim
  // A zero first argument or a zero fourth argument is refused, as is single access with a zero
  // third or first argument.
  EXPECT_FALSE(PLOVCalSleepTimeOnMultiAccess(0, 1000, 65536, 4, &pause));
  EXPECT_FALSE(PLOVCalSleepTimeOnMultiAccess(1000, 10, 65536, 0, &pause));
  EXPECT_FALSE(PLOVCalSleepTimeOnSingleAccess(65536, &pause, 0, 10));
  EXPECT_FALSE(PLOVCalSleepTimeOnSingleAccess(0, &pause, 10, 10));
  pause = 0;
  // With both rates nonzero, the pause comes out positive.
  EXPECT_TRUE(PLOVCalSleepTimeOnSingleAccess(65536, &pause, 20000000, 10000000));
  EXPECT_GT(pause, 0u);
}

}  // namespace
