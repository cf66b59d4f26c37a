#pragma once
// Glue between the programs and the Pex library: parameter maps to request
// lists and back, the client description used as user agent, and the user
// messages of a response or a failed reply.

#include <cstdint>
#include <map>
#include <string>

#include "pex/TessaroPexCommand.h"

using PexStrMap = std::map<std::u16string, std::u16string>;
using PexIntMap = std::map<std::u16string, int32_t>;

class TessaroPexCooperationUtility {
 public:
  TessaroPexCooperationUtility() = delete;

  // Append one record per map entry, in ascending key order.
  static void StrMapToPexParams(CTessaroPexStrParamList& params, const PexStrMap& map);
  static void IntMapToPexParams(CTessaroPexIntParamList& params, const PexIntMap& map);
  // Each record's key takes the record's value (the last record wins);
  // entries with other keys stay.
  static void PexParamsToStrMap(PexStrMap& map, const CTessaroPexStrParamList& params);
  static void PexParamsToIntMap(PexIntMap& map, const CTessaroPexIntParamList& params);

  // "Tessaro(" version ")" and, with an OS description, " - " os "(" lang ")".
  static std::u16string MakeClientDescription(const std::u16string& osDescription,
                                              const std::u16string& languageName,
                                              const std::u16string& version);

  // "[" msgCode "]" messageContents of a failed reply.
  static std::u16string MakeCodeMessage(const CTessaroPexQRFailedResponseException& failure);

  // The message box text of a response and its detail text. The two in/out
  // flags are only ever set, never cleared.
  static std::u16string MakeDialogMessage(const CTessaroPexResponseCommand& response, int& success,
                                          int& notRecommended, int& suppressBox, int& close,
                                          std::u16string& detail);

  // The user text of a result state.
  static std::u16string GetResultMessage(uint32_t state, int notRecommended, int pushAttachments,
                                         int& suppressBox, int& close);
};
