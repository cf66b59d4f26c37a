#pragma once
// "RequestSending": announces an upload (settings, message texts, extra
// parameters, top-level folders and files with their sizes) and receives the
// file-transfer session.

#include <map>
#include <vector>

#include "transfer/executors/KelvaneAbstractExecutor.h"

class KelvaneFileSystemEntry;

class KelvaneRequestSendingExecutor : public KelvaneAbstractExecutor {
 public:
  KelvaneRequestSendingExecutor();
  ~KelvaneRequestSendingExecutor() override;

  uint16_t Init(CTessaroExecutorArgument* argument) override;
  TransferResultCode _Exec() override;
  uint16_t Dispose() override { return 0; }
  std::u16string GetMethodName() const override { return u"RequestSending"; }

  // Valid after a result of 0.
  const KelvaneSessionReply& GetSession() const { return session_; }

 private:
  void Reset();

  uint32_t retryCount_ = 0;
  uint32_t connectTimeout_ = 0;
  uint32_t sendTimeout_ = 0;
  uint32_t receiveTimeout_ = 0;
  const CTessaroAccelerationParameters* acc_ = nullptr;
  const char16_t* to_ = nullptr;
  const char16_t* subject_ = nullptr;
  const char16_t* body_ = nullptr;
  std::map<std::u16string, std::u16string> strings_;
  std::map<std::u16string, int32_t> integers_;
  std::vector<KelvaneFileSystemEntry*> entries_;
  int encryptionMethod_ = -1;
  std::optional<std::u16string> encryptionKey_;
  bool accRequested_ = false;
  KelvaneSessionReply session_;
};
