/*
 * Builds the StartAttachment and PushAttachments request commands. Each holds the delivery id,
 * application version and signature plus string and integer parameter lists; PushAttachments also
 * holds a file list. toJson writes the common command members, checks the three required texts
 * through PexWriteRequiredTexts and then adds the lists. dump builds the same fields as text, but
 * only when a debug log entry is installed. Both requests are send-only: deserialize always
 * throws.
 */
#include "pex/TessaroPexAttachmentRequests.h"

#include <new>

#include "pex/PexLog.h"
#include "pex/TessaroPexRequests.h"

namespace {

const char16_t kStartWhere[] = u"CTessaroPexStartAttachmentRequest";
// The push request's own where text has no leading "C".
const char16_t kPushWhere[] = u"TessaroPexPushAttachmentsRequest";

// Both lists as arrays, also when empty.
void WriteParams(nlohmann::json& object, const CTessaroPexStrParamList& strParams,
                 const CTessaroPexIntParamList& intParams) {
  // Each member is set to an empty array before its converter fills it, so an empty list
  // serializes as [] rather than being absent or null.
  object["strParams"] = nlohmann::json::array();
  CTessaroPexRequestCommand::strParamsToJson(strParams, object["strParams"]);
  object["intParams"] = nlohmann::json::array();
  CTessaroPexRequestCommand::intParamsToJson(intParams, object["intParams"]);
}

// The dump text up to and including both parameter lists.
std::u16string DumpText(const CTessaroPexRequestCommand& r, const std::u16string& deliveryId,
                        const std::u16string& appVersion, const std::u16string& appSignature,
                        const CTessaroPexStrParamList& strParams,
                        const CTessaroPexIntParamList& intParams) {
  // The head labels the id as deliveryId. Each parameter list follows after a comma and a space.
  std::u16string text = PexRequestDumpHead(r, u"deliveryId", deliveryId, appVersion, appSignature);
  text += u", ";
  CTessaroPexCommand::dumpStrParams(strParams, text);
  text += u", ";
  CTessaroPexCommand::dumpIntParams(intParams, text);
  return text;
}

}  // namespace

// --- StartAttachment --------------------------------------------------------

CTessaroPexStartAttachmentRequest::CTessaroPexStartAttachmentRequest(
    const std::u16string& d, const std::u16string& v, const std::u16string& s,
    const CTessaroPexStrParamList& sp, const CTessaroPexIntParamList& ip)
    : CTessaroPexRequestCommand(u"StartAttachment"),
      deliveryId(d),
      appVersion(v),
      appSignature(s),
      strParams(sp),
      intParams(ip) {}

CTessaroPexStartAttachmentRequest* CTessaroPexStartAttachmentRequest::create(
    const std::u16string& deliveryId, const std::u16string& appVersion,
    const std::u16string& appSignature, const CTessaroPexStrParamList& strParams,
    const CTessaroPexIntParamList& intParams) {
  try {
    // Returns null only when memory runs out; other constructor failures pass to the caller.
    return new CTessaroPexStartAttachmentRequest(deliveryId, appVersion, appSignature, strParams,
                                                 intParams);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::string CTessaroPexStartAttachmentRequest::toJson() {
  nlohmann::json object = nlohmann::json::object();
  toJsonCommon(object);
  // Each entry gives the member name, the field it comes from, and the line and message reported
  // when that field is empty.
  PexWriteRequiredTexts(kStartWhere, object,
                        {{"deliveryId", &deliveryId, __LINE__,
                          u"The 'deliveryId' field of StartAttachment is empty."},
                         {"appVersion", &appVersion, __LINE__,
                          u"The 'appVersion' field of StartAttachment is empty."},
                         {"appSignature", &appSignature, __LINE__,
                          u"The 'appSignature' field of StartAttachment is empty."}});
  // The parameter lists are added only after all three required texts have passed.
  WriteParams(object, strParams, intParams);
  return serialize(object);
}

void CTessaroPexStartAttachmentRequest::dump() {
  // Returns before any dump text is built when no debug entry is installed, so no string work is
  // done on that path.
  if (PexLogEntry(kPexLogSlotDebug) == nullptr) return;
  PexWriteRequestDump(kStartWhere,
                      DumpText(*this, deliveryId, appVersion, appSignature, strParams, intParams));
}

void CTessaroPexStartAttachmentRequest::deserialize(const nlohmann::json&, const std::u16string&,
                                                    const std::u16string&, const std::u16string&) {
  // This request is never read back from JSON, so any call throws.
  throw CTessaroPexUnsupportedOperationException(kStartWhere, __LINE__);
}

// --- PushAttachments --------------------------------------------------------

CTessaroPexPushAttachmentsRequest::CTessaroPexPushAttachmentsRequest(
    const std::u16string& d, const std::u16string& v, const std::u16string& s,
    const CTessaroPexAttachmentFileList& f, const CTessaroPexStrParamList& sp,
    const CTessaroPexIntParamList& ip)
    : CTessaroPexRequestCommand(u"PushAttachments"),
      deliveryId(d),
      appVersion(v),
      appSignature(s),
      files(f),
      strParams(sp),
      intParams(ip) {}

CTessaroPexPushAttachmentsRequest* CTessaroPexPushAttachmentsRequest::create(
    const std::u16string& deliveryId, const std::u16string& appVersion,
    const std::u16string& appSignature, const CTessaroPexAttachmentFileList& files,
    const CTessaroPexStrParamList& strParams, const CTessaroPexIntParamList& intParams) {
  try {
    // Returns null only when memory runs out; other constructor failures pass to the caller.
    return new CTessaroPexPushAttachmentsRequest(deliveryId, appVersion, appSignature, files,
                                                 strParams, intParams);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::string CTessaroPexPushAttachmentsRequest::toJson() {
  nlohmann::json object = nlohmann::json::object();
  toJsonCommon(object);
  PexWriteRequiredTexts(kPushWhere, object,
                        {{"deliveryId", &deliveryId, __LINE__,
                          u"The 'deliveryId' field of PushAttachments is empty."},
                         {"appVersion", &appVersion, __LINE__,
                          u"The 'appVersion' field of PushAttachments is empty."},
                         {"appSignature", &appSignature, __LINE__,
                          u"The 'appSignature' field of PushAttachments is empty."}});
  // The file list is checked after the required texts, so a request with an empty id and no files
  // reports the id.
  if (files.empty()) {
    throw CTessaroPexUnexpectedJsonFormatException(
        kPushWhere, __LINE__, u"The 'files' field of PushAttachment is empty.");
  }
  // The array is created before filesToJson fills it, matching the parameter lists.
  object["files"] = nlohmann::json::array();
  filesToJson(files, object["files"]);
  WriteParams(object, strParams, intParams);
  return serialize(object);
}

void CTessaroPexPushAttachmentsRequest::dump() {
  if (PexLogEntry(kPexLogSlotDebug) == nullptr) return;
  std::u16string text = DumpText(*this, deliveryId, appVersion, appSignature, strParams, intParams);
  text += u", ";
  // In the dump text the files come after both parameter lists.
  dumpFiles(files, text);
  PexWriteRequestDump(kPushWhere, text);
}

void CTessaroPexPushAttachmentsRequest::deserialize(const nlohmann::json&, const std::u16string&,
                                                    const std::u16string&, const std::u16string&) {
  // Like StartAttachment, this request is send-only, and any call throws.
  throw CTessaroPexUnsupportedOperationException(kPushWhere, __LINE__);
}
