/*
 * Reads the StartUpload reply element into the response's fields and logs them. deserialize runs
 * the base reader first, then uses result and appAvailableReaction to decide whether serverUrl is
 * required. The tuning values, mail texts and user codes that follow are optional. Each element of
 * files must carry path, name, size and numFiles. Format errors raise
 * CTessaroPexUnexpectedJsonFormatException, and dump builds its text only when a debug log entry
 * exists.
 */
#include "pex/TessaroPexStartUploadResponse.h"

#include <limits>
#include <new>

#include "pex/PexLog.h"
#include "pex/PexReadRules.h"
#include "pex/PexText.h"
#include "pex/TessaroPexUtility.h"

namespace {

const char16_t kWhere[] = u"CTessaroPexStartUploadResponse";

[[noreturn]] void Raise(int line, const char16_t* message) {
  throw CTessaroPexUnexpectedJsonFormatException(kWhere, line, message);
}

}  // namespace

// The constructor is private; allocation failure returns nullptr and the caller owns the result.
CTessaroPexStartUploadResponse* CTessaroPexStartUploadResponse::create() {
  try {
    return new CTessaroPexStartUploadResponse();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void CTessaroPexStartUploadResponse::deserialize(const nlohmann::json& e,
                                                 const std::u16string& code,
                                                 const std::u16string& contents,
                                                 const std::u16string& text) {
  using namespace pexread;
  // Must come first, since it sets the result tested below.
  CTessaroPexResponseCommand::deserialize(e, code, contents, text);
  OptionalInt(e, "appAvailableReaction", appAvailableReaction);
  // Result 0, or result 4 with appAvailableReaction 1, requires serverUrl; otherwise it may be
  // absent. Unlike StartDownload, no file list is demanded in either case.
  const bool required = result == 0 || (result == 4 && appAvailableReaction == 1);
  if (!RequiredText(e, "serverUrl", serverUrl) && required) {
    Raise(__LINE__, u"A 'serverUrl' field was not found.");
  }
  OptionalInt(e, "sendDivSize", sendDivSize);
  OptionalInt(e, "connectTimeOutSec", connectTimeOutSec);
  OptionalInt(e, "sendTimeOutSec", sendTimeOutSec);
  OptionalInt(e, "recvTimeOutSec", recvTimeOutSec);
  OptionalInt(e, "transferRetryCount", transferRetryCount);
  OptionalInt(e, "transferRetryIntervalSec", transferRetryIntervalSec);
  OptionalInt(e, "transportAccMultiplicity", transportAccMultiplicity);
  OptionalInt(e, "maxPathLength", maxPathLength);
  OptionalInt(e, "accSendDivSize", accSendDivSize);
  OptionalInt(e, "accConnectTimeoutSec", accConnectTimeoutSec);
  OptionalInt(e, "accSendHandleTimeoutSec", accSendHandleTimeoutSec);
  OptionalInt(e, "accMaximumBufferCapacity", accMaximumBufferCapacity);
  OptionalInt(e, "accFlowControl", accFlowControl);
  OptionalInt(e, "accQoSLimitReq", accQoSLimitReq);
  OptionalInt(e, "accQoSGuaranteeReq", accQoSGuaranteeReq);
  OptionalInt(e, "accGatherThreshold", accGatherThreshold);
  OptionalInt(e, "accLogLevel", accLogLevel);
  OptionalText(e, "uploadNGFileList", uploadNGFileList);
  OptionalText(e, "addressTo", addressTo);
  OptionalText(e, "addressCc", addressCc);
  OptionalText(e, "subject", subject);
  OptionalText(e, "message", message);
  OptionalInt(e, "messageRetryCount", messageRetryCount);
  OptionalInt(e, "messageRetryIntervalSec", messageRetryIntervalSec);
  OptionalText(e, "userID", userID);
  OptionalText(e, "orgCode", orgCode);

  if (const nlohmann::json* list = Find(e, "files")) {
    // The list is built in a local and moved into files only after every element passes, so a bad
    // element leaves files as it was.
    CTessaroPexAttachmentFileList local;
    const size_t count = ListCount(*list);
    for (size_t i = 0; i < count; ++i) {
      const nlohmann::json& item = (*list)[i];
      CTessaroPexAttachmentFile f;
      if (!RequiredText(item, "path", f.path)) {
        Raise(__LINE__, u"A 'path' field was not found at an element of 'files'.");
      }
      if (!RequiredText(item, "name", f.name)) {
        Raise(__LINE__, u"A 'name' field was not found at an element of 'files'.");
      }
      // Checked before getInt64 so that a bad size raises this reader's format exception.
      if (!IntegerIn(item, "size", std::numeric_limits<int64_t>::min(),
                     std::numeric_limits<int64_t>::max())) {
        Raise(__LINE__, u"A valid 'size' field was not found at an element of 'files'.");
      }
      f.size = CTessaroPexUtility::getInt64(item, "size");
      // The range 0 to 4294967295 keeps getUInt's 32-bit cast exact: 4294967296 is refused here
      // instead of becoming 0.
      if (!IntegerIn(item, "numFiles", 0, std::numeric_limits<uint32_t>::max())) {
        Raise(__LINE__, u"A valid 'numFiles' field was not found at an element of 'files'.");
      }
      f.numFiles = CTessaroPexUtility::getUInt(item, "numFiles");
      // extension, type and removed are optional per element.
      OptionalText(item, "extension", f.extension);
      OptionalText(item, "type", f.type);
      OptionalFlag(item, "removed", f.removed);
      local.push_back(std::move(f));
    }
    files = std::move(local);
  }
  StrParams(e, strParams);
}

void CTessaroPexStartUploadResponse::dump() {
  // Skips building the text when the debug slot has no log entry.
  if (PexLogEntry(kPexLogSlotDebug) == nullptr) return;
  std::u16string t = dumpHead();
  t += u"appAvailableReaction=" + PexDecimal(appAvailableReaction);
  t += u", serverUrl=" + serverUrl;
  t += u", sendDivSize=" + PexDecimal(sendDivSize);
  t += u", connectTimeOutSec=" + PexDecimal(connectTimeOutSec);
  t += u", sendTimeOutSec=" + PexDecimal(sendTimeOutSec);
  t += u", recvTimeOutSec=" + PexDecimal(recvTimeOutSec);
  t += u", transferRetryCount=" + PexDecimal(transferRetryCount);
  t += u", transferRetryIntervalSec=" + PexDecimal(transferRetryIntervalSec);
  t += u", accTransportAccMultiplicity=" + PexDecimal(transportAccMultiplicity);
  t += u", accSendDivSize=" + PexDecimal(accSendDivSize);
  t += u", accConnectTimeoutSec=" + PexDecimal(accConnectTimeoutSec);
  t += u", accSendHandleTimeoutSec=" + PexDecimal(accSendHandleTimeoutSec);
  t += u", accMaximumBufferCapacity=" + PexDecimal(accMaximumBufferCapacity);
  t += u", accFlowControl=" + PexDecimal(accFlowControl);
  t += u", accQoSLimitReq=" + PexDecimal(accQoSLimitReq);
  t += u", accQoSGuaranteeReq=" + PexDecimal(accQoSGuaranteeReq);
  t += u", accGatherThreshold=" + PexDecimal(accGatherThreshold);
  t += u", accLogLevel=" + PexDecimal(accLogLevel);
  t += u", uploadNGFileList=" + uploadNGFileList;
  t += u", addressTo=" + addressTo;
  t += u", addressCc=" + addressCc;
  t += u", subject=" + subject;
  t += u", message=" + message;
  t += u", messageRetryCount=" + PexDecimal(messageRetryCount);
  t += u", messageRetryIntervalSec=" + PexDecimal(messageRetryIntervalSec);
  t += u", UserID=" + userID;
  t += u", OrgCode=" + orgCode;
  t += u", ";
  dumpStrParams(strParams, t);
  t += u", ";
  // The file list follows the string parameters in the same text.
  dumpFiles(files, t);
  PexLogDebug(kWhere, u"dump", __LINE__, u"%ls", t);
}
