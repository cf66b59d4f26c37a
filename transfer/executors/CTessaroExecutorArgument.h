#pragma once
// The argument records of the line-protocol steps. The engine fills one per
// step and keeps it alive across the step's attempts. Each starts with the
// connection values every step shares (CTessaroExecutorCommon); its own
// members follow and are assigned by name after construction, except the
// request steps' values, which come in one record. Texts are borrowed from
// the engine (null where a value is absent) unless a member says it holds a
// copy; file descriptors stay the engine's to close.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "transfer/executors/CTessaroExecutorCommon.h"

class CTessaroAccelerationParameters;
class CTessaroTransferProgress;
class KelvaneFileSystemEntry;

using KelvaneStringMap = std::map<std::u16string, std::u16string>;
using KelvaneIntegerMap = std::map<std::u16string, int32_t>;

class CTessaroExecutorArgument {
 public:
  // stateModifier: the transfer's progress observer, set for the two data
  // steps only.
  explicit CTessaroExecutorArgument(const CTessaroExecutorCommon& common,
                                    CTessaroTransferProgress* stateModifier = nullptr);
  virtual ~CTessaroExecutorArgument();

  // Replaces the transfer key; a null key is ignored.
  virtual void UpdateTransferKey(const char16_t* key);

  CTessaroExecutorCommon common;
  CTessaroTransferProgress* stateModifier;
};

// What RequestSending and RequestReceiving carry besides the common values
// (whose session id is the exchange server's session cookie there).
struct CTessaroRequestArgumentValues {
  int retryCount = 0;
  KelvaneStringMap stringParameters;
  KelvaneIntegerMap integerParameters;
  std::vector<KelvaneFileSystemEntry*> entries;  // not owned
  int cryptMethod = -1;                          // below 0: none
  const char16_t* cryptKey = nullptr;
  CTessaroAccelerationParameters* accParameters = nullptr;
  bool accRequested = false;
};

class CTessaroRequestSendingArgument : public CTessaroExecutorArgument {
 public:
  CTessaroRequestSendingArgument(const CTessaroExecutorCommon& common,
                                 const CTessaroRequestArgumentValues& values);
  ~CTessaroRequestSendingArgument() override;

  int retryCount;
  // The message lines; each may be null.
  const char16_t* to = nullptr;
  const char16_t* subject = nullptr;
  const char16_t* body = nullptr;
  KelvaneStringMap stringParameters;             // copy
  KelvaneIntegerMap integerParameters;           // copy
  std::vector<KelvaneFileSystemEntry*> entries;  // copy of the list
  int encryptionMethod;
  std::optional<std::u16string> encryptionKey;  // copy
  CTessaroAccelerationParameters* accParameters;
  bool accRequested;
};

class CTessaroRequestReceivingArgument : public CTessaroExecutorArgument {
 public:
  CTessaroRequestReceivingArgument(const CTessaroExecutorCommon& common,
                                   const CTessaroRequestArgumentValues& values,
                                   const char16_t* messageId);
  ~CTessaroRequestReceivingArgument() override;

  int retryCount;
  const char16_t* messageId;
  KelvaneStringMap stringParameters;
  KelvaneIntegerMap integerParameters;
  std::vector<KelvaneFileSystemEntry*> entries;
  int decryptionMethod;
  std::optional<std::u16string> decryptionKey;
  CTessaroAccelerationParameters* accParameters;
  bool accRequested;
};

class CTessaroSendFileEntityArgument : public CTessaroExecutorArgument {
 public:
  using CTessaroExecutorArgument::CTessaroExecutorArgument;
  ~CTessaroSendFileEntityArgument() override;

  int fileEntryNumber = 0;
  bool createFolder = false;
  const char16_t* relativePath = nullptr;
  int64_t fileLength = 0;
  int64_t fileOffset = 0;
  int transferSize = 0;  // bytes of this block
  int fileHandle = -1;   // open for reading; -1 for a folder entry
};

class CTessaroReceiveFileEntityArgument : public CTessaroExecutorArgument {
 public:
  using CTessaroExecutorArgument::CTessaroExecutorArgument;
  ~CTessaroReceiveFileEntityArgument() override;

  int newEntry = 1;  // 1: no file open yet; 0: continue fileHandle
  int entryNumber = 0;
  int entryNumberInFolder = 0;
  int64_t fileOffset = 0;
  int maximumTransferSize = 0;
  const char16_t* saveFolder = nullptr;
  const char16_t* relativeFolder = nullptr;
  int fileHandle = -1;                     // the file being written; written back by the executor
  std::optional<std::u16string> filePath;  // its path; written back by the executor
};

class CTessaroNotifyReceivingResultArgument : public CTessaroExecutorArgument {
 public:
  using CTessaroExecutorArgument::CTessaroExecutorArgument;
  ~CTessaroNotifyReceivingResultArgument() override;

  const char16_t* messageId = nullptr;
  int receivingResult = 0;  // 0 all entries received, 1 ended before
};

class CTessaroSendArgument : public CTessaroExecutorArgument {
 public:
  using CTessaroExecutorArgument::CTessaroExecutorArgument;
  ~CTessaroSendArgument() override;
};

class CTessaroRequestResumeSendingArgument : public CTessaroExecutorArgument {
 public:
  using CTessaroExecutorArgument::CTessaroExecutorArgument;
  ~CTessaroRequestResumeSendingArgument() override;
};
