#pragma once
// "SendFileEntity": one folder entry, or one block of one file's bytes read
// from the local file at an offset and followed by a CRC-32 trailer.

#include "transfer/executors/KelvaneAbstractExecutor.h"

class KelvaneSendFileEntityExecutor : public KelvaneAbstractExecutor {
 public:
  KelvaneSendFileEntityExecutor();
  ~KelvaneSendFileEntityExecutor() override;

  uint16_t Init(CTessaroExecutorArgument* argument) override;
  TransferResultCode _Exec() override;
  uint16_t Dispose() override { return 0; }
  std::u16string GetMethodName() const override { return u"SendFileEntity"; }

  // The trailer that follows a block: CR LF, "Transfer-CRC:<crc>" padded with
  // blanks to 24 characters, CR LF (28 bytes).
  static std::string MakeTrailer(uint32_t crc);

 protected:
  // Starts the POST for header + block + trailer, writes them and ends it.
  TransferResultCode _SendRequestExAndGetStatusCode(const uint8_t* header, uint32_t headerBytes,
                                                    uint64_t total, int* status);

 private:
  TransferResultCode ReadReply();

  int fileHandle_ = -1;
  const char16_t* sessionId_ = nullptr;
  const char16_t* transferKey_ = nullptr;
  int fileEntryNumber_ = -1;
  bool createFolder_ = false;
  const char16_t* relativePath_ = nullptr;
  int64_t fileLength_ = 0;
  int64_t fileOffset_ = 0;
  int32_t transferSize_ = 0;
};
