// The start replies of the main dialog: timer 20 fetches the reply to a
// slot's start command and turns it into listed rows, or drops the row with
// a box.

#include <QStandardPaths>
#include <exception>
#include <mutex>

#include "common/TessaroCommandLineInfo.h"
#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "common/qt/DirectoryDialog.h"
#include "pex/TessaroParameterExchanger.h"
#include "pex/TessaroPexCooperationUtility.h"
#include "pex/TessaroPexException.h"
#include "pex/TessaroPexStartDownloadResponse.h"
#include "pex/TessaroPexStartUploadResponse.h"
#include "pex/TessaroPexUtility.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/userdirs.h"
#include "qox/KelvaneQoxDlg.h"
#include "qox/transport/TransportFileList.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTessaroRegisteredUploadCheck.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "transfer/engine/CTransportSetting.h"
#include "transfer/engine/TransportRowFill.h"
#include "transfer/engine/TransportSettingFill.h"
#include "ui/Modal.h"

namespace {

// The class name each log line of this file carries as its source, beside the method's name.
constexpr char16_t kClass[] = u"CKelvaneQoxDlg";

// The failures of a start: the exchange, a reply of another command, the
// handling of the reply, a shortage of disk space, a cancelled folder choice.
constexpr uint32_t kTextIoFailure = 1080;
constexpr uint32_t kTextExchangeFailure = 1081;
constexpr uint32_t kTextBadReply = 1082;
constexpr uint32_t kTextHandlingFailure = 1083;
// Shown with the stop icon; after it the whole dialog ends, even when other rows are still listed.
constexpr uint32_t kTextDiskFull = 1103;
// Shown with the information icon once the chooser is cancelled; the cancel mark then makes later
// downloads drop without asking, until a client's HELLO clears it.
constexpr uint32_t kTextDownloadCancelled = 1053;

// The folder chooser: its title, and the browse flags (file-system folders
// only, the new dialog style, files shown).
constexpr char16_t kFolderTitle[] = u"Select download target folder.";
constexpr uint32_t kFolderFlags = 0x4041;
// The longest download folder path, in UTF-16 units.
constexpr size_t kMaxFolderLength = 259;

using Lock = std::lock_guard<platform::CriticalSection>;

// Looks up the shown text of a message id; failure texts are fetched only when a failure happens.
std::u16string Text(uint32_t id) { return CkvMessage::LoadString(id); }

// Treats narrow text, such as an exception's what(), as UTF-8 and widens it for the UTF-16 log
// format strings.
std::u16string Wide(const char* text) { return CTessaroPexUtility::utf8ToWide(text); }

// A box with only OK, with the icon of its kind (error, warning, notice).
void ShowBox(const std::u16string& text, uint32_t icon) {
  // Goes through ui::Modal::Current(), so a test's scripted modal can answer it; the box is modal
  // and the event loop runs while it is open, which is why callers check IsStarting again
  // afterwards.
  ui::Modal::Current().box(text, u"", ui::kBoxOk | icon);
}

// The row's transfer settings, new, from its start reply.
template <typename Reply>
void MakeSetting(CTransportFileEntry& row, const Reply& reply,
                 const CTessaroCommandLineInfo& info) {
  // Any earlier setting is freed first, so the row owns exactly one; deleting a null pointer does
  // nothing.
  delete row.m_pSetting;
  row.m_pSetting = new CTransportSetting();
  // Needs the row's parameters; _ProcessStartResponse returns early for a row without them, so the
  // handlers that reach this always have them.
  FillTransportSetting(*row.m_pSetting, reply, *row.m_pParam, info.osDescription,
                       info.languageName);
}

}  // namespace

