/*
 * Declares the StartUpload response, whose public fields deserialize fills from the reply and dump
 * logs. The member initializers are the values in effect wherever deserialize does not overwrite
 * them. Instances come only from create, and the caller takes ownership of the returned pointer.
 */
#pragma once
// The reply to StartUpload: the transfer server URL, the upload's tuning
// values, optional mail texts, user codes, the files to send and string
// parameters.

#include "pex/TessaroPexCommand.h"

class CTessaroPexStartUploadResponse : public CTessaroPexResponseCommand {
 public:
  static CTessaroPexStartUploadResponse* create();
  void dump() override;
  void deserialize(const nlohmann::json& element, const std::u16string& msgCode,
                   const std::u16string& messageContents,
                   const std::u16string& resultText) override;
  // With result 4, a 1 here makes serverUrl required.
  int32_t getAppAvailableReaction() const override { return appAvailableReaction; }

  int32_t appAvailableReaction = 0;
  std::u16string serverUrl;
  int32_t sendDivSize = 102400;
  int32_t connectTimeOutSec = 30;
  int32_t sendTimeOutSec = 30;
  int32_t recvTimeOutSec = 30;
  int32_t transferRetryCount = 10;
  int32_t transferRetryIntervalSec = 5;
  int32_t transportAccMultiplicity = 0;
  int32_t maxPathLength = 230;
  int32_t accSendDivSize = 262144;
  int32_t accConnectTimeoutSec = 300;
  int32_t accSendHandleTimeoutSec = 360;
  int32_t accMaximumBufferCapacity = 8388608;
  int32_t accFlowControl = 1;
  int32_t accQoSLimitReq = -1;
  int32_t accQoSGuaranteeReq = -1;
  int32_t accGatherThreshold = 10485760;
  int32_t accLogLevel = 3;
  std::u16string uploadNGFileList;
  std::u16string addressTo;
  std::u16string addressCc;
  std::u16string subject;
  std::u16string message;
  int32_t messageRetryCount = 0;
  int32_t messageRetryIntervalSec = 0;
  std::u16string userID;
  std::u16string orgCode;
  // Replaced only when every element of the reply's files list was read.
  CTessaroPexAttachmentFileList files;
  CTessaroPexStrParamList strParams;

 protected:
  const char16_t* className() const override { return u"CTessaroPexStartUploadResponse"; }

 private:
  // Private, so create is the only way to build one.
  CTessaroPexStartUploadResponse() = default;
};
