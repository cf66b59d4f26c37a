/*
 * Declares the reply objects the response factory builds for the attachment commands and for the
 * end of an upload or download. Each class gets, through the macro, a static create, a className
 * for logging and a private default constructor, so create is the only way to build one. The
 * factory sets type and command name on the new object, then calls deserialize, where declared,
 * with the first resultList element and the envelope texts. The macro is undefined at the end of
 * the file so it does not leak into files that include this header.
 */
#pragma once
// The replies to the attachment commands (StartAttachment, PushAttachments,
// GetAttachments, FixAttachment, RemoveAttachments, EndAttachment) and to
// the closing commands of a transfer (EndUpload, EndDownload).

#include "pex/TessaroPexCommand.h"

// Declares the refusal of toJson and a private constructor with `create`.
#define TESSARO_PEX_RESPONSE_BASICS(Name, Where)               \
 public:                                                       \
  static Name* create();                                       \
                                                               \
 protected:                                                    \
  const char16_t* className() const override { return Where; } \
                                                               \
 private:                                                      \
  Name() = default;                                            \
                                                               \
 public:

class CTessaroPexStartAttachmentResponse : public CTessaroPexResponseCommand {
  // The macro ends with a public label, so the declarations written after it in each class stay
  // public.
  TESSARO_PEX_RESPONSE_BASICS(CTessaroPexStartAttachmentResponse,
                              u"CTessaroPexStartAttachmentResponse")
  void dump() override;
  void deserialize(const nlohmann::json& element, const std::u16string& msgCode,
                   const std::u16string& messageContents,
                   const std::u16string& resultText) override;
  // Lets a caller holding only a CTessaroPexResponseCommand pointer read the reaction stored in
  // this reply.
  int32_t getAppAvailableReaction() const override { return appAvailableReaction; }

  // Every member below starts at zero or empty except maxPathLength, so anything deserialize
  // leaves unset keeps these values.
  int32_t appAvailableReaction = 0;
  uint32_t uploadMaxEntry = 0;
  uint32_t uploadMaxNumFiles = 0;
  std::u16string uploadNGFileList;
  uint32_t uploadMaxKSize = 0;
  uint32_t localWorkKSize = 0;
  // The only non-zero default here: 230 stays in place when the reply does not supply a path
  // length.
  int32_t maxPathLength = 230;
  CTessaroPexStrParamList strParams;
};

class CTessaroPexPushAttachmentsResponse : public CTessaroPexResponseCommand {
  TESSARO_PEX_RESPONSE_BASICS(CTessaroPexPushAttachmentsResponse,
                              u"TessaroPexPushAttachmentsResponse")
  void dump() override;
  void deserialize(const nlohmann::json& element, const std::u16string& msgCode,
                   const std::u16string& messageContents,
                   const std::u16string& resultText) override;
  // Same accessor as in StartAttachment, returning this reply's own stored reaction.
  int32_t getAppAvailableReaction() const override { return appAvailableReaction; }

  int32_t appAvailableReaction = 0;
  CTessaroPexStrParamList strParams;
};

class CTessaroPexGetAttachmentsResponse : public CTessaroPexResponseCommand {
  TESSARO_PEX_RESPONSE_BASICS(CTessaroPexGetAttachmentsResponse,
                              u"TessaroPexGetAttachmentsResponse")
  void dump() override {}
  void deserialize(const nlohmann::json& element, const std::u16string& msgCode,
                   const std::u16string& messageContents,
                   const std::u16string& resultText) override;

  // Both flags start false, so a reply object that deserialize has not filled reports neither
  // state.
  bool completed = false;
  bool canceled = false;
  CTessaroPexAttachmentFileList files;
};

class CTessaroPexFixAttachmentResponse : public CTessaroPexResponseCommand {
  TESSARO_PEX_RESPONSE_BASICS(CTessaroPexFixAttachmentResponse, u"TessaroPexFixAttachmentResponse")
  void dump() override {}
  void deserialize(const nlohmann::json& element, const std::u16string& msgCode,
                   const std::u16string& messageContents,
                   const std::u16string& resultText) override;

  bool alreadyFixed = false;
};

class CTessaroPexRemoveAttachmentsResponse : public CTessaroPexResponseCommand {
  TESSARO_PEX_RESPONSE_BASICS(CTessaroPexRemoveAttachmentsResponse,
                              u"TessaroPexRemoveAttachmentsResponse")
  void dump() override {}
  void deserialize(const nlohmann::json& element, const std::u16string& msgCode,
                   const std::u16string& messageContents,
                   const std::u16string& resultText) override;

  // Starts empty; it holds indexes as 32-bit signed values.
  std::vector<int32_t> fileIndexes;
};

class CTessaroPexEndUploadResponse : public CTessaroPexResponseCommand {
  // This class and the EndDownload reply declare no deserialize of their own, only a dump.
  TESSARO_PEX_RESPONSE_BASICS(CTessaroPexEndUploadResponse, u"CTessaroPexEndUploadResponse")
  void dump() override;
};

class CTessaroPexEndDownloadResponse : public CTessaroPexResponseCommand {
  TESSARO_PEX_RESPONSE_BASICS(CTessaroPexEndDownloadResponse, u"CTessaroPexEndDownloadResponse")
  void dump() override;
};

class CTessaroPexEndAttachmentResponse : public CTessaroPexResponseCommand {
  // Carries no fields of its own; it only gives the EndAttachment command a reply class the
  // factory can build.
  TESSARO_PEX_RESPONSE_BASICS(CTessaroPexEndAttachmentResponse, u"TessaroPexEndAttachmentResponse")
  void dump() override {}
};

#undef TESSARO_PEX_RESPONSE_BASICS