// Runs on each tick of timer 20. A null reply means it has not arrived yet, and the row keeps its
// pending request for the next tick. Every failure goes through FailStart. Only a handler that
// returns normally leads to the final ReleaseHeldStartPair.
void CKelvaneQoxDlg::_ProcessStartResponse(CTransportFileEntry* row) {
  constexpr char16_t method[] = u"_ProcessStartResponse";
  if (row == nullptr || row->m_pParam == nullptr) return;
  CTessaroParameterExchanger* exchanger = row->m_pUploadExchanger;
  // The upload exchanger wins when both are set.
  if (exchanger == nullptr) exchanger = row->m_pDownloadExchanger;
  CTessaroPexRequestCommand* request = row->m_pParam->m_pPendingRequest;
  // With no pending request, the reply was already taken on an earlier tick, because the request
  // is cleared at the first result, so the tick does nothing.
  if (exchanger == nullptr || request == nullptr) return;
  // Kept by value: it serves the log lines, the match with the reply's command name and the choice
  // of handler.
  const std::u16string name = request->commandName();

  CTessaroPexResponseCommand* reply = nullptr;
  std::u16string text;
  try {
    reply = exchanger->getResponse(request);
    // Not arrived yet: nothing on the row changes, so the next tick polls again.
    if (reply == nullptr) return;
  } catch (const CTessaroPexIOException& e) {
    text = Text(kTextIoFailure);
    WriteLog(CkvLog::kInfo, kClass, method, __LINE__,
             u"%ls IO exception on receiving a response for %ls (%ls).", text, name,
             Wide(e.what()));
  } catch (const CTessaroPexQRFailedResponseException& e) {
    // A QR failure carries its own code, so the shown text is built from it rather than from a
    // fixed message id.
    text = TessaroPexCooperationUtility::MakeCodeMessage(e);
    WriteLog(CkvLog::kInfo, kClass, method, __LINE__,
             u"%ls QR failed response for %ls was received (%ls).", text, name, Wide(e.what()));
  } catch (const CTessaroPexJsonException& e) {
    text = Text(kTextBadReply);
    WriteLog(CkvLog::kInfo, kClass, method, __LINE__,
             u"%ls JSON exception on parsing a response for %ls (%ls).", text, name,
             Wide(e.what()));
  } catch (const std::exception& e) {
    text = Text(kTextExchangeFailure);
    WriteLog(CkvLog::kInfo, kClass, method, __LINE__,
             u"%ls Exception on receiving a response for %ls (%ls).", text, name, Wide(e.what()));
  } catch (...) {
    text = Text(kTextExchangeFailure);
    WriteLog(CkvLog::kInfo, kClass, method, __LINE__,
             u"%ls Unknown exception o receiving a response for %ls.", text, name);
  }
  // The request leaves the row's parameters before anything is shown: the
  // ticks of this timer during a box or the folder chooser find none.
  row->m_pParam->m_pPendingRequest = nullptr;
  // Held in members so that ReleaseHeldStartPair gives the pair back exactly once, whichever path
  // ends the handling; the reply is null here after a caught exception.
  m_pStartRow = row;
  m_pStartRequest = request;
  m_pStartReply = reply;
  // Only a caught exception leaves the reply null here, and text then holds that exception's
  // message.
  if (reply == nullptr) {
    FailStart(row, text);
    return;
  }
  WriteLog(CkvLog::kDebug, kClass, method, __LINE__, u"response received (%p).",
           static_cast<const void*>(row));

  // The match is ASCII and case-insensitive: a request "StartUpload" answered as "startupload"
  // passes, but one answered as "StartDownload" fails with the bad-reply text.
  if (!platform::EqualsNoCaseAscii(name, reply->commandName())) {
    text = Text(kTextBadReply);
    WriteLog(CkvLog::kInfo, kClass, method, __LINE__,
             u"%ls Received command names do not match (req=%ls, resp=%ls).", text, name,
             reply->commandName());
    FailStart(row, text);
    return;
  }
  try {
    const auto* upload = dynamic_cast<const CTessaroPexStartUploadResponse*>(reply);
    const auto* download = dynamic_cast<const CTessaroPexStartDownloadResponse*>(reply);
    // Both the name and the reply's dynamic type must agree; a reply named StartUpload that is not
    // an upload response object falls to the unknown-command branch.
    if (platform::EqualsNoCaseAscii(name, u"StartUpload") && upload != nullptr) {
      _ProcessStartUpload(row, *upload);
    } else if (platform::EqualsNoCaseAscii(name, u"StartDownload") && download != nullptr) {
      _ProcessStartDownload(row, *download);
    } else {
      text = Text(kTextBadReply);
      WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"%ls Command name was unknown (%ls).",
               text, name);
      FailStart(row, text);
      return;
    }
  } catch (const std::exception& e) {
    text = Text(kTextHandlingFailure);
    WriteLog(CkvLog::kInfo, kClass, method, __LINE__,
             u"%ls Exception on processing request/response of %ls (%ls).", text, name,
             Wide(e.what()));
    FailStart(row, text);
    return;
  } catch (...) {
    text = Text(kTextHandlingFailure);
    WriteLog(CkvLog::kInfo, kClass, method, __LINE__,
             u"%ls Unknown exception on processing request/response of %ls.", text, name);
    FailStart(row, text);
    return;
  }
  // If a handler's drop already gave the pair back, the members are null and this call does
  // nothing.
  ReleaseHeldStartPair();
}

