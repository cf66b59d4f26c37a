/*
 * Builds the four request commands of a transfer and turns them into JSON bodies and debug dumps.
 * Each create wraps the private constructor so that running out of memory yields null instead of
 * an exception. toJson first writes the fields shared by every command, then the required texts in
 * order, refusing the request at the first empty one, then any parameter lists, and finally
 * serializes. dump builds its text only when a DEBUG log entry exists and masks the signature.
 * deserialize throws for every request, because these objects are only sent and never read back.
 */
#include "pex/TessaroPexRequests.h"

#include <new>

#include "pex/PexLog.h"
#include "pex/TessaroPexUtility.h"
#include "platform/mask.h"

void PexWriteRequestDump(const char16_t* where, const std::u16string& text) {
  // Logs the whole text as one DEBUG line, tagged with `where` and the method name "dump".
  PexLogDebug(where, u"dump", __LINE__, u"%ls", text);
}

std::u16string PexRequestDumpHead(const CTessaroPexRequestCommand& r, const char16_t* idName,
                                  const std::u16string& id, const std::u16string& version,
                                  const std::u16string& signature) {
  // For example, EndUpload with deliveryId D1 and version 2.0 gives
  // "EndUpload(<type>):deliveryId=D1, appVersion=2.0, appSignature=" followed by the masked
  // signature; the raw signature never reaches the log.
  return r.commandName() + u"(" + r.type() + u"):" + idName + u"=" + id + u", appVersion=" +
         version + u", appSignature=" + platform::MaskSecret(signature);
}

void PexWriteRequiredTexts(const char16_t* where, nlohmann::json& object,
                           std::initializer_list<PexRequiredText> texts) {
  // Texts are checked in the order listed. If appVersion of StartUpload is empty, deliveryId has
  // already been written and the throw carries appVersion's line and message; appSignature is
  // never looked at. The partly filled object is lost because the exception leaves toJson.
  for (const PexRequiredText& t : texts) {
    if (t.value->empty()) throw CTessaroPexUnexpectedJsonFormatException(where, t.line, t.message);
    // The body holds UTF-8, so each UTF-16 member is converted before it is stored.
    object[t.key] = CTessaroPexUtility::wideToUtf8(*t.value);
  }
}

// --- StartUpload ------------------------------------------------------------

CTessaroPexStartUploadRequest::CTessaroPexStartUploadRequest(const std::u16string& d,
                                                             const std::u16string& v,
                                                             const std::u16string& s,
                                                             const CTessaroPexStrParamList& sp,
                                                             const CTessaroPexIntParamList& ip)
    : CTessaroPexRequestCommand(u"StartUpload"),
      deliveryId(d),
      appVersion(v),
      appSignature(s),
      strParams(sp),
      intParams(ip) {}

