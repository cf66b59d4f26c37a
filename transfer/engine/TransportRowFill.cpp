/*
 * Turns a start reply into what a row transfers. FillUploadEntries checks each declared upload
 * path against the delivery's registrations before it builds an entry. The two download fills
 * share FillMessage for the save folder, acceleration flag and message texts, then add either
 * entries or only totals. Declared counts and sizes are summed in 64 bits and capped to int by
 * CappedCount, so a row's counters cannot wrap. Every fill reads the row's settings through
 * CopyAcceleration, so the settings are expected to be filled before it runs.
 */
#include "transfer/engine/TransportRowFill.h"

#include <algorithm>
#include <limits>

#include "pex/TessaroPexStartDownloadResponse.h"
#include "pex/TessaroPexStartUploadResponse.h"
#include "platform/text.h"
#include "transfer/engine/CDownloadFileEntry.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTessaroRegisteredUploadCheck.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "transfer/engine/CTransportSetting.h"
#include "transfer/engine/CUploadFileEntry.h"
#include "transfer/engine/EngineTrace.h"

namespace {

// A declared file count (up to 4294967295) or a sum of them (added in 64
// bits), capped to what a row and an entry hold.
int CappedCount(uint64_t count) {
  // Example: a summed count of 3000000000 is above 2147483647 and becomes 2147483647, while 12
  // stays 12.
  return static_cast<int>(std::min<uint64_t>(count, std::numeric_limits<int>::max()));
}

// A null settings pointer or a multiplicity of 0 leaves acceleration off. Any other value, for
// example 4, sets the request flag to 1 and keeps 4 as the row's multiplicity.
void CopyAcceleration(CTransportFileEntry& row) {
  const int multiplicity = row.m_pSetting != nullptr ? row.m_pSetting->transportAccMultiplicity : 0;
  row.m_bAccelerationRequested = multiplicity != 0 ? 1 : 0;
  row.m_nAccMultiplicity = multiplicity;
}

}  // namespace

void FillUploadEntries(CTransportFileEntry& row, const CTessaroPexStartUploadResponse& reply,
                       const CTessaroRegisteredUploadCheck& check) {
  const engine_trace::Site site{u"CKelvaneQoxDlg", u"_ProcessStartUpload"};
  row.m_strAddressTo = reply.addressTo;
  row.m_strSubject = reply.subject;
  row.m_strMessage = reply.message;
  // A row without parameters checks every path against an empty delivery id.
  const std::u16string deliveryId =
      row.m_pParam != nullptr ? row.m_pParam->m_strDeliveryId : std::u16string();
  uint64_t count = 0;
  uint64_t total = 0;
  for (const CTessaroPexAttachmentFile& file : reply.files) {
    // Only a folder element with an empty path falls back to its name; a file element's path is
    // taken as it stands, even when empty.
    const bool folder = platform::EqualsNoCaseAscii(file.type, u"d");
    const std::u16string& path = folder && file.path.empty() ? file.name : file.path;
    // The check comes before CUploadFileEntry is constructed, so a refused path never reaches the
    // entry. It is logged, recorded in the refused list, and adds nothing to the totals.
    if (!check.IsRegistered(deliveryId, path)) {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"A file that was not registered for the delivery is refused (%s).", path);
      row.m_vRefusedUploadPaths.push_back(path);
      continue;
    }
    auto* entry = new CUploadFileEntry(path, u"");
    // The entry decides on its own whether the path is a folder or a file. A folder gets the
    // reply's declared count and size through SetFolderValues, and any other type is deleted
    // without being added.
    if (entry->m_nType == CUploadFileEntry::kTypeFolder) {
      entry->SetFolderValues(CappedCount(file.numFiles), static_cast<uint64_t>(file.size));
    } else if (entry->m_nType != CUploadFileEntry::kTypeFile) {
      delete entry;
      continue;
    }
    // Only kept entries add to the totals; numFiles is added for file elements too, as the reply
    // declares it.
    count += file.numFiles;
    total += static_cast<uint64_t>(file.size);
    row.m_vUploadFileEntries.push_back(entry);
  }
  row.m_nUploadFileCount = CappedCount(count);
  row.m_ullUploadTotalBytes = total;
  CopyAcceleration(row);
}

namespace {

// What a message of either reply form gives its row.
template <typename Message>
void FillMessage(CTransportFileEntry& row, const Message& message, std::u16string_view saveFolder) {
  row.m_strSaveFolder = saveFolder;
  CopyAcceleration(row);
  row.m_strMessageId = message.messageId;
  row.m_strFrom = message.from;
  row.m_strSubject = message.subject;
  row.m_nDecryptionMethod = message.decryptionMethod;
  row.m_strDecryptionPassword = message.decryptionPassword;
}

}  // namespace

void FillSingleMessageDownload(CTransportFileEntry& row, const CTessaroPexSingleMessageId& message,
                               std::u16string_view saveFolder) {
  FillMessage(row, message, saveFolder);
  uint64_t count = 0;
  uint64_t total = 0;
  // One download entry per data path; each entry's count is capped on its own, separately from the
  // row's 64-bit total.
  for (const CTessaroPexDataPath& data : message.dataPaths) {
    row.m_vDownloadFileEntries.push_back(new CDownloadFileEntry(
        data.path, CappedCount(data.fileCount), static_cast<uint64_t>(data.size)));
    count += data.fileCount;
    total += static_cast<uint64_t>(data.size);
  }
  row.m_nDownloadFileCount = CappedCount(count);
  row.m_ullDownloadTotalBytes = total;
}

void FillMultipleMessageDownload(CTransportFileEntry& row,
                                 const CTessaroPexMultipleMessageId& message,
                                 std::u16string_view saveFolder) {
  FillMessage(row, message, saveFolder);
  // A message of a multiple-message reply gives only its own count and size; no download entries
  // are made.
  row.m_nDownloadFileCount = CappedCount(message.fileCount);
  row.m_ullDownloadTotalBytes = static_cast<uint64_t>(message.size);
}