bool CKelvaneQoxDlg::IsStarting(const CTransportFileEntry* row) const {
  // A row counts as starting only while a slot still points at it. Once its slot is released, or
  // the program has ended, the pointer no longer matches and the row must not be touched.
  return row != nullptr && (row == m_pCmdLineEntry || row == m_pDeliveredEntry);
}

void CKelvaneQoxDlg::FailStart(CTransportFileEntry* row, const std::u16string& text) {
  ShowBox(text, ui::kBoxIconStop);
  // The box ran the event loop: a row the handler dropped, or one the end
  // of the program deleted meanwhile, has given its pair back.
  if (IsStarting(row)) DropStartRow(row);
  // The list is checked even when the row was already gone: with no line left, the program ends.
  CloseIfListEmpty();
}

void CKelvaneQoxDlg::ReleaseHeldStartPair() {
  CTransportFileEntry* row = m_pStartRow;
  CTessaroPexRequestCommand* request = m_pStartRequest;
  CTessaroPexResponseCommand* reply = m_pStartReply;
  // The members are cleared before the release, so a second call finds nothing and does nothing.
  m_pStartRow = nullptr;
  m_pStartRequest = nullptr;
  m_pStartReply = nullptr;
  // A missing reply still releases the request; only a missing row or request skips the release.
  if (row == nullptr || request == nullptr) return;
  CTessaroParameterExchanger* exchanger = row->m_pUploadExchanger;
  if (exchanger == nullptr) exchanger = row->m_pDownloadExchanger;
  if (exchanger != nullptr) exchanger->releasePair(request, reply);
}

void CKelvaneQoxDlg::DropStartRow(CTransportFileEntry* row) {
  // The pair is released before ReleaseStartSlot deletes the row, because the release reads the
  // row's exchanger; only the pair of the row being handled is released here.
  if (row == m_pStartRow) ReleaseHeldStartPair();
  ReleaseStartSlot(row, false);
}

void CKelvaneQoxDlg::CloseIfListEmpty() {
  // Only top-level lines count, and rows still waiting for their start reply have no line yet.
  if (m_pList->topLevelItemCount() == 0) EndDialog();
}

bool CKelvaneQoxDlg::CheckStartReply(CTransportFileEntry* row,
                                     const CTessaroPexResponseCommand& reply,
                                     const char16_t* method) {
  // MakeDialogMessage fills four flags and a log detail from the reply; only succeeded, goOn and
  // noBox are read here.
  int succeeded = 0, goOn = 0, noBox = 0, final = 0;
  std::u16string detail;
  const std::u16string text =
      TessaroPexCooperationUtility::MakeDialogMessage(reply, succeeded, goOn, noBox, final, detail);
  if (succeeded != 0) return true;
  WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"%ls", detail);
  // The server's refusal, or its warning on a version that still works.
  if (noBox == 0) ShowBox(text, ui::kBoxIconExclamation);
  // The box ran the event loop, so the row may have been dropped or deleted meanwhile.
  if (!IsStarting(row)) return false;
  // A usable but not recommended version goes on after its message.
  if (goOn != 0) return true;
  DropStartRow(row);
  CloseIfListEmpty();
  return false;
}

void CKelvaneQoxDlg::ActivateStartedRow(CTransportFileEntry* row) {
  {
    // The row moves between the two vectors under the list's critical section, so a holder of that
    // lock never sees it half-moved; the line is inserted after the lock is let go.
    Lock lock(CTransportFileList::CriticalSection());
    m_pList->RemovePendingEntry(row);
    m_pList->ActiveEntries().push_back(row);
  }
  m_pList->InsertTransportEntry(row);
  // With succeeded set, the slot is cleared but the row stays, now active.
  ReleaseStartSlot(row, true);
}

