#pragma once
// Runs executors against the in-memory HTTP double: each attempt takes the
// next scripted reply, and the test reads back what was sent.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "platform/text.h"
#include "testing/httpdouble/http_double.h"
#include "transfer/executors/CTessaroExecutorArgument.h"
#include "transfer/executors/ExecutorSupport.h"
#include "transfer/executors/KelvaneAbstractExecutor.h"

// Reply text: each element becomes one line ended by CR LF.
inline std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

// `count` lines of `line`, each ended by CR LF.
inline std::string Repeat(size_t count, const std::string& line) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += line + "\r\n";
  return out;
}

// Base64 of the UTF-16LE bytes of a text, as the line protocol sends texts.
inline std::string B64(const std::string& utf8) {
  return platform::Utf16ToUtf8(exsup::EncodeString(platform::Utf8ToUtf16(utf8)));
}

inline std::string U8(const std::u16string& t) { return platform::Utf16ToUtf8(t); }

// The error text an executor composes from its own user text and a detail.
inline std::u16string ErrorText(int messageId, const std::u16string& detail) {
  std::u16string text = exsup::LoadMessage(messageId);
  if (!text.empty()) text += u"\r\n";
  return detail.empty() ? text : text + u"[" + detail + u"]";
}

inline constexpr const char16_t* kUrl = u"http://127.0.0.1:8080/transfer/line?x=1";
inline constexpr const char16_t* kAgent = u"TessaroTest/1.0";

class ExecutorTest : public ::testing::Test {
 protected:
  // A step's common values: what `c` leaves out is the fixture's server,
  // agent, time-outs (5, 6 and 7 seconds) and the double as the network.
  CTessaroExecutorCommon Common(CTessaroExecutorCommon c = {}) {
    if (!c.url) c.url = kUrl;
    if (!c.agent) c.agent = kAgent;
    if (c.connectTimeout == 0) c.connectTimeout = 5;
    if (c.sendTimeout == 0) c.sendTimeout = 6;
    if (c.receiveTimeout == 0) c.receiveTimeout = 7;
    if (!c.network) c.network = &net_;
    return c;
  }
  // The common values of a data step: session "SID", transfer key "KEY".
  CTessaroExecutorCommon Keyed() { return Common({.sessionId = u"SID", .transferKey = u"KEY"}); }

  void Reply(const std::string& body, uint32_t status = 200) {
    httpdouble::Reply r;
    r.status = status;
    r.body = body;
    net_.push(r);
  }

  // The engine's call protocol for one attempt.
  TransferResultCode Run(KelvaneAbstractExecutor& executor, CTessaroExecutorArgument& argument) {
    uint16_t init = executor.Init(&argument);
    if (init != 0) return init;
    TransferResultCode rc = executor.Attempt();
    executor.Dispose();
    return rc;
  }

  std::string SentBody(size_t i = 0) const { return net_.exchanges().at(i).body; }

  httpdouble::HttpDouble net_;
};
