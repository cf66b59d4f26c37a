/*
 * Constructors for the step argument records. Each request step copies its maps, its entry list
 * and the crypt key out of one CTessaroRequestArgumentValues. The entry pointers, accParameters
 * and messageId stay borrowed from the caller.
 */
#include "transfer/executors/CTessaroExecutorArgument.h"

namespace {
// A null key stays absent instead of becoming an empty string, so a step without a key can be told
// apart from one with an empty key.
std::optional<std::u16string> CopyOf(const char16_t* text) {
  if (!text) return std::nullopt;
  return std::u16string(text);
}
}  // namespace

CTessaroExecutorArgument::CTessaroExecutorArgument(const CTessaroExecutorCommon& common,
                                                   CTessaroTransferProgress* stateModifier)
    : common(common), stateModifier(stateModifier) {}

CTessaroExecutorArgument::~CTessaroExecutorArgument() = default;

void CTessaroExecutorArgument::UpdateTransferKey(const char16_t* key) {
  // A null key leaves the previous transfer key in place.
  if (key) common.transferKey = key;
}

// The base is built with no state modifier, since only the data steps report progress.
CTessaroRequestSendingArgument::CTessaroRequestSendingArgument(
    const CTessaroExecutorCommon& common, const CTessaroRequestArgumentValues& v)
    : CTessaroExecutorArgument(common),
      retryCount(v.retryCount),
      stringParameters(v.stringParameters),
      integerParameters(v.integerParameters),
      entries(v.entries),
      encryptionMethod(v.cryptMethod),
      encryptionKey(CopyOf(v.cryptKey)),
      accParameters(v.accParameters),
      accRequested(v.accRequested) {}

CTessaroRequestSendingArgument::~CTessaroRequestSendingArgument() = default;

CTessaroRequestReceivingArgument::CTessaroRequestReceivingArgument(
    const CTessaroExecutorCommon& common, const CTessaroRequestArgumentValues& v,
    const char16_t* messageId)
    : CTessaroExecutorArgument(common),
      retryCount(v.retryCount),
      messageId(messageId),
      stringParameters(v.stringParameters),
      integerParameters(v.integerParameters),
      entries(v.entries),
      decryptionMethod(v.cryptMethod),
      decryptionKey(CopyOf(v.cryptKey)),
      accParameters(v.accParameters),
      accRequested(v.accRequested) {}

CTessaroRequestReceivingArgument::~CTessaroRequestReceivingArgument() = default;

CTessaroSendFileEntityArgument::~CTessaroSendFileEntityArgument() = default;
CTessaroReceiveFileEntityArgument::~CTessaroReceiveFileEntityArgument() = default;
CTessaroNotifyReceivingResultArgument::~CTessaroNotifyReceivingResultArgument() = default;
CTessaroSendArgument::~CTessaroSendArgument() = default;
CTessaroRequestResumeSendingArgument::~CTessaroRequestResumeSendingArgument() = default;
