#pragma once
// "NotifyReceivingResult": tells the transfer server how a download ended
// (0 every entry received, 1 ended before).

#include "transfer/executors/KelvaneAbstractExecutor.h"

class KelvaneNotifyReceivingResultExecutor : public KelvaneAbstractExecutor {
 public:
  KelvaneNotifyReceivingResultExecutor();
  ~KelvaneNotifyReceivingResultExecutor() override;

  uint16_t Init(CTessaroExecutorArgument* argument) override;
  TransferResultCode _Exec() override;
  uint16_t Dispose() override { return 0; }
  std::u16string GetMethodName() const override { return u"NotifyReceivingResult"; }

 private:
  const char16_t* sessionId_ = nullptr;
  const char16_t* messageId_ = nullptr;
  int receivingResult_ = 0;
};
