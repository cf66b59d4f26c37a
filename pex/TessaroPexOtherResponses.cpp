/*
 * Builds and fills the attachment-related response commands. Each create allocates an empty
 * response or yields null when memory runs out. Each deserialize first lets the base response read
 * the common envelope fields, then reads its own keys from the reply's JSON object through the
 * pexread helpers and the utility getters. Each dump writes one debug log line headed by dumpHead.
 * List-valued fields are assembled in a local vector and assigned only after every element has
 * been read.
 */
#include "pex/TessaroPexOtherResponses.h"

#include <new>

#include "pex/PexLog.h"
#include "pex/PexReadRules.h"
#include "pex/PexText.h"
#include "pex/TessaroPexUtility.h"

// The factory reports memory exhaustion as null rather than raising, so callers must check the
// result before use.
#define TESSARO_PEX_RESPONSE_CREATE(Name) \
  Name* Name::create() {                  \
    try {                                 \
      return new Name();                  \
    } catch (const std::bad_alloc&) {     \
      return nullptr;                     \
    }                                     \
  }

TESSARO_PEX_RESPONSE_CREATE(CTessaroPexStartAttachmentResponse)
TESSARO_PEX_RESPONSE_CREATE(CTessaroPexPushAttachmentsResponse)
TESSARO_PEX_RESPONSE_CREATE(CTessaroPexGetAttachmentsResponse)
TESSARO_PEX_RESPONSE_CREATE(CTessaroPexFixAttachmentResponse)
TESSARO_PEX_RESPONSE_CREATE(CTessaroPexRemoveAttachmentsResponse)
TESSARO_PEX_RESPONSE_CREATE(CTessaroPexEndUploadResponse)
TESSARO_PEX_RESPONSE_CREATE(CTessaroPexEndDownloadResponse)
TESSARO_PEX_RESPONSE_CREATE(CTessaroPexEndAttachmentResponse)

void CTessaroPexStartAttachmentResponse::deserialize(const nlohmann::json& e,
                                                     const std::u16string& code,
                                                     const std::u16string& contents,
                                                     const std::u16string& text) {
  using namespace pexread;
  // The base call runs first, so the common fields are already set even if a later key read
  // raises.
  CTessaroPexResponseCommand::deserialize(e, code, contents, text);
  OptionalInt(e, "appAvailableReaction", appAvailableReaction);
  OptionalUInt(e, "uploadMaxEntry", uploadMaxEntry);
  OptionalUInt(e, "uploadMaxNumFiles", uploadMaxNumFiles);
  OptionalText(e, "uploadNGFileList", uploadNGFileList);
  OptionalUInt(e, "uploadMaxKSize", uploadMaxKSize);
  OptionalUInt(e, "localWorkKSize", localWorkKSize);
  OptionalInt(e, "maxPathLength", maxPathLength);
  StrParams(e, strParams);
}

void CTessaroPexStartAttachmentResponse::dump() {
  // Without an active debug log slot, the text is never assembled.
  if (PexLogEntry(kPexLogSlotDebug) == nullptr) return;
  std::u16string t = dumpHead();
  t += u"appAvailableReaction=" + PexDecimal(appAvailableReaction);
  t += u", uploadMaxEntry=" + PexDecimal(uploadMaxEntry);
  t += u", uploadMaxNumFiles=" + PexDecimal(uploadMaxNumFiles);
  t += u", uploadNGFileList=" + uploadNGFileList;
  t += u", uploadMaxKSize=" + PexDecimal(uploadMaxKSize);
  t += u", localWorkKSize=" + PexDecimal(localWorkKSize);
  t += u", maxPathLength=" + PexDecimal(maxPathLength);
  t += u", ";
  // dumpStrParams appends the parameter records to t after the fixed fields.
  dumpStrParams(strParams, t);
  PexLogDebug(u"CTessaroPexStartAttachmentResponse", u"dump", __LINE__, u"%ls", t);
}

void CTessaroPexPushAttachmentsResponse::deserialize(const nlohmann::json& e,
                                                     const std::u16string& code,
                                                     const std::u16string& contents,
                                                     const std::u16string& text) {
  CTessaroPexResponseCommand::deserialize(e, code, contents, text);
  pexread::OptionalInt(e, "appAvailableReaction", appAvailableReaction);
  pexread::StrParams(e, strParams);
}

