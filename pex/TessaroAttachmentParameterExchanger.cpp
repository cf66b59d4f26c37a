/*
 * Creates the attachment exchanger through a factory that returns a heap object; all behaviour is
 * inherited from the upload exchanger.
 */
#include "pex/TessaroAttachmentParameterExchanger.h"

#include <new>

CTessaroAttachmentParameterExchanger::CTessaroAttachmentParameterExchanger(
    const PexServerSettings& server, const std::u16string& deliveryId)
    : CTessaroUploadParameterExchanger(server, deliveryId) {}

CTessaroAttachmentParameterExchanger::~CTessaroAttachmentParameterExchanger() = default;

CTessaroAttachmentParameterExchanger* CTessaroAttachmentParameterExchanger::create(
    const PexServerSettings& server, const std::u16string& deliveryId) {
  try {
    // Only bad_alloc becomes null; any other exception from the base constructors passes through.
    return new CTessaroAttachmentParameterExchanger(server, deliveryId);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
