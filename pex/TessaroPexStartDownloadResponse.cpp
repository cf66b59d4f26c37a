/*
 * Reads the StartDownload reply element into the response's public fields and writes them to the
 * debug log. deserialize runs the base reader first, because the base's result and the element's
 * appAvailableReaction decide whether serverUrl and a message id must be present. The nested
 * readers then either build singleMessageId with its dataPaths or append entries to
 * multipleMessageIds. Every malformed field raises CTessaroPexUnexpectedJsonFormatException and
 * leaves a partly filled object, which the response factory deletes. dump builds its text only
 * when a debug log entry exists.
 */
#include "pex/TessaroPexStartDownloadResponse.h"

#include <limits>
#include <new>

#include "pex/PexLog.h"
#include "pex/PexReadRules.h"
#include "pex/PexText.h"
#include "pex/TessaroPexUtility.h"
#include "platform/mask.h"

namespace {

// Tag passed to every exception and log line raised from this file.
const char16_t kWhere[] = u"CTessaroPexStartDownloadResponse";
// Bounds handed to IntegerIn: size fields accept the whole int64 range, and counts accept 0 to
// 4294967295 so that the later 32-bit read cannot wrap.
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kUInt32Max = std::numeric_limits<uint32_t>::max();

// Every format error of this reader goes through here, tagged with the caller's source line.
[[noreturn]] void Raise(int line, const char16_t* message) {
  throw CTessaroPexUnexpectedJsonFormatException(kWhere, line, message);
}

// Null, an empty object or an empty array.
bool IsEmptyValue(const nlohmann::json& v) {
  // An empty string or a 0 is not "empty" here, so such a value goes on to the field checks
  // instead of being skipped.
  return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

}  // namespace

// The constructor is private, so this is the only way to get an instance. An allocation failure
// yields nullptr instead of an exception, and the caller owns the returned object.
CTessaroPexStartDownloadResponse* CTessaroPexStartDownloadResponse::create() {
  try {
    return new CTessaroPexStartDownloadResponse();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Callers may ask only when the reply carried a non-empty singleMessageId. An empty or missing one
// leaves the pointer null, and this throws.
CTessaroPexSingleMessageId* CTessaroPexStartDownloadResponse::getSingleMessageId() const {
  if (!singleMessageId) throw CTessaroPexIllegalStateException(kWhere, __LINE__);
  return singleMessageId.get();
}

void CTessaroPexStartDownloadResponse::deserialize(const nlohmann::json& e,
                                                   const std::u16string& code,
                                                   const std::u16string& contents,
                                                   const std::u16string& text) {
  using namespace pexread;
  // Must run first: it sets result, which the required flag below reads.
  CTessaroPexResponseCommand::deserialize(e, code, contents, text);
  // Read before required is computed, because with result 4 the download data is demanded only
  // when this value is 1.
  OptionalInt(e, "appAvailableReaction", appAvailableReaction);
  // Worked cases: result 0 makes serverUrl and a message id required, and so does result 4 with
  // appAvailableReaction 1. Result 4 with reaction 0, or any other result, lets both be absent.
  const bool required = result == 0 || (result == 4 && appAvailableReaction == 1);
  if (!RequiredText(e, "serverUrl", serverUrl) && required) {
    Raise(__LINE__, u"A 'serverUrl' field was not found.");
  }
  OptionalUInt(e, "localWorkKSize", localWorkKSize);
  OptionalInt(e, "recvDivSize", recvDivSize);
  OptionalInt(e, "connectTimeOutSec", connectTimeOutSec);
  OptionalInt(e, "sendTimeOutSec", sendTimeOutSec);
  OptionalInt(e, "recvTimeOutSec", recvTimeOutSec);
  OptionalInt(e, "transferRetryCount", transferRetryCount);
  OptionalInt(e, "transferRetryIntervalSec", transferRetryIntervalSec);
  OptionalInt(e, "transportAccMultiplicity", transportAccMultiplicity);
  OptionalInt(e, "accRecvDivSize", accRecvDivSize);
  OptionalInt(e, "accConnectTimeoutSec", accConnectTimeoutSec);
  OptionalInt(e, "accRecvHandleTimeoutSec", accRecvHandleTimeoutSec);
  OptionalInt(e, "accMaximumBufferCapacity", accMaximumBufferCapacity);
  OptionalInt(e, "accFlowControl", accFlowControl);
  OptionalInt(e, "accQoSLimitReq", accQoSLimitReq);
  OptionalInt(e, "accQoSGuaranteeReq", accQoSGuaranteeReq);
  OptionalInt(e, "accScatterThreshold", accScatterThreshold);
  OptionalInt(e, "accLogLevel", accLogLevel);
  OptionalInt(e, "messageRetryCount", messageRetryCount);
  OptionalInt(e, "messageRetryIntervalSec", messageRetryIntervalSec);
  OptionalText(e, "userID", userID);
  OptionalText(e, "orgCode", orgCode);
  // Both keys may appear in one reply; each is read on its own and both may end up filled.
  if (const nlohmann::json* v = Find(e, "singleMessageId")) _deserializeSingleMessageId(*v);
  if (const nlohmann::json* v = Find(e, "multipleMessageIds")) _deserializeMultipleMessageIds(*v);
  // An empty singleMessageId, or a list whose elements were all empty, counts as absent here.
  if (required && !singleMessageId && multipleMessageIds.empty()) {
    Raise(__LINE__, u"Neither 'singleMessageId' nor 'multipleMessageIds' were found.");
  }
  StrParams(e, strParams);
}

void CTessaroPexStartDownloadResponse::_deserializeSingleMessageId(const nlohmann::json& v) {
  using namespace pexread;
  // An empty value leaves singleMessageId null, so a later getSingleMessageId throws.
  if (IsEmptyValue(v)) {
    PexLogDebug(kWhere, u"_deserializeSingleMessageId", __LINE__,
                u"No elements found at 'singleMessageId'. So it will be skipped.");
    return;
  }
  // Created before its fields are checked, and before _deserializeDataPaths, which appends through
  // this pointer; swapping the order would dereference null.
  singleMessageId = std::make_unique<CTessaroPexSingleMessageId>();
  CTessaroPexSingleMessageId& m = *singleMessageId;
  if (!RequiredText(v, "messageId", m.messageId)) {
    Raise(__LINE__, u"A 'messageId' field in 'singleMessageId' was not found.");
  }
  if (!RequiredText(v, "from", m.from)) {
    Raise(__LINE__, u"A 'from' field in 'singleMessageId' was not found.");
  }
  if (!RequiredText(v, "subject", m.subject)) {
    Raise(__LINE__, u"A 'subject' field in 'singleMessageId' was not found.");
  }
  OptionalInt(v, "decryptionMethod", m.decryptionMethod);
  OptionalText(v, "decryptionPassword", m.decryptionPassword);
  // Only the key's presence is tested here; each of its elements is checked by
  // _deserializeDataPaths.
  const nlohmann::json* paths = Find(v, "dataPaths");
  if (paths == nullptr) Raise(__LINE__, u"A 'dataPaths' field in 'singleMessageId' was not found.");
  _deserializeDataPaths(*paths);
}

void CTessaroPexStartDownloadResponse::_deserializeDataPaths(const nlohmann::json& v) {
  using namespace pexread;
  // Each element needs path, fileCount and size. The first bad element aborts the read, and the
  // elements appended before it stay.
  const size_t count = ListCount(v);
  for (size_t i = 0; i < count; ++i) {
    const nlohmann::json& item = v[i];
    CTessaroPexDataPath p;
    if (!RequiredText(item, "path", p.path)) {
      Raise(__LINE__, u"A 'path' field in an element on 'dataPaths' was not found.");
    }
    // The range check comes before getUInt so that its 32-bit cast cannot wrap: 4294967296 is
    // refused here rather than read as 0.
    if (!IntegerIn(item, "fileCount", 0, kUInt32Max)) {
      Raise(__LINE__, u"A valid 'fileCount' field in an element on 'dataPaths' was not found.");
    }
    p.fileCount = CTessaroPexUtility::getUInt(item, "fileCount");
    // Checked first so that a bad size raises this reader's format exception rather than a
    // getter's exception.
    if (!IntegerIn(item, "size", kInt64Min, kInt64Max)) {
      Raise(__LINE__, u"A valid 'size' field in an element on 'dataPaths' was not found.");
    }
    p.size = CTessaroPexUtility::getInt64(item, "size");
    singleMessageId->dataPaths.push_back(std::move(p));
  }
}

// Empty elements are skipped with a debug log. Every other element needs messageId, from, subject,
// fileCount and size, and is appended in list order.
void CTessaroPexStartDownloadResponse::_deserializeMultipleMessageIds(const nlohmann::json& v) {
  using namespace pexread;
  const size_t count = ListCount(v);
  for (size_t i = 0; i < count; ++i) {
    const nlohmann::json& item = v[i];
    if (IsEmptyValue(item)) {
      PexLogDebug(kWhere, u"_deserializeMultipleMessageIds", __LINE__,
                  u"No elements found at 'mulptileMessageIds[%d]'. So it will be skipped.",
                  static_cast<int>(i));
      continue;
    }
    CTessaroPexMultipleMessageId m;
    if (!RequiredText(item, "messageId", m.messageId)) {
      Raise(__LINE__, u"A 'messageId' field in an element on 'multipleMessageIds' was not found.");
    }
    if (!RequiredText(item, "from", m.from)) {
      Raise(__LINE__, u"A 'from' field in an element on 'multipleMessageIds' was not found.");
    }
    if (!RequiredText(item, "subject", m.subject)) {
      Raise(__LINE__, u"A 'subject' field in an element on 'multipleMessageIds' was not found.");
    }
    if (!IntegerIn(item, "fileCount", 0, kUInt32Max)) {
      Raise(__LINE__, u"A 'fileCount' field in an element on 'multipleMessageIds' was not found.");
    }
    m.fileCount = CTessaroPexUtility::getUInt(item, "fileCount");
    if (!IntegerIn(item, "size", kInt64Min, kInt64Max)) {
      Raise(__LINE__, u"A 'size' field in an element on 'multipleMessageIds' was not found.");
    }
    m.size = CTessaroPexUtility::getInt64(item, "size");
    OptionalInt(item, "decryptionMethod", m.decryptionMethod);
    OptionalText(item, "decryptionPassword", m.decryptionPassword);
    // Moved in only after all checks pass, so a rejected element never enters the list.
    multipleMessageIds.push_back(std::move(m));
  }
}

void CTessaroPexStartDownloadResponse::dump() {
  // Returns before any string work when the debug slot has no log entry.
  if (PexLogEntry(kPexLogSlotDebug) == nullptr) return;
  std::u16string t = dumpHead();
  t += u"appAvailableReaction=" + PexDecimal(appAvailableReaction);
  t += u", serverUrl=" + serverUrl;
  t += u", localWorkKSize=" + PexDecimal(localWorkKSize);
  t += u", recvDivSize=" + PexDecimal(recvDivSize);
  t += u", connectTimeOutSec=" + PexDecimal(connectTimeOutSec);
  t += u", sendTimeOutSec=" + PexDecimal(sendTimeOutSec);
  t += u", recvTimeOutSec=" + PexDecimal(recvTimeOutSec);
  t += u", transferRetryCount=" + PexDecimal(transferRetryCount);
  t += u", transferRetryIntervalSec=" + PexDecimal(transferRetryIntervalSec);
  t += u", accTransportAccMultiplicity=" + PexDecimal(transportAccMultiplicity);
  t += u", accRecvDivSize=" + PexDecimal(accRecvDivSize);
  t += u", accConnectTimeoutSec=" + PexDecimal(accConnectTimeoutSec);
  t += u", accRecvHandleTimeoutSec=" + PexDecimal(accRecvHandleTimeoutSec);
  t += u", accMaximumBufferCapacity=" + PexDecimal(accMaximumBufferCapacity);
  t += u", accFlowControl=" + PexDecimal(accFlowControl);
  t += u", accQoSLimitReq=" + PexDecimal(accQoSLimitReq);
  t += u", accQoSGuaranteeReq=" + PexDecimal(accQoSGuaranteeReq);
  t += u", accScatterThreshold=" + PexDecimal(accScatterThreshold);
  t += u", accLogLevel=" + PexDecimal(accLogLevel);
  t += u", messageRetryCount=" + PexDecimal(messageRetryCount);
  t += u", messageRetryIntervalSec=" + PexDecimal(messageRetryIntervalSec);
  t += u", UserID=" + userID;
  t += u", OrgCode=" + orgCode;
  t += u", ";
  dumpStrParams(strParams, t);
  if (singleMessageId) {
    const CTessaroPexSingleMessageId& m = *singleMessageId;
    // Decryption passwords pass through platform::MaskSecret, so the log never gets them as
    // stored.
    t += u", [singleMessageId messageId=" + m.messageId + u", from=" + m.from + u", subject=" +
         m.subject + u", decryptionMethod=" + PexDecimal(m.decryptionMethod) +
         u", decryptionPassword=" + platform::MaskSecret(m.decryptionPassword) + u", [dataPaths ";
    for (const CTessaroPexDataPath& p : m.dataPaths) {
      t += u"[path=" + p.path + u", fileCount=" + PexDecimal(static_cast<int32_t>(p.fileCount)) +
           u", size=" + PexDecimal(p.size) + u"]";
    }
    t += u"]]";
  }
  if (!multipleMessageIds.empty()) {
    t += u", [multipleMessageIds ";
    for (const CTessaroPexMultipleMessageId& m : multipleMessageIds) {
      t += u"[messageId=" + m.messageId + u", from=" + m.from + u", subject=" + m.subject +
           u", fileCount=" + PexDecimal(static_cast<int32_t>(m.fileCount)) + u", size=" +
           PexDecimal(m.size) + u", decryptionMethod=" + PexDecimal(m.decryptionMethod) +
           u", decryptionPassword=" + platform::MaskSecret(m.decryptionPassword) + u"]";
    }
    t += u"]";
  }
  // The whole text goes out as the single %ls argument, so its contents are never read as a format
  // string.
  PexLogDebug(kWhere, u"dump", __LINE__, u"%ls", t);
}
