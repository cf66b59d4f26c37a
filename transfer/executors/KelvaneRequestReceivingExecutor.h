#pragma once
// "RequestReceiving": opens a download of one message (or of single items of
// it) and receives the file-transfer session and the number of entries.

#include <map>
#include <vector>

#include "transfer/executors/KelvaneAbstractExecutor.h"

class KelvaneFileSystemEntry;

class KelvaneRequestReceivingExecutor : public KelvaneAbstractExecutor {
 public:
  KelvaneRequestReceivingExecutor();
  ~KelvaneRequestReceivingExecutor() override;

  // 0x1001 when the argument names no message.
  uint16_t Init(CTessaroExecutorArgument* argument) override;
  TransferResultCode _Exec() override;
  uint16_t Dispose() override { return 0; }
  std::u16string GetMethodName() const override { return u"RequestReceiving"; }

  // Valid after a result of 0.
  const KelvaneSessionReply& GetSession() const { return session_; }

 private:
  void Reset();

  uint32_t retryCount_ = 0;
  uint32_t connectTimeout_ = 0;
  uint32_t sendTimeout_ = 0;
  uint32_t receiveTimeout_ = 0;
  const CTessaroAccelerationParameters* acc_ = nullptr;
  const char16_t* messageId_ = nullptr;
  int receivingType_ = 0;
  std::map<std::u16string, std::u16string> strings_;
  std::map<std::u16string, int32_t> integers_;
  std::vector<KelvaneFileSystemEntry*> entries_;
  int decryptionMethod_ = -1;
  std::optional<std::u16string> decryptionKey_;
  bool accRequested_ = false;
  KelvaneSessionReply session_;
};
