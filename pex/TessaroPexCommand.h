#pragma once
// The command bases of the Pex protocol: every exchange sends one request
// command and turns the reply into one response command. Commands carry a
// use count; whoever drops it to zero deletes the command.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "pex/TessaroPexException.h"
#include "pex/TessaroPexRecords.h"

class CTessaroPexCommand {
 public:
  virtual ~CTessaroPexCommand();
  CTessaroPexCommand(const CTessaroPexCommand&) = delete;
  CTessaroPexCommand& operator=(const CTessaroPexCommand&) = delete;

  // The command serialised as compact JSON (UTF-8).
  virtual std::string toJson() = 0;
  // Writes a description of the command as one DEBUG line.
  virtual void dump() = 0;
  // Fills the command from a reply element and the envelope's texts.
  virtual void deserialize(const nlohmann::json& element, const std::u16string& msgCode,
                           const std::u16string& messageContents,
                           const std::u16string& resultText) = 0;

  // Adds a holder.
  void acquire();
  // Removes a holder; true when it was the last one (the caller then deletes
  // the command).
  bool release();
  int useCount() const;

  // Drops one holder of `command` and deletes it when that was the last.
  static void releaseAndDelete(CTessaroPexCommand* command);

  const std::u16string& type() const { return m_type; }
  const std::u16string& commandName() const { return m_commandName; }
  void setType(const std::u16string& type) { m_type = type; }
  void setCommandName(const std::u16string& name) { m_commandName = name; }

  // Append the dump text of a list to `text`.
  static void dumpFiles(const CTessaroPexAttachmentFileList& files, std::u16string& text);
  static void dumpStrParams(const CTessaroPexStrParamList& params, std::u16string& text);
  static void dumpIntParams(const CTessaroPexIntParamList& params, std::u16string& text);

 protected:
  CTessaroPexCommand(std::u16string type, std::u16string commandName);

 private:
  std::u16string m_type;
  std::u16string m_commandName;
  mutable std::mutex m_lock;
  int m_useCount = 1;
};

class CTessaroPexRequestCommand : public CTessaroPexCommand {
 public:
  ~CTessaroPexRequestCommand() override;

  // The one-argument hook every request carries; nothing calls it.
  virtual void onAttach(void* argument) {}

  // The failure of this request's exchange, or null. The worker stores it
  // while the request is current; programs read it after the pair manager
  // listed the request as failed.
  const CTessaroPexException* storedFailure() const { return m_storedFailure.get(); }
  void setStoredFailure(CTessaroPexException* failure) { m_storedFailure.reset(failure); }

  // Writes "type" and "commandName".
  void toJsonCommon(nlohmann::json& object) const;
  static void strParamsToJson(const CTessaroPexStrParamList& params, nlohmann::json& target);
  static void intParamsToJson(const CTessaroPexIntParamList& params, nlohmann::json& target);
  static void filesToJson(const CTessaroPexAttachmentFileList& files, nlohmann::json& target);

  // Compact text, non-ASCII as raw UTF-8, members sorted by name.
  static std::string serialize(const nlohmann::json& object);

 protected:
  explicit CTessaroPexRequestCommand(std::u16string commandName);

 private:
  std::unique_ptr<CTessaroPexException> m_storedFailure;
};

class CTessaroPexResponseCommand : public CTessaroPexCommand {
 public:
  // Responses are never serialised.
  std::string toJson() override;
  // The common part of reply reading: the envelope texts and "result".
  void deserialize(const nlohmann::json& element, const std::u16string& msgCode,
                   const std::u16string& messageContents,
                   const std::u16string& resultText) override;
  virtual int32_t getAppAvailableReaction() const { return 0; }

  std::u16string msgCode;
  std::u16string messageContents;
  std::u16string resultText;
  uint8_t result = 0;

 protected:
  CTessaroPexResponseCommand();
  // "[" msgCode ", " resultText ", " messageContents "]:" commandName "("
  // type "):result=" result ", "
  std::u16string dumpHead() const;
  // The where text of this class's toJson refusal.
  virtual const char16_t* className() const = 0;
};