void CKelvaneQoxDlg::_ProcessStartUpload(CTransportFileEntry* row,
                                         const CTessaroPexStartUploadResponse& reply) {
  constexpr char16_t method[] = u"_ProcessStartUpload";
  WriteLog(CkvLog::kDebug, kClass, method, __LINE__,
           u"Processing StartUpload on the entry ... (%p)", static_cast<const void*>(row));
  // After a refusal the row is already dropped or gone, so nothing is left to do.
  if (!CheckStartReply(row, reply, method)) return;
  MakeSetting(*row, reply, m_startParams);
  // Only the paths the user registered for this delivery become entries;
  // the others are listed to the user by the uploader.
  const CTessaroRegisteredUploadCheck check;
  // The check object decides which of the reply's paths become entries.
  FillUploadEntries(*row, reply, check);
  ActivateStartedRow(row);
}

bool CKelvaneQoxDlg::CheckDiskFreeSpace(uint32_t localWorkKSize) {
  // The file system that will hold the download: the remembered folder's,
  // else the home folder's. A failed query counts as nothing free.
  std::string where = platform::Utf16ToUtf8(m_strDownloadFolder);
  // An empty remembered folder falls back to the home folder's file system.
  if (where.empty()) where = platform::UserHomeFolder();
  platform::FreeSpace space;
  uint64_t free = 0;
  if (!where.empty() && platform::GetFreeSpace(where, space)) free = space.free;
  WriteLog(CkvLog::kInfo, u"TessaroPexCooperationUtility", u"CheckDiskFreeSpace", __LINE__,
           u"FreeSpace %llu bytes", free);
  // The multiply is done in 64 bits: 2048 KB needs 2,097,152 bytes, and a size of 4,194,304 KB
  // would overflow 32 bits. After a failed query, with free at 0, only a size of 0 passes.
  return free >= uint64_t{localWorkKSize} * 1024;
}

bool CKelvaneQoxDlg::ChooseDownloadFolder(CTransportFileEntry* row, std::u16string& folder) {
  constexpr char16_t method[] = u"_ProcessStartDownload";
  // A remembered folder is reused without asking; a past cancel with no folder drops the row
  // without a chooser.
  if (m_nFolderCancel != 0 || !m_strDownloadFolder.empty()) {
    if (!m_strDownloadFolder.empty()) {
      folder = m_strDownloadFolder;
      return true;
    }
    // The choice was cancelled and no folder is remembered: the download
    // has nowhere to go.
    WriteLog(CkvLog::kInfo, kClass, method, __LINE__,
             u"The download folder choice was cancelled before; the download is dropped.");
    DropStartRow(row);
    return false;
  }
  // The window comes to the front for the chooser only when it is not minimised to the tray.
  if (!isMinimized()) {
    raise();
    activateWindow();
  }
  std::u16string chosen;
  const bool ok = SelectDownloadFolder(chosen);
  // The chooser ran the event loop: the program may have ended meanwhile.
  if (!IsStarting(row)) return false;
  if (ok) {
    m_strDownloadFolder = chosen;
    folder = chosen;
    return true;
  }
  // The cancel is remembered, so each later download of this run drops without opening the chooser
  // again.
  m_nFolderCancel = 1;
  ShowBox(Text(kTextDownloadCancelled), ui::kBoxIconInformation);
  // The box ran the event loop too, so the row is checked once more before the drop.
  if (IsStarting(row)) DropStartRow(row);
  return false;
}

void CKelvaneQoxDlg::_ProcessStartDownload(CTransportFileEntry* row,
                                           const CTessaroPexStartDownloadResponse& reply) {
  constexpr char16_t method[] = u"_ProcessStartDownload";
  WriteLog(CkvLog::kDebug, kClass, method, __LINE__,
           u"processing StartDownload on the entry ... (%p)", static_cast<const void*>(row));
  if (!CheckStartReply(row, reply, method)) return;
  // Only the command-line row runs the free-space check; rows delivered later reuse its result in
  // m_bDiskCheckPassed.
  if (row == m_pCmdLineEntry) {
    m_bDiskCheckPassed = CheckDiskFreeSpace(reply.localWorkKSize);
    if (!m_bDiskCheckPassed) {
      WriteLog(CkvLog::kError, kClass, method, __LINE__, u"Disk Free Insufficient");
      ShowBox(Text(kTextDiskFull), ui::kBoxIconStop);
      if (IsStarting(row)) DropStartRow(row);
      // A shortage ends the whole program, not just this row.
      EndDialog();
      return;
    }
  } else if (!m_bDiskCheckPassed) {
    // A later download after a failed or missing check is dropped without a box.
    DropStartRow(row);
    return;
  }
  std::u16string folder;
  if (!ChooseDownloadFolder(row, folder)) return;
  WriteLog(CkvLog::kDebug, kClass, method, __LINE__, u"Save dowloaded files to %ls", folder);
  // The setting is made before the message rows, because each of them copies it.
  MakeSetting(*row, reply, m_startParams);
  // A single message turns the start row itself into the download; multiple messages each get a
  // new row, and the start row is dropped.
  if (reply.singleMessageId) {
    WriteLog(CkvLog::kDebug, kClass, method, __LINE__, u"Download as single message ...");
    _ProcessStartDownloadSingleMessageId(row, reply, folder);
    ActivateStartedRow(row);
    return;
  }
  WriteLog(CkvLog::kDebug, kClass, method, __LINE__, u"Download as multiple message ...");
  for (const CTessaroPexMultipleMessageId& element : reply.multipleMessageIds) {
    _ProcessStartDownloadMultipleMessageId(row, element, folder);
  }
  // The messages have rows of their own.
  DropStartRow(row);
}

