/*
 * Declares the StartDownload response and the value types it holds. deserialize fills the public
 * fields: either one CTessaroPexSingleMessageId whose CTessaroPexDataPath entries carry the counts
 * and sizes, or CTessaroPexMultipleMessageId entries that carry their own. The response owns the
 * single message id through a unique_ptr and holds the lists by value. The member initializers are
 * the values in effect wherever deserialize does not overwrite them.
 */
#pragma once
// The reply to StartDownload: the transfer server URL, the download's tuning
// values, user codes, string parameters and what to download: one message
// with its data paths, or a list of messages.

#include <memory>

#include "pex/TessaroPexCommand.h"

// One path of the single message; the reply must give path, fileCount and size for each one.
class CTessaroPexDataPath {
 public:
  virtual ~CTessaroPexDataPath() = default;
  std::u16string path;
  uint32_t fileCount = 0;
  int64_t size = 0;
};

class CTessaroPexSingleMessageId {
 public:
  virtual ~CTessaroPexSingleMessageId() = default;
  std::u16string messageId;
  std::u16string from;
  std::u16string subject;
  // Starts at -1 and is replaced when the reply carries decryptionMethod.
  int32_t decryptionMethod = -1;
  std::u16string decryptionPassword;
  std::vector<CTessaroPexDataPath> dataPaths;
};

class CTessaroPexMultipleMessageId {
 public:
  virtual ~CTessaroPexMultipleMessageId() = default;
  std::u16string messageId;
  std::u16string from;
  std::u16string subject;
  uint32_t fileCount = 0;
  int64_t size = 0;
  int32_t decryptionMethod = -1;
  std::u16string decryptionPassword;
};

class CTessaroPexStartDownloadResponse : public CTessaroPexResponseCommand {
 public:
  static CTessaroPexStartDownloadResponse* create();
  void dump() override;
  void deserialize(const nlohmann::json& element, const std::u16string& msgCode,
                   const std::u16string& messageContents,
                   const std::u16string& resultText) override;
  // The value read from the reply, or 0 if it was not read. When result is 4, a 1 here makes
  // serverUrl and a message id required.
  int32_t getAppAvailableReaction() const override { return appAvailableReaction; }

  // The single message id; raises CTessaroPexIllegalStateException when the
  // reply carried none. The response keeps ownership.
  CTessaroPexSingleMessageId* getSingleMessageId() const;

  int32_t appAvailableReaction = 0;
  std::u16string serverUrl;
  uint32_t localWorkKSize = 0;
  int32_t recvDivSize = 102400;
  int32_t connectTimeOutSec = 30;
  int32_t sendTimeOutSec = 30;
  int32_t recvTimeOutSec = 30;
  int32_t transferRetryCount = 10;
  int32_t transferRetryIntervalSec = 5;
  int32_t transportAccMultiplicity = 0;
  int32_t accRecvDivSize = 262144;
  int32_t accConnectTimeoutSec = 300;
  int32_t accRecvHandleTimeoutSec = 360;
  int32_t accMaximumBufferCapacity = 8388608;
  int32_t accFlowControl = 1;
  int32_t accQoSLimitReq = -1;
  int32_t accQoSGuaranteeReq = -1;
  int32_t accScatterThreshold = 10485760;
  int32_t accLogLevel = 3;
  int32_t messageRetryCount = 0;
  int32_t messageRetryIntervalSec = 0;
  std::u16string userID;
  std::u16string orgCode;
  // Stays null until a non-empty singleMessageId value is read.
  std::unique_ptr<CTessaroPexSingleMessageId> singleMessageId;
  // Empty elements of the reply's list are left out, so the size can be smaller than the list's.
  std::vector<CTessaroPexMultipleMessageId> multipleMessageIds;
  CTessaroPexStrParamList strParams;

 protected:
  const char16_t* className() const override { return u"CTessaroPexStartDownloadResponse"; }

 private:
  // Private, so instances come only from create.
  CTessaroPexStartDownloadResponse() = default;
  void _deserializeSingleMessageId(const nlohmann::json& value);
  void _deserializeDataPaths(const nlohmann::json& value);
  void _deserializeMultipleMessageIds(const nlohmann::json& value);
};
