/*
 * Builds a downloader transfer from one transport row. It copies the row setting's receive
 * division size and its string and integer parameters, the save folder, the message id and the
 * decryption values into a values bundle. Each download file entry becomes a file-system entry
 * that carries its path and size. The bundle and a setup derived from the row then go to a new
 * CTessaroDownloader. A null row, or a row without a setting, yields null after an error trace.
 */
#include "transfer/engine/CDownloadFileEntry.h"
#include "transfer/engine/CTessaroDownloader.h"
#include "transfer/engine/CTessaroTransferFactory.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "transfer/engine/CTransportSetting.h"
#include "transfer/engine/EngineTrace.h"
#include "transfer/engine/TransferSetupFromRow.h"

// No process-wide connection limit is set: every step opens its own
// connection, and the HTTP layer keeps no pool that such a limit would cap.
CTessaroTransfer* CTessaroDownloaderFactory::Create(CTransportFileEntry* row) {
  const engine_trace::Site site{u"CTessaroDownloaderFactory", u"Create"};
  engine_trace::Enter(site, __LINE__);
  // The setting is dereferenced below, so a row without one is refused here, as is a null row.
  if (row == nullptr || row->m_pSetting == nullptr) {
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"INVALID INPUT (CTessaroDownloaderFactory::Create.pEntry=NULL).");
    return engine_trace::Return(site, __LINE__, static_cast<CTessaroTransfer*>(nullptr));
  }
  const CTransportSetting& setting = *row->m_pSetting;
  CTessaroDownloaderValues values;
  values.divSize = setting.recvDivSize;
  values.saveFolder = row->m_strSaveFolder;
  values.messageId = row->m_strMessageId;
  // These copies are what TransferSetupFromRow reads below: the setup sees values.strings, not the
  // setting directly.
  values.strings = setting.strParams;
  values.integers = setting.intParams;
  for (const CDownloadFileEntry* data : row->m_vDownloadFileEntries) {
    // A null slot in the row's list is skipped and yields no entry; the entries that remain keep
    // the row's order.
    if (data == nullptr) continue;
    auto entry = std::make_unique<KelvaneFileSystemEntry>();
    entry->SetPath(data->m_strPath);
    entry->SetFolder(0);
    entry->SetSize(static_cast<int64_t>(data->m_ullSize));
    values.entries.push_back(std::move(entry));
  }
  values.decryptionMethod = row->m_nDecryptionMethod;
  values.decryptionKey = row->m_strDecryptionPassword;
  CTessaroTransferSetup setup = TransferSetupFromRow(*row, values.strings);
  // The new transfer is handed to the caller, which owns it; setup and values are moved in, so
  // neither may be used after this line.
  CTessaroTransfer* transfer = new CTessaroDownloader(std::move(setup), std::move(values));
  return engine_trace::Return(site, __LINE__, transfer);
}
