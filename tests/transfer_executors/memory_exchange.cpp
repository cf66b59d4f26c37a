/*
 * A MemoryConnector installs itself as the HTTP connector while it lives and restores the previous
 * one when destroyed. Each Open takes the next scripted reply, appends a RecordedRequest and
 * returns a MemoryExchange that writes everything the executor sends into that record. A nonzero
 * scripted error value makes the matching call fail through platform::Fail. A granted proxy
 * sign-in starts a fresh record that is fed by the next reply.
 */
#include "tests/transfer_executors/memory_exchange.h"

#include <algorithm>

#include "platform/error.h"
#include "platform/text.h"
#include "transfer/executors/ExecutorSupport.h"

namespace {

class MemoryExchange : public KelvaneHttpExchange {
 public:
  MemoryExchange(MemoryConnector* owner, size_t index, ScriptedReply reply)
      : owner_(owner), index_(index), reply_(std::move(reply)) {}

  // Looked up by index each time because requests grows while an exchange is open, which would
  // leave a stored reference dangling.
  RecordedRequest& rec() { return owner_->requests[index_]; }

  // The body and length are recorded before the scripted failure, so a failed send still shows
  // what was attempted. Only success marks the request ended.
  bool Send(const uint8_t* body, uint32_t count) override {
    rec().body.append(reinterpret_cast<const char*>(body), count);
    rec().contentLength = count;
    if (reply_.sendError) return platform::Fail(reply_.sendError);
    rec().ended = true;
    return true;
  }
  bool SendEx(uint64_t length) override {
    rec().streamed = true;
    rec().contentLength = length;
    if (reply_.sendError) return platform::Fail(reply_.sendError);
    return true;
  }
  // The error is checked first, so a failing write records nothing.
  bool Write(const uint8_t* bytes, uint32_t count, uint32_t* written) override {
    if (reply_.writeError) return platform::Fail(reply_.writeError);
    rec().body.append(reinterpret_cast<const char*>(bytes), count);
    *written = count;
    return true;
  }
  bool End() override {
    if (reply_.endError) return platform::Fail(reply_.endError);
    rec().ended = true;
    return true;
  }
  bool QueryStatus(int* status) override {
    *status = reply_.status;
    return true;
  }
  bool Read(uint8_t* buffer, uint32_t count, uint32_t* read) override {
    *read = 0;
    // Once readFailsAfter bytes are served, every further read fails. The error is connection
    // reset unless readError is set.
    if (pos_ >= reply_.readFailsAfter) {
      return platform::Fail(reply_.readError ? reply_.readError
                                             : platform::ERROR_INTERNET_CONNECTION_RESET);
    }
    // With a 10-byte body and readFailsAfter 4, an 8-byte read gets 4 bytes and the next read
    // fails. With the default limit, reads past the body return 0 bytes, which marks the end.
    size_t limit = std::min(reply_.body.size(), reply_.readFailsAfter);
    size_t n = std::min<size_t>(count, limit - pos_);
    std::copy_n(reply_.body.data() + pos_, n, buffer);
    pos_ += n;
    *read = uint32_t(n);
    return true;
  }
  bool RetryProxyAuthentication() override {
    ++rec().proxyAsks;
    // No answer left, or a false answer, cancels the retry.
    if (owner_->proxyAnswers.empty()) return platform::Fail(platform::ERROR_CANCELLED);
    bool answer = owner_->proxyAnswers.front();
    owner_->proxyAnswers.pop_front();
    if (!answer) return platform::Fail(platform::ERROR_CANCELLED);
    // The next send of this request gets the next scripted reply.
    if (!owner_->replies.empty()) {
      reply_ = owner_->replies.front();
      owner_->replies.pop_front();
    }
    // The new record copies the old one's target and flags but starts with an empty body and no
    // asks. index_ moves to it, so later sends land there.
    pos_ = 0;
    RecordedRequest again = rec();
    again.body.clear();
    again.proxyAsks = 0;
    owner_->requests.push_back(again);
    index_ = owner_->requests.size() - 1;
    return true;
  }

 private:
  MemoryConnector* owner_;
  size_t index_;
  ScriptedReply reply_;
  size_t pos_ = 0;
};

}  // namespace

MemoryConnector::MemoryConnector() { previous_ = SetKelvaneHttpConnector(this); }

MemoryConnector::~MemoryConnector() { SetKelvaneHttpConnector(previous_); }

std::unique_ptr<KelvaneHttpExchange> MemoryConnector::Open(const KelvaneHttpTarget& target) {
  ScriptedReply reply;
  if (!replies.empty()) {
    reply = replies.front();
    replies.pop_front();
  } else {
    reply.status = 200;  // nothing scripted: an empty reply
  }
  // An open failure sets the last error and records no request.
  if (reply.openError) {
    platform::SetLastError(reply.openError);
    return nullptr;
  }
  RecordedRequest rec;
  rec.target = target;
  requests.push_back(rec);
  return std::make_unique<MemoryExchange>(this, requests.size() - 1, reply);
}

std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

std::string B64(const std::string& ascii) {
  return platform::Utf16ToUtf8(exsup::EncodeString(platform::Widen(ascii)));
}
