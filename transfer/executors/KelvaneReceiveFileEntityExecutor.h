#pragma once
// "ReceiveFileEntity": fetches one entry of a download: a folder to create,
// or one block of one file's bytes with its CRC-32 trailer, written into a
// file below the save folder (created at the first block).

#include "transfer/executors/KelvaneAbstractExecutor.h"

class CTessaroReceiveFileEntityArgument;

class KelvaneReceiveFileEntityExecutor : public KelvaneAbstractExecutor {
 public:
  KelvaneReceiveFileEntityExecutor();
  ~KelvaneReceiveFileEntityExecutor() override;

  uint16_t Init(CTessaroExecutorArgument* argument) override;
  TransferResultCode _Exec() override;
  uint16_t Dispose() override { return 0; }
  std::u16string GetMethodName() const override { return u"ReceiveFileEntity"; }

  // Valid after a result of 0 (the folder path also after 0x1004).
  const char16_t* GetFilePathToWrite() const;
  const char16_t* GetFileRelativePathInResponse() const;
  int GetFileHandleToWrite() const { return fileHandle_; }
  const char16_t* GetFolderName() const;
  const char16_t* GetFileName() const;
  bool IsFolderEntry() const { return folderEntry_; }
  bool IsEndOfFolder() const { return endOfFolder_; }
  bool IsEndOfFile() const { return endOfFile_; }
  int32_t GetEntryNumber() const { return entryNumber_; }
  int32_t GetNumberInFolder() const { return numberInFolder_; }
  int64_t GetReceivedOffset() const { return receivedOffset_; }
  int32_t GetBlockSize() const { return blockSize_; }

 private:
  TransferResultCode ReadEntry(KelvaneLineReader& reader, std::u16string_view entryValue);
  TransferResultCode ParseEntryNumber(std::u16string_view value);
  TransferResultCode ReadEndOfFolder(KelvaneLineReader& reader);
  TransferResultCode ReadFolderEntry(KelvaneLineReader& reader);
  TransferResultCode ReadFileHeader(KelvaneLineReader& reader);
  TransferResultCode OpenLocalFile();
  TransferResultCode ReceiveBlock(KelvaneLineReader& reader);
  // The block's bytes into the file and the trailer's CRC check.
  TransferResultCode ReceiveAndCheckBlock(KelvaneLineReader& reader);
  // Reads a Base64 line value into text.
  static std::u16string Decoded(const KelvaneStringParameter& pair);

  CTessaroReceiveFileEntityArgument* argument_ = nullptr;
  const char16_t* sessionId_ = nullptr;
  const char16_t* transferKey_ = nullptr;
  std::optional<std::u16string> saveFolder_;
  std::optional<std::u16string> relativeFolder_;
  std::optional<std::u16string> filePath_;
  int fileHandle_ = -1;
  int32_t requestedEntry_ = -1;
  int32_t requestedInFolder_ = -1;
  int64_t requestedOffset_ = 0;
  int32_t maximumTransferSize_ = 0;
  bool newEntry_ = false;

  int32_t entryNumber_ = -1;
  int32_t numberInFolder_ = -1;
  bool folderEntry_ = false;
  std::optional<std::u16string> folderName_;
  std::optional<std::u16string> relativePath_;
  std::optional<std::u16string> fileName_;
  bool endOfFolder_ = false;
  int64_t receivedOffset_ = 0;
  bool endOfFile_ = false;
  int32_t blockSize_ = 0;
};
