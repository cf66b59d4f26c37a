#pragma once
// The argument records of the line-protocol steps. The engine fills one per
// step and keeps it alive across the step's attempts. Texts are borrowed
// from the engine (null where a value is absent) unless a member says it
// holds a copy; file descriptors stay the engine's to close.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class CTessaroAccelerationParameters;
class CTessaroTransferProgress;
class KelvaneFileSystemEntry;

using KelvaneStringMap = std::map<std::u16string, std::u16string>;
using KelvaneIntegerMap = std::map<std::u16string, int32_t>;

class CTessaroExecutorArgument {
 public:
  CTessaroExecutorArgument(const char16_t* url, const char16_t* agent, int connectTimeout,
                           int sendTimeout, int receiveTimeout, const char16_t* sessionId,
                           const char16_t* transferKey, CTessaroTransferProgress* stateModifier);
  virtual ~CTessaroExecutorArgument();

  // Replaces the transfer key; a null key is ignored.
  virtual void UpdateTransferKey(const char16_t* key);

  const char16_t* url;
  const char16_t* agent;
  int connectTimeout;  // seconds
  int sendTimeout;     // seconds
  int receiveTimeout;  // seconds
  const char16_t* sessionId;
  const char16_t* transferKey;
  CTessaroTransferProgress* stateModifier;
};

// What RequestSending and RequestReceiving carry besides the common values.
struct CTessaroRequestArgumentValues {
  const char16_t* url = nullptr;
  const char16_t* agent = nullptr;
  int retryCount = 0;
  int connectTimeout = 0;
  int sendTimeout = 0;
  int receiveTimeout = 0;
  const char16_t* sessionCookie = nullptr;  // name "=" value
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
  // to, subject and body may be null.
  CTessaroRequestSendingArgument(const CTessaroRequestArgumentValues& values, const char16_t* to,
                                 const char16_t* subject, const char16_t* body);
  ~CTessaroRequestSendingArgument() override;

  int retryCount;
  const char16_t* sessionCookie;
  const char16_t* to;
  const char16_t* subject;
  const char16_t* body;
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
  CTessaroRequestReceivingArgument(const CTessaroRequestArgumentValues& values,
                                   const char16_t* messageId);
  ~CTessaroRequestReceivingArgument() override;

  int retryCount;
  const char16_t* sessionCookie;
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
  CTessaroSendFileEntityArgument(const char16_t* url, const char16_t* agent, int connectTimeout,
                                 int sendTimeout, int receiveTimeout, const char16_t* sessionId,
                                 const char16_t* transferKey, int fileEntryNumber,
                                 bool createFolder, const char16_t* relativePath,
                                 int64_t fileLength, int64_t fileOffset, int transferSize,
                                 int fileHandle, CTessaroTransferProgress* stateModifier);
  ~CTessaroSendFileEntityArgument() override;

  int fileEntryNumber;
  bool createFolder;
  const char16_t* relativePath;
  int64_t fileLength;
  int64_t fileOffset;
  int transferSize;
  int fileHandle;  // open for reading; -1 for a folder entry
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

  // Its own session id; the common one stays null.
  const char16_t* fileTransferSessionId = nullptr;
};
