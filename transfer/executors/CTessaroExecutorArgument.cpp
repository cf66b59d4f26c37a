#include "transfer/executors/CTessaroExecutorArgument.h"

namespace {
std::optional<std::u16string> CopyOf(const char16_t* text) {
  if (!text) return std::nullopt;
  return std::u16string(text);
}
}  // namespace

CTessaroExecutorArgument::CTessaroExecutorArgument(const char16_t* url, const char16_t* agent,
                                                   int connectTimeout, int sendTimeout,
                                                   int receiveTimeout, const char16_t* sessionId,
                                                   const char16_t* transferKey,
                                                   CTessaroTransferProgress* stateModifier)
    : url(url),
      agent(agent),
      connectTimeout(connectTimeout),
      sendTimeout(sendTimeout),
      receiveTimeout(receiveTimeout),
      sessionId(sessionId),
      transferKey(transferKey),
      stateModifier(stateModifier) {}

CTessaroExecutorArgument::~CTessaroExecutorArgument() = default;

void CTessaroExecutorArgument::UpdateTransferKey(const char16_t* key) {
  if (key) transferKey = key;
}

CTessaroRequestSendingArgument::CTessaroRequestSendingArgument(
    const CTessaroRequestArgumentValues& v, const char16_t* to, const char16_t* subject,
    const char16_t* body)
    : CTessaroExecutorArgument(v.url, v.agent, v.connectTimeout, v.sendTimeout, v.receiveTimeout,
                               nullptr, nullptr, nullptr),
      retryCount(v.retryCount),
      sessionCookie(v.sessionCookie),
      to(to),
      subject(subject),
      body(body),
      stringParameters(v.stringParameters),
      integerParameters(v.integerParameters),
      entries(v.entries),
      encryptionMethod(v.cryptMethod),
      encryptionKey(CopyOf(v.cryptKey)),
      accParameters(v.accParameters),
      accRequested(v.accRequested) {}

CTessaroRequestSendingArgument::~CTessaroRequestSendingArgument() = default;

CTessaroRequestReceivingArgument::CTessaroRequestReceivingArgument(
    const CTessaroRequestArgumentValues& v, const char16_t* messageId)
    : CTessaroExecutorArgument(v.url, v.agent, v.connectTimeout, v.sendTimeout, v.receiveTimeout,
                               nullptr, nullptr, nullptr),
      retryCount(v.retryCount),
      sessionCookie(v.sessionCookie),
      messageId(messageId),
      stringParameters(v.stringParameters),
      integerParameters(v.integerParameters),
      entries(v.entries),
      decryptionMethod(v.cryptMethod),
      decryptionKey(CopyOf(v.cryptKey)),
      accParameters(v.accParameters),
      accRequested(v.accRequested) {}

CTessaroRequestReceivingArgument::~CTessaroRequestReceivingArgument() = default;

CTessaroSendFileEntityArgument::CTessaroSendFileEntityArgument(
    const char16_t* url, const char16_t* agent, int connectTimeout, int sendTimeout,
    int receiveTimeout, const char16_t* sessionId, const char16_t* transferKey, int fileEntryNumber,
    bool createFolder, const char16_t* relativePath, int64_t fileLength, int64_t fileOffset,
    int transferSize, int fileHandle, CTessaroTransferProgress* stateModifier)
    : CTessaroExecutorArgument(url, agent, connectTimeout, sendTimeout, receiveTimeout, sessionId,
                               transferKey, stateModifier),
      fileEntryNumber(fileEntryNumber),
      createFolder(createFolder),
      relativePath(relativePath),
      fileLength(fileLength),
      fileOffset(fileOffset),
      transferSize(transferSize),
      fileHandle(fileHandle) {}

CTessaroSendFileEntityArgument::~CTessaroSendFileEntityArgument() = default;
CTessaroReceiveFileEntityArgument::~CTessaroReceiveFileEntityArgument() = default;
CTessaroNotifyReceivingResultArgument::~CTessaroNotifyReceivingResultArgument() = default;
CTessaroSendArgument::~CTessaroSendArgument() = default;
CTessaroRequestResumeSendingArgument::~CTessaroRequestResumeSendingArgument() = default;
