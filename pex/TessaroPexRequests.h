#pragma once
// The request commands of the transfer manager: StartUpload, StartDownload,
// EndUpload and EndDownload. Each is built by its static `create` (null when
// memory runs out) and never changes afterwards.

#include <string>

#include "pex/TessaroPexCommand.h"

// One text member of a request body: its key, the member and, when it is
// empty, the line and message of the refusal.
struct PexRequiredText {
  const char* key;
  const std::u16string* value;
  int line;
  const char16_t* message;
};

// Shared by the requests: writes the texts in order, refusing the first
// empty one with CTessaroPexUnexpectedJsonFormatException.
void PexWriteRequiredTexts(const char16_t* where, nlohmann::json& object,
                           std::initializer_list<PexRequiredText> texts);

// The head of a request's dump text: commandName "(" type "):" idName "=" id
// ", appVersion=" version ", appSignature=" and the signature masked.
std::u16string PexRequestDumpHead(const CTessaroPexRequestCommand& request, const char16_t* idName,
                                  const std::u16string& id, const std::u16string& version,
                                  const std::u16string& signature);
// Writes a dump text as the one "%ls" DEBUG line of `where`'s "dump".
void PexWriteRequestDump(const char16_t* where, const std::u16string& text);

class CTessaroPexStartUploadRequest : public CTessaroPexRequestCommand {
 public:
  static CTessaroPexStartUploadRequest* create(const std::u16string& deliveryId,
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
  CTessaroPexStartUploadRequest(const std::u16string& d, const std::u16string& v,
                                const std::u16string& s, const CTessaroPexStrParamList& sp,
                                const CTessaroPexIntParamList& ip);
};

class CTessaroPexStartDownloadRequest : public CTessaroPexRequestCommand {
 public:
  static CTessaroPexStartDownloadRequest* create(const std::u16string& receiveId,
                                                 const std::u16string& appVersion,
                                                 const std::u16string& appSignature,
                                                 const CTessaroPexStrParamList& strParams,
                                                 const CTessaroPexIntParamList& intParams);
  std::string toJson() override;
  void dump() override;
  void deserialize(const nlohmann::json&, const std::u16string&, const std::u16string&,
                   const std::u16string&) override;

  const std::u16string receiveId, appVersion, appSignature;
  const CTessaroPexStrParamList strParams;
  const CTessaroPexIntParamList intParams;

 private:
  CTessaroPexStartDownloadRequest(const std::u16string& r, const std::u16string& v,
                                  const std::u16string& s, const CTessaroPexStrParamList& sp,
                                  const CTessaroPexIntParamList& ip);
};

class CTessaroPexEndUploadRequest : public CTessaroPexRequestCommand {
 public:
  static CTessaroPexEndUploadRequest* create(const std::u16string& deliveryId,
                                             const std::u16string& appVersion,
                                             const std::u16string& appSignature);
  std::string toJson() override;
  void dump() override;
  void deserialize(const nlohmann::json&, const std::u16string&, const std::u16string&,
                   const std::u16string&) override;

  const std::u16string deliveryId, appVersion, appSignature;

 private:
  CTessaroPexEndUploadRequest(const std::u16string& d, const std::u16string& v,
                              const std::u16string& s);
};

class CTessaroPexEndDownloadRequest : public CTessaroPexRequestCommand {
 public:
  static CTessaroPexEndDownloadRequest* create(const std::u16string& receiveId,
                                               const std::u16string& appVersion,
                                               const std::u16string& appSignature,
                                               const std::u16string& messageId);
  std::string toJson() override;
  void dump() override;
  void deserialize(const nlohmann::json&, const std::u16string&, const std::u16string&,
                   const std::u16string&) override;

  const std::u16string receiveId, appVersion, appSignature, messageId;

 private:
  CTessaroPexEndDownloadRequest(const std::u16string& r, const std::u16string& v,
                                const std::u16string& s, const std::u16string& m);
};
