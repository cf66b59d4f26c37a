#pragma once
// What every line-protocol step needs to reach the transfer server: the
// first member of every executor argument. Named members, so a caller
// cannot swap two texts or two time-outs unnoticed:
//
//   CTessaroExecutorCommon common{.url = url, .agent = agent,
//                                 .connectTimeout = 30, .sendTimeout = 60,
//                                 .receiveTimeout = 60,
//                                 .sessionId = fileTransferSessionId,
//                                 .transferKey = key};
//   CTessaroSendArgument commit(common);
//
// Texts are borrowed from the engine, which keeps them alive for the step.

namespace platform::http {
class Internet;
}

struct CTessaroExecutorCommon {
  // The transfer server's URL (http or https); the executor splits it.
  const char16_t* url = nullptr;
  // The User-Agent text.
  const char16_t* agent = nullptr;
  // Seconds; 0 or less: no limit.
  int connectTimeout = 0;
  int sendTimeout = 0;
  int receiveTimeout = 0;
  // The session: in RequestSending and RequestReceiving the exchange
  // server's session cookie (a name, "=" and a value); in every other step
  // the "FileTransfer-SessionID" those two obtained.
  const char16_t* sessionId = nullptr;
  // The current "FileTransfer-Key"; null in the steps that send none.
  const char16_t* transferKey = nullptr;
  // The HTTP layer; null: the system's (platform::http::SystemInternet).
  platform::http::Internet* network = nullptr;
};