void CTessaroPexPushAttachmentsResponse::dump() {
  if (PexLogEntry(kPexLogSlotDebug) == nullptr) return;
  std::u16string t = dumpHead();
  t += u"appAvailableReaction=" + PexDecimal(appAvailableReaction);
  t += u", ";
  dumpStrParams(strParams, t);
  PexLogDebug(u"TessaroPexPushAttachmentsResponse", u"dump", __LINE__, u"%ls", t);
}

void CTessaroPexGetAttachmentsResponse::deserialize(const nlohmann::json& e,
                                                    const std::u16string& code,
                                                    const std::u16string& contents,
                                                    const std::u16string& text) {
  using namespace pexread;
  CTessaroPexResponseCommand::deserialize(e, code, contents, text);
  OptionalFlag(e, "completed", completed);
  OptionalFlag(e, "canceled", canceled);
  // Without a "files" key, the list is left as it was.
  const nlohmann::json* list = Find(e, "files");
  if (list == nullptr) return;
  CTessaroPexAttachmentFileList local;
  const size_t count = ListCount(*list);
  for (size_t i = 0; i < count; ++i) {
    const nlohmann::json& item = (*list)[i];
    CTessaroPexAttachmentFile f;
    // path, name, size and numFiles are read through the utility getters, while extension, type
    // and removed go through the optional readers.
    f.path = CTessaroPexUtility::utf8ToWide(CTessaroPexUtility::getString(item, "path"));
    f.name = CTessaroPexUtility::utf8ToWide(CTessaroPexUtility::getString(item, "name"));
    f.size = CTessaroPexUtility::getInt64(item, "size");
    f.numFiles = CTessaroPexUtility::getUInt(item, "numFiles");
    OptionalText(item, "extension", f.extension);
    OptionalText(item, "type", f.type);
    OptionalFlag(item, "removed", f.removed);
    local.push_back(std::move(f));
  }
  // files is replaced only after the loop, so a raise from any element leaves it as it was rather
  // than half filled.
  files = std::move(local);
}

void CTessaroPexFixAttachmentResponse::deserialize(const nlohmann::json& e,
                                                   const std::u16string& code,
                                                   const std::u16string& contents,
                                                   const std::u16string& text) {
  CTessaroPexResponseCommand::deserialize(e, code, contents, text);
  // The base envelope is read before alreadyFixed, the only field this response adds.
  pexread::OptionalFlag(e, "alreadyFixed", alreadyFixed);
}

void CTessaroPexRemoveAttachmentsResponse::deserialize(const nlohmann::json& e,
                                                       const std::u16string& code,
                                                       const std::u16string& contents,
                                                       const std::u16string& text) {
  using namespace pexread;
  CTessaroPexResponseCommand::deserialize(e, code, contents, text);
  // Without a "fileIndexes" key, fileIndexes is left untouched.
  const nlohmann::json* list = Find(e, "fileIndexes");
  if (list == nullptr) return;
  std::vector<int32_t> local;
  const size_t count = ListCount(*list);
  for (size_t i = 0; i < count; ++i) {
    const nlohmann::json& item = (*list)[i];
    // A fraction is truncated; a floating value beyond the 32-bit range has
    // no defined conversion and is refused.
    if (item.is_number_float() &&
        !(item.get<double>() > -2147483649.0 && item.get<double>() < 2147483648.0)) {
      throw CTessaroPexUnexpectedJsonFormatException(
          u"TessaroPexRemoveAttachmentsResponse", __LINE__,
          u"An element of 'fileIndexes' was out of range.");
    }
    // For a float item that passed the check, get<int32_t> truncates toward zero: 2147483647.9
    // gives 2147483647 and -2147483648.9 gives -2147483648. Values of 2147483648.0 or
    // -2147483649.0 were already refused above.
    local.push_back(item.get<int32_t>());
  }
  // fileIndexes is replaced only after every element has converted, so a refused element leaves
  // the earlier indexes in place.
  fileIndexes = std::move(local);
}

void CTessaroPexEndUploadResponse::dump() {
  // Unlike the richer dumps, this one builds the head text even when debug logging is off.
  PexLogDebug(u"CTessaroPexEndUploadResponse", u"dump", __LINE__, u"%ls", dumpHead());
}

void CTessaroPexEndDownloadResponse::dump() {
  PexLogDebug(u"CTessaroPexEndDownloadResponse", u"dump", __LINE__, u"%ls", dumpHead());
}