// Copying the strings and lists in the constructor can also throw bad_alloc, and that case returns
// null too; any other exception still reaches the caller.
CTessaroPexStartUploadRequest* CTessaroPexStartUploadRequest::create(
    const std::u16string& deliveryId, const std::u16string& appVersion,
    const std::u16string& appSignature, const CTessaroPexStrParamList& strParams,
    const CTessaroPexIntParamList& intParams) {
  try {
    return new CTessaroPexStartUploadRequest(deliveryId, appVersion, appSignature, strParams,
                                             intParams);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::string CTessaroPexStartUploadRequest::toJson() {
  const char16_t* where = u"CTessaroPexStartUploadRequest";
  nlohmann::json object = nlohmann::json::object();
  // The fields common to all commands go in first, before the request's own fields.
  toJsonCommon(object);
  PexWriteRequiredTexts(
      where, object,
      {{"deliveryId", &deliveryId, __LINE__, u"The 'deliveryId' field of StartUpload is empty."},
       {"appVersion", &appVersion, __LINE__, u"The 'appVersion' field of StartUpload is empty."},
       {"appSignature", &appSignature, __LINE__,
        u"The 'appSignature' field of StartUpload is empty."}});
  // The key is set to null before the helper fills it, so whatever strParamsToJson leaves
  // untouched is sent as null.
  object["strParams"] = nullptr;
  strParamsToJson(strParams, object["strParams"]);
  object["intParams"] = nullptr;
  intParamsToJson(intParams, object["intParams"]);
  // serialize turns the finished object into the body text returned to the sender.
  return serialize(object);
}

void CTessaroPexStartUploadRequest::dump() {
  // Returns before any string work when DEBUG logging has no entry, so a dump costs nothing in
  // that case.
  if (PexLogEntry(kPexLogSlotDebug) == nullptr) return;
  std::u16string text =
      PexRequestDumpHead(*this, u"deliveryId", deliveryId, appVersion, appSignature);
  text += u", ";
  // The parameter lists follow the head, each one preceded by ", ".
  dumpStrParams(strParams, text);
  text += u", ";
  dumpIntParams(intParams, text);
  PexWriteRequestDump(u"CTessaroPexStartUploadRequest", text);
}

void CTessaroPexStartUploadRequest::deserialize(const nlohmann::json&, const std::u16string&,
                                                const std::u16string&, const std::u16string&) {
  // Requests are only sent, so building one from a reply is refused with an exception.
  throw CTessaroPexUnsupportedOperationException(u"CTessaroPexStartUploadRequest", __LINE__);
}

// --- StartDownload ----------------------------------------------------------

CTessaroPexStartDownloadRequest::CTessaroPexStartDownloadRequest(const std::u16string& r,
                                                                 const std::u16string& v,
                                                                 const std::u16string& s,
                                                                 const CTessaroPexStrParamList& sp,
                                                                 const CTessaroPexIntParamList& ip)
    : CTessaroPexRequestCommand(u"StartDownload"),
      receiveId(r),
      appVersion(v),
      appSignature(s),
      strParams(sp),
      intParams(ip) {}

// Same memory rule as StartUpload: a bad_alloc from new or from the member copies comes back as
// null.
CTessaroPexStartDownloadRequest* CTessaroPexStartDownloadRequest::create(
    const std::u16string& receiveId, const std::u16string& appVersion,
    const std::u16string& appSignature, const CTessaroPexStrParamList& strParams,
    const CTessaroPexIntParamList& intParams) {
  try {
    return new CTessaroPexStartDownloadRequest(receiveId, appVersion, appSignature, strParams,
                                               intParams);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::string CTessaroPexStartDownloadRequest::toJson() {
  const char16_t* where = u"CTessaroPexStartDownloadRequest";
  nlohmann::json object = nlohmann::json::object();
  toJsonCommon(object);
  // Same order as StartUpload with receiveId in place of deliveryId; the first empty one of the
  // three texts stops the body.
  PexWriteRequiredTexts(
      where, object,
      {{"receiveId", &receiveId, __LINE__, u"The 'receiveId' field of StartDownload is empty."},
       {"appVersion", &appVersion, __LINE__, u"The 'appVersion' field of StartDownload is empty."},
       {"appSignature", &appSignature, __LINE__,
        u"The 'appSignature' field of StartDownload is empty."}});
  object["strParams"] = nullptr;
  strParamsToJson(strParams, object["strParams"]);
  object["intParams"] = nullptr;
  intParamsToJson(intParams, object["intParams"]);
  return serialize(object);
}

void CTessaroPexStartDownloadRequest::dump() {
  // No text is built unless a DEBUG log entry exists.
  if (PexLogEntry(kPexLogSlotDebug) == nullptr) return;
  std::u16string text =
      PexRequestDumpHead(*this, u"receiveId", receiveId, appVersion, appSignature);
  text += u", ";
  dumpStrParams(strParams, text);
  text += u", ";
  dumpIntParams(intParams, text);
  PexWriteRequestDump(u"CTessaroPexStartDownloadRequest", text);
}

void CTessaroPexStartDownloadRequest::deserialize(const nlohmann::json&, const std::u16string&,
                                                  const std::u16string&, const std::u16string&) {
  // Refused like every other request.
  throw CTessaroPexUnsupportedOperationException(u"CTessaroPexStartDownloadRequest", __LINE__);
}

// --- EndUpload --------------------------------------------------------------

CTessaroPexEndUploadRequest::CTessaroPexEndUploadRequest(const std::u16string& d,
                                                         const std::u16string& v,
                                                         const std::u16string& s)
    : CTessaroPexRequestCommand(u"EndUpload"), deliveryId(d), appVersion(v), appSignature(s) {}

CTessaroPexEndUploadRequest* CTessaroPexEndUploadRequest::create(
    const std::u16string& deliveryId, const std::u16string& appVersion,
    const std::u16string& appSignature) {
  try {
    // EndUpload carries no parameter lists, only its three texts.
    return new CTessaroPexEndUploadRequest(deliveryId, appVersion, appSignature);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::string CTessaroPexEndUploadRequest::toJson() {
  nlohmann::json object = nlohmann::json::object();
  toJsonCommon(object);
  // All three texts are required; an empty one throws before serialize runs.
  PexWriteRequiredTexts(
      u"CTessaroPexEndUploadRequest", object,
      {{"deliveryId", &deliveryId, __LINE__, u"The 'deliveryId' field of EndUpload is empty."},
       {"appVersion", &appVersion, __LINE__, u"The 'appVersion' field of EndUpload is empty."},
       {"appSignature", &appSignature, __LINE__,
        u"The 'appSignature' field of EndUpload is empty."}});
  // The body holds only the common fields and the three texts.
  return serialize(object);
}

void CTessaroPexEndUploadRequest::dump() {
  // The dump is just the shared head, since this request has no lists.
  if (PexLogEntry(kPexLogSlotDebug) == nullptr) return;
  PexWriteRequestDump(
      u"CTessaroPexEndUploadRequest",
      PexRequestDumpHead(*this, u"deliveryId", deliveryId, appVersion, appSignature));
}

void CTessaroPexEndUploadRequest::deserialize(const nlohmann::json&, const std::u16string&,
                                              const std::u16string&, const std::u16string&) {
  // Refused like every other request.
  throw CTessaroPexUnsupportedOperationException(u"CTessaroPexEndUploadRequest", __LINE__);
}

// --- EndDownload ------------------------------------------------------------

CTessaroPexEndDownloadRequest::CTessaroPexEndDownloadRequest(const std::u16string& r,
                                                             const std::u16string& v,
                                                             const std::u16string& s,
                                                             const std::u16string& m)
    : CTessaroPexRequestCommand(u"EndDownload"),
      receiveId(r),
      appVersion(v),
      appSignature(s),
      messageId(m) {}

CTessaroPexEndDownloadRequest* CTessaroPexEndDownloadRequest::create(
    const std::u16string& receiveId, const std::u16string& appVersion,
    const std::u16string& appSignature, const std::u16string& messageId) {
  try {
    // Four texts, with messageId added beside the EndUpload-style fields.
    return new CTessaroPexEndDownloadRequest(receiveId, appVersion, appSignature, messageId);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::string CTessaroPexEndDownloadRequest::toJson() {
  nlohmann::json object = nlohmann::json::object();
  toJsonCommon(object);
  // messageId is checked last, so it is reported only when the other three are non-empty.
  PexWriteRequiredTexts(
      u"CTessaroPexEndDownloadRequest", object,
      {{"receiveId", &receiveId, __LINE__, u"The 'receiveId' field of EndDownload is empty."},
       {"appVersion", &appVersion, __LINE__, u"The 'appVersion' field of EndDownload is empty."},
       {"appSignature", &appSignature, __LINE__,
        u"The 'appSignature' field of EndDownload is empty."},
       {"messageId", &messageId, __LINE__, u"The 'messageId' field of EndDownload is empty."}});
  return serialize(object);
}

void CTessaroPexEndDownloadRequest::dump() {
  if (PexLogEntry(kPexLogSlotDebug) == nullptr) return;
  // messageId is appended after the head without masking; only appSignature is masked.
  PexWriteRequestDump(u"CTessaroPexEndDownloadRequest",
                      PexRequestDumpHead(*this, u"receiveId", receiveId, appVersion, appSignature) +
                          u", messageId=" + messageId);
}

void CTessaroPexEndDownloadRequest::deserialize(const nlohmann::json&, const std::u16string&,
                                                const std::u16string&, const std::u16string&) {
  // Refused like every other request.
  throw CTessaroPexUnsupportedOperationException(u"CTessaroPexEndDownloadRequest", __LINE__);
}
