/*
 * Converts between the programs' parameter maps and the Pex request lists, builds the client
 * description, and turns a response's result state and message fields into message-box and detail
 * texts. MakeDialogMessage derives the success and not-recommended flags and asks GetResultMessage
 * for the state text, which may also raise the suppress and close flags. It then joins that text
 * with the bracketed code message. The only shared state is the once-per-process notice marker.
 */
#include "pex/TessaroPexCooperationUtility.h"

#include "pex/PexLog.h"
#include "pex/PexUserText.h"
#include "platform/text.h"

namespace {

// Set once the not-recommended notice was reported in this process. The
// utility runs on the programs' user-interface threads only.
int g_noticeShown = 0;

}  // namespace

void TessaroPexCooperationUtility::StrMapToPexParams(CTessaroPexStrParamList& params,
                                                     const PexStrMap& map) {
  for (const auto& [key, value] : map) params.emplace_back(key, value);
}

void TessaroPexCooperationUtility::IntMapToPexParams(CTessaroPexIntParamList& params,
                                                     const PexIntMap& map) {
  for (const auto& [key, value] : map) params.emplace_back(key, value);
}

void TessaroPexCooperationUtility::PexParamsToStrMap(PexStrMap& map,
                                                     const CTessaroPexStrParamList& params) {
  for (const CTessaroPexStrParam& p : params) map.insert_or_assign(p.key, p.value);
}

void TessaroPexCooperationUtility::PexParamsToIntMap(PexIntMap& map,
                                                     const CTessaroPexIntParamList& params) {
  for (const CTessaroPexIntParam& p : params) map.insert_or_assign(p.key, p.value);
}

std::u16string TessaroPexCooperationUtility::MakeClientDescription(
    const std::u16string& osDescription, const std::u16string& languageName,
    const std::u16string& version) {
  // With version "2.1", os "Windows 11" and language "en" the result is "Tessaro(2.1) - Windows
  // 11(en)". An empty os gives only "Tessaro(2.1)", while an empty language still leaves "()".
  std::u16string text = u"Tessaro(" + version + u")";
  if (!osDescription.empty()) text += u" - " + osDescription + u"(" + languageName + u")";
  return text;
}

std::u16string TessaroPexCooperationUtility::MakeCodeMessage(
    const CTessaroPexQRFailedResponseException& failure) {
  return u"[" + failure.msgCode() + u"]" + failure.messageContents();
}

std::u16string TessaroPexCooperationUtility::GetResultMessage(uint32_t state, int notRecommended,
                                                              int pushAttachments, int& suppressBox,
                                                              int& close) {
  uint32_t id = 0;
  bool closes = true;
  // State 0 returns an empty text and touches neither flag. States 1 and 5 give a text but never
  // request closing.
  switch (state) {
    case 0:
      return {};
    case 1:
      id = 1084;
      closes = false;
      break;
    case 2:
      id = 1085;
      break;
    case 3:
      id = 1086;
      break;
    case 4:
      if (notRecommended == 0) {
        id = 1087;
      } else {
        id = 1088;
        // The first not-recommended notice of the process leaves suppressBox alone, and every
        // later one sets it to 1.
        if (g_noticeShown == 1) suppressBox = 1;
        g_noticeShown = 1;
      }
      break;
    case 5:
      id = 1089;
      closes = false;
      break;
    default:
      // States 6 to 12 map onto consecutive ids, so state 7 gives 1091. Any state above 12 falls
      // back to 1082.
      id = state <= 12 ? 1084 + state : 1082;
      break;
  }
  // Closing is requested only for a PushAttachments response whose state closes.
  if (closes && pushAttachments == 1) close = 1;
  return PexLoadUserText(id);
}

std::u16string TessaroPexCooperationUtility::MakeDialogMessage(
    const CTessaroPexResponseCommand& response, int& success, int& notRecommended, int& suppressBox,
    int& close, std::u16string& detail) {
  const std::u16string& code = response.msgCode;
  const std::u16string& contents = response.messageContents;
  PexLogDebug(u"TessaroPexCooperationUtility", u"MakeDialogMessage", __LINE__,
              u"msgCode=%ls, messageContents=%ls(%d, %d), resultStr=%ls", code, contents,
              contents.empty() ? 1 : 0, static_cast<int>(contents.size()), response.resultText);
  detail.clear();
  const int pushAttachments =
      platform::EqualsNoCaseAscii(response.commandName(), u"PushAttachments") ? 1 : 0;
  const uint32_t state = response.result;
  // The flags are computed before resultText is checked, so they are set even when the function
  // then returns an empty message.
  success = state == 0 ? 1 : 0;
  notRecommended = (state == 4 && response.getAppAvailableReaction() == 1) ? 1 : 0;
  const std::u16string stateText =
      GetResultMessage(state, notRecommended, pushAttachments, suppressBox, close);
  // Any resultText other than "success" (ASCII, any case) gives an empty message and an empty
  // detail.
  if (!platform::EqualsNoCaseAscii(response.resultText, u"success")) return {};
  if (code.empty() && contents.empty()) {
    detail = stateText;
    return stateText;
  }
  const std::u16string coded = u"[" + code + u"]" + contents;
  std::u16string message = stateText;
  if (!stateText.empty()) message += u"\n";
  // With state text "T", code "C1" and contents "X", the message is "T", a line break, "[C1]X" and
  // the detail is "T [C1]X". In state 4 the message stops after the line break, but the detail
  // still carries "[C1]X".
  if (state != 4) message += coded;
  detail = stateText;
  if (!stateText.empty()) detail += u" ";
  detail += coded;
  return message;
}
