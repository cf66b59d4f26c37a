#pragma once
// "Send": commits an upload once every file entity has been sent.

#include "transfer/executors/KelvaneAbstractExecutor.h"

class KelvaneSendExecutor : public KelvaneAbstractExecutor {
 public:
  KelvaneSendExecutor();
  ~KelvaneSendExecutor() override;

  uint16_t Init(CTessaroExecutorArgument* argument) override;
  TransferResultCode _Exec() override;
  uint16_t Dispose() override { return 0; }
  std::u16string GetMethodName() const override { return u"Send"; }

 private:
  const char16_t* sessionId_ = nullptr;
};
