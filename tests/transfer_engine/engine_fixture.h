#pragma once
// What the engine's tests share: the English string table and a DEBUG log
// in the test's own folder, a recorder of the engine's notices, a recording
// wait, and rows built without an exchanger.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/KelvaneUtility.h"
#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "platform/text.h"
#include "support/test_env.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTessaroEngineNotice.h"
#include "transfer/engine/CTessaroTransferWait.h"
#include "transfer/engine/CTransportFileEntry.h"

namespace enginetest {

inline std::string Narrow(std::u16string_view text) { return platform::Utf16ToUtf8(text); }
inline std::u16string Wide(std::string_view text) { return platform::Utf8ToUtf16(text); }

// The user text of an id from the English table.
inline std::u16string Text(uint32_t id) { return KelvaneUtility::LoadMessage(id); }

// The English string table and a DEBUG log for one test.
class EngineEnvironment {
 public:
  EngineEnvironment() {
    log_ = std::make_unique<CkvLog>(Wide(testenv::MakeDir("log").string()));
    log_->SetLevel(CkvLog::kDebug);
    CkvLog::SetCurrent(log_.get());
    message_ = std::make_unique<CkvMessage>();
    CkvMessage::SetCurrent(message_.get());
  }
  ~EngineEnvironment() {
    CkvMessage::SetCurrent(nullptr);
    CkvLog::SetCurrent(nullptr);
  }
  std::string LogText() const { return testenv::ReadFile(Narrow(log_->FilePath())); }
  int CountInLog(const std::string& needle) const {
    const std::string text = LogText();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  std::unique_ptr<CkvLog> log_;
  std::unique_ptr<CkvMessage> message_;
};

// Records the engine's notices while it lives.
class NoticeRecorder : public CTessaroEngineNotice {
 public:
  struct Notice {
    std::u16string text;
    std::u16string caption;
    uint32_t style = 0;
  };
  NoticeRecorder() { CTessaroEngineNotice::Set(this); }
  ~NoticeRecorder() override { CTessaroEngineNotice::Set(nullptr); }
  void Show(const std::u16string& text, const std::u16string& caption, uint32_t style) override {
    std::lock_guard<std::mutex> guard(lock_);
    notices_.push_back({text, caption, style});
  }
  std::vector<Notice> Notices() const {
    std::lock_guard<std::mutex> guard(lock_);
    return notices_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Notice> notices_;
};

// A wait on the row that records what it was asked to wait and returns at
// once; a hook may act on each wait (for instance write the row's status).
// Playing the scheduler, it lets a WAITING row run.
class RecordingWait : public CTessaroRowStatusWait {
 public:
  explicit RecordingWait(CTransportFileEntry& row) : CTessaroRowStatusWait(row) {}
  void Wait(uint64_t ms) override {
    std::function<void(uint64_t)> hook;
    {
      std::lock_guard<std::mutex> guard(lock_);
      waits_.push_back(ms);
      hook = hook_;
    }
    if (playScheduler && m_row.GetStatus() == WAITING) m_row.SetStatus(RUNNING);
    if (hook) hook(ms);
  }
  std::atomic<bool> playScheduler{false};
  void SetHook(std::function<void(uint64_t)> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    hook_ = std::move(hook);
  }
  std::vector<uint64_t> Waits() const {
    std::lock_guard<std::mutex> guard(lock_);
    return waits_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<uint64_t> waits_;
  std::function<void(uint64_t)> hook_;
};

// Parameters of an upload (a delivery id) or a download (a receive id).
inline CPexTransportParam* MakeParam(int direction) {
  auto* p = new CPexTransportParam();
  p->m_strServerUrl = u"http://pex.example/pex/";
  p->m_strSessionId = u"SID=c2Vzc2lvbg";
  if (direction == TRANSPORT_UPLOAD) p->m_strDeliveryId = u"DELIV1";
  if (direction == TRANSPORT_DOWNLOAD) p->m_strReceiveId = u"RECV1";
  p->m_nConnectTimeoutSec = 5;
  p->m_nSendTimeoutSec = 5;
  p->m_nRecvTimeoutSec = 5;
  p->m_strClientDescription = u"Tessaro(2.0.2.0)";
  p->m_strLanguage = u"en";
  return p;
}

// A row without an exchanger.
inline std::unique_ptr<CTransportFileEntry> MakeRow(int direction) {
  return std::make_unique<CTransportFileEntry>(MakeParam(direction));
}

}  // namespace enginetest
