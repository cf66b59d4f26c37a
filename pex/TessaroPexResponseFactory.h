#pragma once
// The reply envelope and the response factory: every reply is one JSON
// object around "resultList", whose first element is the response; the
// factory picks the response class by that element's "commandName".

#include <nlohmann/json.hpp>
#include <string>

#include "pex/TessaroPexCommand.h"

class CTessaroPexResponseFactory {
 public:
  // Tests the envelope and builds the response of its first element (use
  // count 1). A "failed" envelope raises CTessaroPexQRFailedResponseException.
  static CTessaroPexResponseCommand* readEnvelope(const nlohmann::json& reply);

  // Creates the response class named by the element's "commandName" and
  // fills it. A response whose reading fails is deleted, never handed on.
  static CTessaroPexResponseCommand* create(const nlohmann::json& element,
                                            const std::u16string& msgCode,
                                            const std::u16string& messageContents,
                                            const std::u16string& resultText);
};
