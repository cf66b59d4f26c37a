/*
 * Implements the shared behaviour of Pex commands: a mutex-guarded use count that decides who
 * deletes a command, text dumps of attachment files and parameter lists, the JSON building blocks
 * requests use in their toJson, and the reply reading that all responses share. A command starts
 * with a count of one. Each acquire adds a holder and each release removes one, and
 * releaseAndDelete deletes the command once the count reaches zero. Requests get the type "req".
 * Responses start with an empty type and name, and they are only read, never written.
 */
#include "pex/TessaroPexCommand.h"

#include "pex/PexText.h"
#include "pex/TessaroPexUtility.h"

CTessaroPexCommand::CTessaroPexCommand(std::u16string type, std::u16string commandName)
    : m_type(std::move(type)), m_commandName(std::move(commandName)) {}

CTessaroPexCommand::~CTessaroPexCommand() = default;

// Adding a holder is refused with a state error only when the count is already negative. A count
// of zero is still accepted.
void CTessaroPexCommand::acquire() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_useCount < 0) throw CTessaroPexIllegalStateException(u"CTessaroPexCommand", __LINE__);
  ++m_useCount;
}

// A count of zero or below is refused, so an extra release raises instead of going negative. For
// example, a count of 2 becomes 1 and returns false, and a count of 1 becomes 0 and returns true.
bool CTessaroPexCommand::release() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_useCount <= 0) throw CTessaroPexIllegalStateException(u"CTessaroPexCommand", __LINE__);
  return --m_useCount == 0;
}

int CTessaroPexCommand::useCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_useCount;
}

// A null command is ignored. Only the caller that saw the count reach zero deletes, and it does so
// after release has left the lock.
void CTessaroPexCommand::releaseAndDelete(CTessaroPexCommand* command) {
  if (command != nullptr && command->release()) delete command;
}

// Each file becomes one bracketed entry. An empty list yields "[files ]", and the two parameter
// dumps below behave the same way.
void CTessaroPexCommand::dumpFiles(const CTessaroPexAttachmentFileList& files,
                                   std::u16string& text) {
  text += u"[files ";
  for (const CTessaroPexAttachmentFile& f : files) {
    text += u"[path=" + f.path + u", name=" + f.name + u", size=" + PexDecimal(f.size) +
            u", numFiles=" + PexDecimal(f.numFiles) + u", ext=" + f.extension + u", type=" +
            f.type + u"]";
  }
  text += u"]";
}

void CTessaroPexCommand::dumpStrParams(const CTessaroPexStrParamList& params,
                                       std::u16string& text) {
  text += u"[strParams ";
  for (const CTessaroPexStrParam& p : params) text += u"[" + p.key + u", " + p.value + u"]";
  text += u"]";
}

void CTessaroPexCommand::dumpIntParams(const CTessaroPexIntParamList& params,
                                       std::u16string& text) {
  text += u"[intParams ";
  for (const CTessaroPexIntParam& p : params) {
    text += u"[" + p.key + u", " + PexDecimal(p.value) + u"]";
  }
  text += u"]";
}

CTessaroPexRequestCommand::CTessaroPexRequestCommand(std::u16string commandName)
    : CTessaroPexCommand(u"req", std::move(commandName)) {}

CTessaroPexRequestCommand::~CTessaroPexRequestCommand() = default;

void CTessaroPexRequestCommand::toJsonCommon(nlohmann::json& object) const {
  object["type"] = CTessaroPexUtility::wideToUtf8(type());
  object["commandName"] = CTessaroPexUtility::wideToUtf8(commandName());
}

// Appends one {key, value} object per parameter and never clears target first. With an empty list
// target is left untouched, so a target that is still null stays null; a caller that wants [] must
// make it an array beforehand.
void CTessaroPexRequestCommand::strParamsToJson(const CTessaroPexStrParamList& params,
                                                nlohmann::json& target) {
  for (const CTessaroPexStrParam& p : params) {
    target.push_back({{"key", CTessaroPexUtility::wideToUtf8(p.key)},
                      {"value", CTessaroPexUtility::wideToUtf8(p.value)}});
  }
}

// Same shape as strParamsToJson, except that the value stays a JSON number instead of becoming
// UTF-8 text.
void CTessaroPexRequestCommand::intParamsToJson(const CTessaroPexIntParamList& params,
                                                nlohmann::json& target) {
  for (const CTessaroPexIntParam& p : params) {
    target.push_back({{"key", CTessaroPexUtility::wideToUtf8(p.key)}, {"value", p.value}});
  }
}

// Text fields are converted to UTF-8, while size and numFiles go out as JSON numbers.
void CTessaroPexRequestCommand::filesToJson(const CTessaroPexAttachmentFileList& files,
                                            nlohmann::json& target) {
  for (const CTessaroPexAttachmentFile& f : files) {
    target.push_back({{"path", CTessaroPexUtility::wideToUtf8(f.path)},
                      {"name", CTessaroPexUtility::wideToUtf8(f.name)},
                      {"size", f.size},
                      {"numFiles", f.numFiles},
                      {"extension", CTessaroPexUtility::wideToUtf8(f.extension)},
                      {"type", CTessaroPexUtility::wideToUtf8(f.type)}});
  }
}

// An indent of -1 gives one line with no whitespace. ensure_ascii false keeps non-ASCII characters
// as UTF-8 bytes. The strict handler makes dump throw a nlohmann type_error on invalid UTF-8
// instead of replacing it.
std::string CTessaroPexRequestCommand::serialize(const nlohmann::json& object) {
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

CTessaroPexResponseCommand::CTessaroPexResponseCommand() : CTessaroPexCommand(u"", u"") {}

std::string CTessaroPexResponseCommand::toJson() {
  throw CTessaroPexUnsupportedOperationException(className(), __LINE__);
}

// The envelope texts are stored first, so they are kept even when the result check below throws.
void CTessaroPexResponseCommand::deserialize(const nlohmann::json& element,
                                             const std::u16string& code,
                                             const std::u16string& contents,
                                             const std::u16string& text) {
  msgCode = code;
  messageContents = contents;
  resultText = text;
  int64_t value = -1;
  // A non-object element is treated like an object that has no "result" member.
  auto it = element.is_object() ? element.find("result") : element.end();
  // Only integers from 0 to 255, the range of the uint8_t field, are accepted. For example, 300 or
  // -1 throws, while 7 is stored as 7.
  if (it == element.end() || !CTessaroPexUtility::readInteger64(*it, value) || value < 0 ||
      value > 255) {
    throw CTessaroPexUnexpectedJsonFormatException(u"CTessaroPexResponseCommand", __LINE__,
                                                   u"A valid 'result' field  was not found.");
  }
  result = static_cast<uint8_t>(value);
}

std::u16string CTessaroPexResponseCommand::dumpHead() const {
  return u"[" + msgCode + u", " + resultText + u", " + messageContents + u"]:" + commandName() +
         u"(" + type() + u"):" + u"result=" + PexDecimal(static_cast<int>(result)) + u", ";
}
