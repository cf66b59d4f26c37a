#pragma once
// An in-memory HTTP exchange for the executors: each POST gets the next
// scripted reply (status and bytes) and records what the executor sent.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "transfer/executors/KelvaneHttp.h"

struct ScriptedReply {
  int status = 200;
  std::string body;
  // Failures injected with their last-error value (0 = none).
  uint32_t openError = 0;
  uint32_t sendError = 0;
  uint32_t writeError = 0;
  uint32_t endError = 0;
  uint32_t readError = 0;
  size_t readFailsAfter = SIZE_MAX;  // bytes served before reads fail
};

struct RecordedRequest {
  KelvaneHttpTarget target;
  bool streamed = false;
  uint64_t contentLength = 0;
  std::string body;  // every byte written or sent
  bool ended = false;
  int proxyAsks = 0;
};

class MemoryConnector : public KelvaneHttpConnector {
 public:
  MemoryConnector();
  ~MemoryConnector() override;

  std::unique_ptr<KelvaneHttpExchange> Open(const KelvaneHttpTarget& target) override;

  std::deque<ScriptedReply> replies;
  std::vector<RecordedRequest> requests;
  // Answers to proxy sign-in questions, in order; none left = cancelled.
  std::deque<bool> proxyAnswers;

 private:
  KelvaneHttpConnector* previous_;
};

// Reply text from lines: each element becomes one line ended by CR LF.
std::string Lines(std::initializer_list<std::string> lines);
// Base64 of the UTF-16LE bytes of an ASCII text.
std::string B64(const std::string& ascii);
