#pragma once
// The attachment panel's exchanger: one per process, created and started by
// the application before any window exists and torn down at exit. It behaves
// as the upload exchanger does (the delivery id it carries ends the
// signature source); only its class is its own.

#include "pex/TessaroParameterExchanger.h"

class CTessaroAttachmentParameterExchanger : public CTessaroUploadParameterExchanger {
 public:
  // Null when memory runs out; any other failure of construction passes to
  // the caller. The caller calls start next.
  static CTessaroAttachmentParameterExchanger* create(const PexServerSettings& server,
                                                      const std::u16string& deliveryId);
  ~CTessaroAttachmentParameterExchanger() override;

 private:
  CTessaroAttachmentParameterExchanger(const PexServerSettings& server,
                                       const std::u16string& deliveryId);
};
