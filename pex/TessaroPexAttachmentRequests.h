#pragma once
// The request commands of the attachment panel: StartAttachment (asks the
// server for the delivery's upload limits) and PushAttachments (registers
// the chosen files and folders with the delivery). Each is built by its
// static `create` (null when memory runs out) and never changes afterwards.
// Unlike the transfer manager's requests, empty parameter lists go out as
// empty arrays.

#include <string>

#include "pex/TessaroPexCommand.h"

class CTessaroPexStartAttachmentRequest : public CTessaroPexRequestCommand {
 public:
  static CTessaroPexStartAttachmentRequest* create(const std::u16string& deliveryId,
                                                   const std::u16string& appVersion,
                                                   const std::u16string& appSignature,
                                                   const CTessaroPexStrParamList& strParams,
                                                   const CTessaroPexIntParamList& intParams);
  std::string toJson() override;
  void dump() override;
  void deserialize(const nlohmann::json&, const std::u16string&, const std::u16string&,
                   const std::u16string&) override;

  const std::u16string deliveryId, appVersion, appSignature;
  const CTessaroPexStrParamList strParams;
  const CTessaroPexIntParamList intParams;

 private:
  CTessaroPexStartAttachmentRequest(const std::u16string& d, const std::u16string& v,
                                    const std::u16string& s, const CTessaroPexStrParamList& sp,
                                    const CTessaroPexIntParamList& ip);
};

class CTessaroPexPushAttachmentsRequest : public CTessaroPexRequestCommand {
 public:
  static CTessaroPexPushAttachmentsRequest* create(const std::u16string& deliveryId,
                                                   const std::u16string& appVersion,
                                                   const std::u16string& appSignature,
                                                   const CTessaroPexAttachmentFileList& files,
                                                   const CTessaroPexStrParamList& strParams,
                                                   const CTessaroPexIntParamList& intParams);
  // Refuses an empty files list after the three texts.
  std::string toJson() override;
  void dump() override;
  void deserialize(const nlohmann::json&, const std::u16string&, const std::u16string&,
                   const std::u16string&) override;

  const std::u16string deliveryId, appVersion, appSignature;
  const CTessaroPexAttachmentFileList files;
  const CTessaroPexStrParamList strParams;
  const CTessaroPexIntParamList intParams;

 private:
  CTessaroPexPushAttachmentsRequest(const std::u16string& d, const std::u16string& v,
                                    const std::u16string& s,
                                    const CTessaroPexAttachmentFileList& files,
                                    const CTessaroPexStrParamList& sp,
                                    const CTessaroPexIntParamList& ip);
};