void CKelvaneQoxDlg::_ProcessStartDownloadSingleMessageId(
    CTransportFileEntry* row, const CTessaroPexStartDownloadResponse& reply,
    const std::u16string& folder) {
  WriteLog(CkvLog::kDebug, kClass, u"_ProcessStartDownloadSingleMessageId", __LINE__,
           u"Processing a single message ...");
  // Fills the row from the reply's single-message part and the chosen folder.
  FillSingleMessageDownload(*row, *reply.getSingleMessageId(), folder);
}

void CKelvaneQoxDlg::_ProcessStartDownloadMultipleMessageId(
    CTransportFileEntry* row, const CTessaroPexMultipleMessageId& element,
    const std::u16string& folder) {
  WriteLog(CkvLog::kDebug, kClass, u"_ProcessStartDownloadMultipleMessageId", __LINE__,
           u"Processing a multiple message ...");
  CTransportFileEntry* message =
      CTransportFileEntry::CreateInstance(row->m_pParam->CopyForAnotherRow(), row->GetNetwork());
  // A row that cannot be made is skipped; the other messages still get theirs.
  if (message == nullptr) return;
  message->m_pSetting = row->m_pSetting->CopyForMessageRow();
  FillMultipleMessageDownload(*message, element, folder);
  {
    Lock lock(CTransportFileList::CriticalSection());
    // The new row goes straight to the active rows; it never waits among the pending ones.
    m_pList->ActiveEntries().push_back(message);
  }
  m_pList->InsertTransportEntry(message);
}

bool CKelvaneQoxDlg::SelectDownloadFolder(std::u16string& folder) {
  // While this flag is set, the tray's Show does nothing and its menu entry is disabled.
  m_bFolderChooserOpen = true;
  CDirectoryDialog chooser(this);
  for (;;) {
    chooser.SetTitle(kFolderTitle);
    chooser.SetFlags(kFolderFlags);
    chooser.SetSelection(DownloadChooserStart());
    // Cleared on every round, so a stale answer from an earlier round cannot pass the check below.
    chooser.m_strPath.clear();
    if (chooser.DoModal() != ui::kIdOk) {
      m_bFolderChooserOpen = false;
      return false;
    }
    // An empty answer or one that is not a folder opens the chooser again; only Cancel leaves the
    // loop with false.
    if (!chooser.m_strPath.empty() && platform::IsFolder(chooser.m_strPath)) break;
  }
  m_bFolderChooserOpen = false;
  // The length is checked after the chooser closes: a 260-unit path returns false as a cancel
  // would, and it is not remembered as the last chosen folder.
  if (chooser.m_strPath.size() > kMaxFolderLength) {
    folder.clear();
    return false;
  }
  folder = chooser.m_strPath;
  m_strLastChosenFolder = folder;
  return true;
}

std::u16string CKelvaneQoxDlg::DownloadChooserStart() const {
  const std::u16string candidates[] = {
      m_strLastChosenFolder,
      QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdU16String(),
      platform::Utf8ToUtf16(platform::UserHomeFolder())};
  for (const std::u16string& folder : candidates) {
    // Only absolute paths to existing folders qualify; an empty or relative location is skipped.
    if (!folder.empty() && folder[0] == u'/' && platform::IsFolder(folder)) return folder;
  }
  // Empty when no candidate qualifies; the chooser then opens at its own default.
  return {};
}
