#pragma once
// "RequestResumeSending": asks where an interrupted upload continues: the
// file entry, its relative path and the bytes the server already holds.

#include "transfer/executors/KelvaneAbstractExecutor.h"

class CTessaroRequestResumeSendingExecutor : public KelvaneAbstractExecutor {
 public:
  CTessaroRequestResumeSendingExecutor();
  ~CTessaroRequestResumeSendingExecutor() override;

  uint16_t Init(CTessaroExecutorArgument* argument) override;
  TransferResultCode _Exec() override;
  uint16_t Dispose() override { return 0; }
  std::u16string GetMethodName() const override { return u"RequestResumeSending"; }

  // 0 when the code is the number 2 (no entry to resume), else 0x4005.
  static TransferResultCode CheckIFCodeIsResumingEntryNotFound(std::u16string_view code);

  // Valid after a result of 0: entry -1, no path and length 0 when the
  // server knows no entry to resume.
  int GetResumeEntryNumber() const { return entryNumber_; }
  const char16_t* GetResumeRelativePath() const;
  int64_t GetResumeFileLength() const { return fileLength_; }

 private:
  TransferResultCode ReadResumeEntry(KelvaneLineReader& reader);

  const char16_t* sessionId_ = nullptr;
  int entryNumber_ = 0;
  std::optional<std::u16string> relativePath_;
  int64_t fileLength_ = 0;
};
