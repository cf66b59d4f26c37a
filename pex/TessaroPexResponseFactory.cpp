/*
 * Turns a parsed reply into a typed response command. readEnvelope reads msgCode, messageContents
 * and result from the top level of the reply. It throws on a "failed" result or on any result
 * other than "success", then passes the first resultList element to create. create requires the
 * type "resp", finds the command name in a table ignoring ASCII case, builds the matching
 * response, sets its type and name, and lets it deserialize the element. An unknown name throws,
 * and on every path the caller either owns a filled response or gets an exception.
 */
#include "pex/TessaroPexResponseFactory.h"

#include <memory>
#include <new>

#include "pex/TessaroPexOtherResponses.h"
#include "pex/TessaroPexStartDownloadResponse.h"
#include "pex/TessaroPexStartUploadResponse.h"
#include "pex/TessaroPexUtility.h"
#include "platform/text.h"

namespace {

const char16_t kHandler[] = u"CTessaroPexCommandTransferHandler";

// The envelope text `key` when present and a string, else empty.
std::u16string EnvelopeText(const nlohmann::json& reply, const char* key) {
  // A non-object reply, a missing key or a non-string value all give empty text. A missing result
  // therefore ends in the "neither success nor failed" refusal.
  if (!reply.is_object()) return {};
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return {};
  return CTessaroPexUtility::utf8ToWide(CTessaroPexUtility::getString(reply, key));
}

struct FactoryRow {
  const char16_t* name;
  CTessaroPexResponseCommand* (*create)();
};

// Adapts each class's static create to the one function type the table stores.
template <typename T>
CTessaroPexResponseCommand* Make() {
  return T::create();
}

// To support a new reply, add its command name here with Make of its class; lookup takes the first
// row whose name matches.
const FactoryRow kFactory[] = {
    {u"StartAttachment", Make<CTessaroPexStartAttachmentResponse>},
    {u"PushAttachments", Make<CTessaroPexPushAttachmentsResponse>},
    {u"EndAttachment", Make<CTessaroPexEndAttachmentResponse>},
    {u"GetAttachments", Make<CTessaroPexGetAttachmentsResponse>},
    {u"FixAttachment", Make<CTessaroPexFixAttachmentResponse>},
    {u"RemoveAttachments", Make<CTessaroPexRemoveAttachmentsResponse>},
    {u"StartUpload", Make<CTessaroPexStartUploadResponse>},
    {u"EndUpload", Make<CTessaroPexEndUploadResponse>},
    {u"StartDownload", Make<CTessaroPexStartDownloadResponse>},
    {u"EndDownload", Make<CTessaroPexEndDownloadResponse>},
};

}  // namespace

CTessaroPexResponseCommand* CTessaroPexResponseFactory::readEnvelope(const nlohmann::json& reply) {
  const std::u16string msgCode = EnvelopeText(reply, "msgCode");
  const std::u16string messageContents = EnvelopeText(reply, "messageContents");
  const std::u16string resultText = EnvelopeText(reply, "result");
  // The comparison ignores ASCII case, so "FAILED" and "Success" are accepted as well.
  if (platform::EqualsNoCaseAscii(resultText, u"failed")) {
    throw CTessaroPexQRFailedResponseException(kHandler, __LINE__, msgCode, messageContents,
                                               resultText);
  }
  if (!platform::EqualsNoCaseAscii(resultText, u"success")) {
    throw CTessaroPexUnexpectedJsonFormatException(
        kHandler, __LINE__,
        u"A field of 'result' on QR defined fields was neither 'success' nor 'failed'.");
  }
  auto it = reply.find("resultList");
  if (it == reply.end()) {
    throw CTessaroPexUnexpectedJsonFormatException(kHandler, __LINE__,
                                                   u"A field of 'resultList' was not found.");
  }
  const nlohmann::json& list = *it;
  // Null and empty arrays or objects are refused here. A string or number passes this check, and
  // at(0) then throws nlohmann's own type error instead.
  if (list.is_null() || ((list.is_array() || list.is_object()) && list.empty())) {
    throw CTessaroPexUnexpectedJsonFormatException(
        kHandler, __LINE__, u"The 0th element of a received 'resultList' was not found.");
  }
  // Only the first element is used; any further elements are ignored.
  const nlohmann::json& element = list.at(0);
  return create(element, msgCode, messageContents, resultText);
}

CTessaroPexResponseCommand* CTessaroPexResponseFactory::create(
    const nlohmann::json& element, const std::u16string& msgCode,
    const std::u16string& messageContents, const std::u16string& resultText) {
  const std::u16string commandName =
      CTessaroPexUtility::utf8ToWide(CTessaroPexUtility::getString(element, "commandName"));
  const std::u16string type =
      CTessaroPexUtility::utf8ToWide(CTessaroPexUtility::getString(element, "type"));
  // Checked before the name lookup, so a reply of the wrong type is refused even when its name is
  // known.
  if (!platform::EqualsNoCaseAscii(type, u"resp")) {
    throw CTessaroPexInvalidCommandTypeException(u"CTessaroPexCommand", __LINE__);
  }
  for (const FactoryRow& row : kFactory) {
    if (!platform::EqualsNoCaseAscii(commandName, row.name)) continue;
    CTessaroPexResponseCommand* response = row.create();
    // A null from create is treated as running out of memory.
    if (response == nullptr) throw std::bad_alloc();
    // The response is owned from here on, so if deserialize throws it is deleted; release hands
    // ownership to the caller only on success.
    std::unique_ptr<CTessaroPexResponseCommand> owner(response);
    response->setType(type);
    response->setCommandName(commandName);
    response->deserialize(element, msgCode, messageContents, resultText);
    return owner.release();
  }
  // Reached only when no table row matched the command name.
  throw CTessaroPexUnknownCommandException(u"CTessaroPexCommand", __LINE__);
}
