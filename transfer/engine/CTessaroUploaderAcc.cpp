// The uploader's sending through the acceleration library: the process
// defaults and the URLs and messages of files, gather children and empty
// folders.

#include "platform/format.h"
#include "transfer/engine/CTessaroAccelerationModule.h"
#include "transfer/engine/CTessaroUploader.h"

namespace {

using Module = CTessaroAccelerationModule;

// "/rel" joins as it is, "rel" after a "/".
std::u16string RelativeTail(const std::u16string& relativePath) {
  return !relativePath.empty() && relativePath[0] == u'/' ? relativePath : u"/" + relativePath;
}

}  // namespace

TransferResultCode CTessaroUploader::AccSetup() {
  const TransferResultCode r = AccSetupDefaults(PLOVOptionWriteBlockSize);
  if (r != RESULT_OK) return r;
  // A download's resume point stays in the process defaults; an upload
  // starts its handles from none.
  const uint64_t none = 0;
  if (!Module::SetOption(nullptr, PLOVOptionOpenNumber, &none, sizeof none) ||
      !Module::SetOption(nullptr, PLOVOptionOpenNumberText, nullptr, 0)) {
    return RESULT_SETUP_FAILED;
  }
  return RESULT_OK;
}

TransferResultCode CTessaroUploader::AccMakeURLInSeqIO(const char16_t* relativePath, uint64_t size,
                                                       std::u16string* url) {
  std::u16string text =
      platform::Format(u"%sacc/io/%d/%lld/%lld", m_pszUrl, m_entryNumber,
                       static_cast<int64_t>(size), static_cast<int64_t>(m_offset));
  if (relativePath != nullptr) text += RelativeTail(relativePath);
  return AccSchemeUrl(text, url);
}

TransferResultCode CTessaroUploader::AccMakeURLInGatherEntry(CTessaroGatherEntry& entry,
                                                             std::u16string* url) {
  const std::u16string text = platform::Format(u"%sacc/io/%d/%lld/%lld", m_pszUrl, m_entryNumber,
                                               static_cast<int64_t>(entry.GetFileSize()),
                                               static_cast<int64_t>(entry.GetOffset())) +
                              RelativeTail(entry.GetFileRelativePath());
  return AccSchemeUrl(text, url);
}

TransferResultCode CTessaroUploader::AccMakeURLInCreateFolders(std::u16string* url) {
  return AccSchemeUrl(platform::Format(u"%sacc/cf/%d", m_pszUrl, m_entryNumber), url);
}

TransferResultCode CTessaroUploader::AccMakeRequestToCreateFolder(
    int entryNumber, const std::u16string& relativePath, std::u16string* text) {
  *text = platform::Format(u"CREATE_FOLDER:%d:%s", entryNumber, relativePath);
  return text->empty() ? RESULT_FORMAT_FAILED : RESULT_OK;
}
