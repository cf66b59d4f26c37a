// A MSG request that the handle's pool drops unrun, because the handle
// closes before a thread took it, frees the text and the acknowledgement it
// was to send (the leak check at the end of the test process finds nothing).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "plov/base/plov_msg.h"
#include "plov/base/plov_util.h"
#include "plov/context/plov_ctx_sys.h"
#include "plov/context/plov_opt.h"
#include "plov/net/plov_net.h"

namespace {

PLOVMessaging* Text(const std::u16string& text) {
  PLOVMessaging* m = PLOVMessagingNew();
  EXPECT_TRUE(m != nullptr && PLOVMessagingConstruct(m));
  EXPECT_TRUE(PLOVMakeString(text.c_str(), uint32_t(text.size()), &m->text));
  return m;
}

TEST(PlovNetMessaging, ARequestTheCloseDropsFreesWhatItWasToSend) {
  ASSERT_TRUE(PLOVSystemContextInitialize());
  PLOVOptions o;
  std::memset(&o, 0, sizeof o);
  PLOVOptionsConstruct(&o);
  PLOVContext* c = PLOVContextNew();
  ASSERT_TRUE(PLOVContextInitialize(c));
  ASSERT_TRUE(PLOVContextConstruct(c, &o, nullptr));
  PLOVOptionsFreeTexts(&o);
  // The pool's one thread is busy, so the MSG request waits in its queue.
  ASSERT_TRUE(c->pool->SetMaximum(1));
  std::atomic<bool> busy{false}, release{false};
  ASSERT_TRUE(c->pool->Submit([&] {
    busy = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  while (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(
      PLOVNetSubmitMessaging(c, Text(u"CREATE_FOLDER\tempty/a"), Text(u"ack"), nullptr, false));
  EXPECT_EQ(PLOVContextWorkerCount(c), 1u);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  EXPECT_EQ(c->pool->Shutdown(), 1u);  // the request, cancelled unrun
  releaser.join();
  EXPECT_EQ(PLOVContextWorkerCount(c), 0u);
  PLOVContextDispose(c, 1);
  PLOVSystemContextCleanup();
}

}  // namespace
