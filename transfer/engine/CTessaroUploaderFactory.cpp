/*
 * Builds an uploader from a transport row. It copies the row's setting and message fields into a
 * values bundle, then checks each upload entry once more against the registered uploads.
 * Unregistered files are added to the refused paths, and registered ones become file-system
 * entries with matching local paths. The encryption method and key are moved out of the parameter
 * maps before the setup is built. Both setup and values go to a newly allocated CTessaroUploader,
 * which is returned.
 */
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTessaroRegisteredUploadCheck.h"
#include "transfer/engine/CTessaroTransferFactory.h"
#include "transfer/engine/CTessaroUploader.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "transfer/engine/CTransportSetting.h"
#include "transfer/engine/CUploadFileEntry.h"
#include "transfer/engine/EngineTrace.h"
#include "transfer/engine/TransferSetupFromRow.h"

// No process-wide connection limit is set: every step opens its own
// connection, and the HTTP layer keeps no pool that such a limit would cap.
CTessaroTransfer* CTessaroUploaderFactory::Create(CTransportFileEntry* row) {
  const engine_trace::Site site{u"CTessaroUploaderFactory", u"Create"};
  engine_trace::Enter(site, __LINE__);
  // Without a row or its setting nothing is allocated; the error is traced and null returned.
  if (row == nullptr || row->m_pSetting == nullptr) {
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"INVALID INPUT (CTessaroUploaderFactory::Create.pEntry=NULL).");
    return engine_trace::Return(site, __LINE__, static_cast<CTessaroTransfer*>(nullptr));
  }
  const CTransportSetting& setting = *row->m_pSetting;
  CTessaroUploaderValues values;
  values.divSize = setting.sendDivSize;
  values.ngFileList = setting.uploadNGFileList;
  values.maxPathLength = setting.maxPathLength;
  values.userId = setting.userID;
  values.orgCode = setting.orgCode;
  values.to = row->m_strAddressTo;
  values.subject = row->m_strSubject;
  values.body = row->m_strMessage;
  values.strings = setting.strParams;
  values.integers = setting.intParams;
  values.refusedPaths = row->m_vRefusedUploadPaths;

  // The entries once more against the registered uploads, before anything
  // of them is opened.
  const CTessaroRegisteredUploadCheck check;
  // The store problem is read once, before the loop, and kept with the values.
  values.registeredStoreProblem = check.StoreProblem();
  const std::u16string deliveryId =
      row->m_pParam != nullptr ? row->m_pParam->m_strDeliveryId : std::u16string();
  for (const CUploadFileEntry* file : row->m_vUploadFileEntries) {
    // Null entries are skipped silently, neither refused nor uploaded.
    if (file == nullptr) continue;
    if (!check.IsRegistered(deliveryId, file->m_csPath)) {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"A file that was not registered for the delivery is refused (%s).",
                         file->m_csPath);
      // Appended after the refused paths copied from the row, so the list holds both kinds.
      values.refusedPaths.push_back(file->m_csPath);
      continue;
    }
    auto entry = std::make_unique<KelvaneFileSystemEntry>();
    entry->SetName(file->m_csName);
    entry->SetPath(file->m_csPath);
    entry->SetFolder(file->m_nType == CUploadFileEntry::kTypeFolder ? 1 : 0);
    entry->SetSize(static_cast<int64_t>(file->m_ullSize));
    values.entries.push_back(std::move(entry));
    // Entries and local paths are pushed together, so index i in each names the same file.
    values.localPaths.push_back(file->m_csPath);
  }

  // The encryption values travel in their own lines, never in the maps.
  if (auto method = values.integers.find(u"_encryption_data_method");
      method != values.integers.end()) {
    values.encryptionDataMethod = method->second;
    // Erasing here happens before the setup is built, so TransferSetupFromRow sees the string map
    // without the key.
    values.integers.erase(method);
  }
  if (auto key = values.strings.find(u"_encryption_data_key"); key != values.strings.end()) {
    values.encryptionDataKey = key->second;
    values.strings.erase(key);
  }
  // The string map is read here, before the values are moved into the uploader on the next line.
  CTessaroTransferSetup setup = TransferSetupFromRow(*row, values.strings);
  CTessaroTransfer* transfer = new CTessaroUploader(std::move(setup), std::move(values));
  return engine_trace::Return(site, __LINE__, transfer);
}
