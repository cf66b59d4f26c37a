/*
 * Runs one download. It asks the server to start a reception, receives each entry's items block by
 * block into a "(Temp)"-prefixed folder beside the final one, reports the result, and renames that
 * folder to a free final name. Init checks the parameters, makes sure some final name is free and
 * creates the temporary folder. ResumingSupportLoop then runs the phases in order. Done-flags, the
 * current entry, item, offset and half-written file stay in members, so a pass that stops can be
 * run again and continue where it left off. Items that cannot be saved are passed over and listed,
 * and the list becomes a warning on shutdown.
 */
#include "transfer/engine/CTessaroDownloader.h"

#include <unistd.h>

#include <algorithm>

#include "common/KelvaneUtility.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/mask.h"
#include "platform/safejoin.h"
#include "transfer/engine/CTessaroTransferStateController.h"
#include "transfer/engine/CTessaroTransferStateModifier.h"
#include "transfer/engine/EngineTrace.h"
#include "transfer/executors/CTessaroExecutorArgument.h"
#include "transfer/executors/KelvaneNotifyReceivingResultExecutor.h"
#include "transfer/executors/KelvaneReceiveFileEntityExecutor.h"
#include "transfer/executors/KelvaneRequestReceivingExecutor.h"

namespace {

constexpr std::u16string_view kClass = u"CTessaroDownloader";
// Paths of this length or longer are refused, both for the folders made here and for files the
// executor creates.
constexpr size_t kMaxPath = 260;

constexpr uint32_t kTextRequestFailed = 1404;

engine_trace::Site Site(std::u16string_view method) { return {kClass, method}; }

// Index 0 gives the base unchanged; index 2 turns "/save/abc" into "/save/abc(2)".
std::u16string Numbered(const std::u16string& base, int index) {
  return index >= 1 ? base + platform::Format(u"(%d)", index) : base;
}

// The step's code for a failed folder creation or rename.
TransferResultCode FolderErrorCode(uint32_t error) {
  // Any error not listed becomes the generic folder-creation code.
  switch (error) {
    case platform::ERROR_ACCESS_DENIED:
      return RESULT_ACCESS_DENIED;
    case platform::ERROR_FILENAME_EXCED_RANGE:
      return RESULT_PATH_TOO_LONG;
    case platform::ERROR_ALREADY_EXISTS:
    case platform::ERROR_FILE_EXISTS:
      return RESULT_ALREADY_EXISTS;
    default:
      return RESULT_CREATE_DIRECTORY_FAILED;
  }
}

}  // namespace

CTessaroDownloader::CTessaroDownloader(CTessaroTransferSetup setup, CTessaroDownloaderValues values)
    : CTessaroTransfer(std::move(setup)),
      m_divSize(values.divSize),
      m_saveFolder(std::move(values.saveFolder)),
      m_messageId(std::move(values.messageId)),
      m_strings(std::move(values.strings)),
      m_integers(std::move(values.integers)),
      m_entries(std::move(values.entries)),
      m_decryptionMethod(values.decryptionMethod),
      m_decryptionKey(std::move(values.decryptionKey)) {
  m_nFailureMessageId = 1405;
  // No acceleration handle is open yet; ResumingSupportLoop closes the handle only when it differs
  // from this value.
  m_hAcc = INVALID_HANDLE_VALUE;
  // Null when the modifier is not a download modifier; Init and ResumingSupportLoop check for that
  // before using it.
  m_pDownloadModifier = dynamic_cast<CTessaroDownloadStateModifier*>(GetModifier());
  // The final folder: the chosen folder, a "/" unless it ends with one, and
  // the message id. A "\" is an ordinary character of a local name.
  m_folderBaseToSave = m_saveFolder;
  // For example, "/save" and "/save/" both give "/save/abc" for the message id "abc".
  if (!m_folderBaseToSave.empty() && m_folderBaseToSave.back() != u'/') m_folderBaseToSave += u'/';
  m_folderBaseToSave += m_messageId;
  // The data paths as the executor joins them below the "(Temp)" folder.
  for (const auto& entry : m_entries) {
    // m_entryPaths stays index-aligned with m_entries. A null entry, a null path or a path that
    // SafeRelativePath rejects leaves an empty string, which RecvFileEntry treats as a path to
    // skip.
    std::u16string relative;
    if (entry != nullptr && entry->GetPath() != nullptr &&
        platform::SafeRelativePath(entry->GetPath(), relative) != platform::SafeName::kOk) {
      relative.clear();
    }
    m_entryPaths.push_back(relative);
  }
  engine_trace::Line(
      engine_trace::kInfo, Site(u"CTessaroDownloader"), __LINE__,
      u"DOWNLOADER (url=%s, div=%d, timeouts[con/send/recv]=%d/%d/%d, "
      u"retries[count/interval]=%d/%d, "
      u"session=%s, message=%s, params[cs_size/int_size/fs_size]=%d/%d/%d, agent=%s)",
      m_pszUrl, m_divSize, m_nConnectTimeoutSec, m_nSendTimeoutSec, m_nRecvTimeoutSec,
      m_nRetryCount, m_nRetryIntervalSec, platform::MaskSecret(m_pszSessionId), m_messageId,
      static_cast<int>(m_strings.size()), static_cast<int>(m_integers.size()),
      static_cast<int>(m_entries.size()), m_pszAgent);
}

CTessaroDownloader::~CTessaroDownloader() {
  EndWorker();
  CloseFileToWrite();
}

std::u16string CTessaroDownloader::Candidate(int index) const {
  return Numbered(m_folderBaseToSave, index);
}

std::u16string CTessaroDownloader::TemporalCandidate(int index) const {
  // The "(Temp)" prefix goes on the last path component: "/save/abc" gives "/save/(Temp)abc", and
  // index 1 gives "/save/(Temp)abc(1)". Without a slash, npos + 1 wraps to 0 and the whole name is
  // prefixed.
  const size_t slash = m_folderBaseToSave.rfind(u'/');
  return Numbered(
      m_folderBaseToSave.substr(0, slash + 1) + u"(Temp)" + m_folderBaseToSave.substr(slash + 1),
      index);
}

void CTessaroDownloader::PutInitFailure(uint32_t textId, std::u16string_view detail) {
  std::u16string text = KelvaneUtility::LoadMessage(textId);
  // The detail goes on its own line in brackets, as in the text followed by
  // "\r\n[Number-Of-Entry=2, expected 3]".
  if (!detail.empty()) text += u"\r\n[" + std::u16string(detail) + u"]";
  PutFailure(text);
}

TransferResultCode CTessaroDownloader::CanMakeFolderToSave(int index) {
  // Only the final name is checked; nothing is created here.
  const std::u16string candidate = Candidate(index);
  if (candidate.size() >= kMaxPath) return RESULT_PATH_TOO_LONG;
  if (KelvaneUtility::DirectoryExists(candidate)) return RESULT_ALREADY_EXISTS;
  return RESULT_OK;
}

TransferResultCode CTessaroDownloader::EnsureTemporalFolderToSave(int index) {
  const engine_trace::Site site = Site(u"EnsureTemporalFolderToSave");
  // A base without a slash has no parent folder in which to place the "(Temp)" folder.
  if (m_folderBaseToSave.find(u'/') == std::u16string::npos) return RESULT_EXECUTOR_INIT_FAILED;
  const std::u16string name = TemporalCandidate(index);
  bool made = false;
  if (name.size() >= kMaxPath) {
    // Setting the error lets FolderErrorCode report a path that is too long just as it would
    // report a failed creation.
    platform::SetLastError(platform::ERROR_FILENAME_EXCED_RANGE);
  } else {
    made = platform::MakeFolder(name);
  }
  if (made) {
    // Recorded only on success. It is where files are received, and it is the folder renamed at
    // the end.
    m_temporalFolderToSave = name;
    if (index == 0) {
      engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                         u"An folder is selected to save download files (%s).", name);
    } else {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"An alternative folder is selected to save download files (%s).", name);
    }
    return RESULT_OK;
  }
  const uint32_t error = platform::GetLastError();
  engine_trace::Line(engine_trace::kWarning, site, __LINE__, u"CREATE DIRECTORY FAILED : %d, %s",
                     error, name);
  return FolderErrorCode(error);
}

TransferResultCode CTessaroDownloader::RenameFolderToSave(int index) {
  const engine_trace::Site site = Site(u"RenameFolderToSave");
  const std::u16string candidate = Candidate(index);
  // Never replaces anything, an empty folder or a file included.
  if (platform::RenameNoReplace(m_temporalFolderToSave, candidate)) {
    // What was passed over is listed where the user will look for it.
    MoveSkippedPaths(m_temporalFolderToSave, candidate);
    // From here on the member names the final folder, so the download store update in
    // ResumingSupportLoop records that folder.
    m_temporalFolderToSave = candidate;
    if (index == 0) {
      engine_trace::Line(engine_trace::kInfo, site, __LINE__, u"Downloaded files are saved (%s).",
                         candidate);
    } else {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"Downloaded files are saved in an alternative folder (%s).", candidate);
    }
    return RESULT_OK;
  }
  // Read before DirectoryExists can change the last error.
  const uint32_t error = platform::GetLastError();
  engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                     u"MOVE DIRECTORY FAILED : %d, %s -> %s", error, m_temporalFolderToSave,
                     candidate);
  // The "(Temp)" folder is gone: there is nothing left to move.
  if (!KelvaneUtility::DirectoryExists(m_temporalFolderToSave)) return RESULT_LOCAL_FILE_ERROR;
  return FolderErrorCode(error);
}

TransferResultCode CTessaroDownloader::Init() {
  const engine_trace::Site site = Site(u"Init");
  engine_trace::Enter(site, __LINE__);
  // It bounds every block request, so it must be at least 1.
  if (m_divSize < 1) {
    engine_trace::Line(engine_trace::kError, site, __LINE__, u"INVALID RECV DIV SIZE (size=%d).",
                       m_divSize);
    PutInvalidValue(u"recvDivSize", m_divSize);
    return engine_trace::Return(site, __LINE__, RESULT_INVALID_PARAMETER);
  }
  // The folder to save into must be an absolute folder and the message id
  // one safe name, or the final folder could land anywhere.
  if (m_saveFolder.empty() || m_saveFolder[0] != u'/' || !platform::IsFolder(m_saveFolder) ||
      platform::CheckSingleName(m_messageId) != platform::SafeName::kOk) {
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"INVALID FOLDER BASE TO SAVE (folderBaseToSave=%s).", m_folderBaseToSave);
    PutInitFailure(1417, u"");
    return engine_trace::Return(site, __LINE__, RESULT_FOLDER_TO_SAVE_FAILED);
  }
  // The base class's checks run only after the local ones, so a bad folder or message id is
  // reported first.
  const TransferResultCode base = CTessaroTransfer::Init();
  if (base != RESULT_OK) return engine_trace::Return(site, __LINE__, base);
  const TransferResultCode acc = CheckAccValues(u"accRecvDivSize", u"accRecvHandleTimeoutSec");
  if (acc != RESULT_OK) return engine_trace::Return(site, __LINE__, acc);

  TransferResultCode last = RESULT_OK;
  bool free = false;
  // Only checks that some final name is free. The search stops at the first free candidate. The
  // only other result, a name that is too long, also ends the search, because each "(n)" suffix
  // makes the name longer. The free index is not kept; the final name is chosen again when
  // renaming.
  for (int n = 0; n < kFolderCandidates; ++n) {
    last = CanMakeFolderToSave(n);
    if (last == RESULT_OK) {
      free = true;
      break;
    }
    if (last != RESULT_ALREADY_EXISTS) break;
  }
  if (!free) {
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"CANNOT CREATE FOLDER TO SAVE (folderBaseToSave=%s).", m_folderBaseToSave);
    // The message depends on the last candidate's result: too long, all taken, or anything else.
    PutInitFailure(last == RESULT_PATH_TOO_LONG    ? 1416
                   : last == RESULT_ALREADY_EXISTS ? 1411
                                                   : 1417,
                   u"");
    return engine_trace::Return(site, __LINE__, RESULT_FOLDER_TO_SAVE_FAILED);
  }

  bool made = false;
  bool allExisted = true;
  // The temporary folder is tried from index 0 again, independently of which final name was free.
  for (int n = 0; n < kFolderCandidates; ++n) {
    last = EnsureTemporalFolderToSave(n);
    if (last == RESULT_OK) {
      made = true;
      break;
    }
    // allExisted stays true only if every failed attempt found the name taken; it chooses between
    // the last two messages below.
    if (last != RESULT_ALREADY_EXISTS) allExisted = false;
    // Access denied or a name that is too long would repeat for every later candidate, which only
    // adds a suffix in the same parent.
    if (last == RESULT_ACCESS_DENIED || last == RESULT_PATH_TOO_LONG) break;
  }
  if (!made) {
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"CANNOT CREATE TEMPORAL FOLDER TO SAVE (temporalFolderToSave=%s).",
                       TemporalCandidate(0));
    PutInitFailure(last == RESULT_ACCESS_DENIED   ? 1422
                   : last == RESULT_PATH_TOO_LONG ? 1421
                   : allExisted                   ? 1420
                                                  : 1419,
                   u"");
    return engine_trace::Return(site, __LINE__, RESULT_FOLDER_TO_SAVE_FAILED);
  }
  // The store must know the temporary folder before any data arrives; without a download modifier
  // the step cannot start.
  if (m_pDownloadModifier == nullptr ||
      !m_pDownloadModifier->UpdateDownloadStore(m_temporalFolderToSave)) {
    return engine_trace::Return(site, __LINE__, RESULT_EXECUTOR_INIT_FAILED);
  }
  return engine_trace::Return(site, __LINE__, RESULT_OK);
}

TransferResultCode CTessaroDownloader::ResumingSupportLoop() {
  const engine_trace::Site site = Site(u"ResumingSupportLoop");
  engine_trace::Enter(site, __LINE__);
  // Each phase sets its flag only on success, so a later pass skips the finished phases and
  // retries the one that failed.
  if (!m_requestDone) {
    const TransferResultCode r = RequestReceiving();
    if (r != RESULT_OK) {
      engine_trace::Line(
          engine_trace::kWarning, site, __LINE__,
          u"TessaroDownloader::Run: REQUEST RECEIVING FAILED (nRequestReceivingResult=%d).", r);
      return engine_trace::Return(site, __LINE__, r);
    }
    m_requestDone = true;
  }
  if (!m_entriesDone) {
    const TransferResultCode r = RecvFileEntries();
    if (r != RESULT_OK) {
      engine_trace::Line(
          engine_trace::kWarning, site, __LINE__,
          u"TessaroDownloader::Run: RECV FILE ENTRIES FAILED (nRecvFileEntriesResult=%d).", r);
      return engine_trace::Return(site, __LINE__, r);
    }
    // Every file arrived whole. A close that fails all the same is told
    // only when the server ended the session with its own error: that is
    // then the row's failure, and the report of the reception below is
    // not runnable; the end command tells the server.
    if (m_hAcc != INVALID_HANDLE_VALUE) CloseAccHandle(true);
    m_entriesDone = true;
  }
  {
    // This phase has no flag and runs on every pass that gets this far.
    const TransferResultCode r = NotifyReceivingResult();
    if (r != RESULT_OK) {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"TessaroDownloader::Run: RECV FAILED (nNotifyReceivingResultResult=%d).",
                         r);
      return engine_trace::Return(site, __LINE__, r);
    }
  }

  TransferResultCode last = RESULT_OK;
  bool moved = false;
  bool allTaken = true;
  // Tries the final name and then its numbered alternatives. After a successful move the store is
  // updated, and a failed update is only logged.
  for (int n = 0; n < kRenameCandidates; ++n) {
    last = RenameFolderToSave(n);
    if (last == RESULT_OK) {
      moved = true;
      if (m_pDownloadModifier == nullptr ||
          !m_pDownloadModifier->UpdateDownloadStore(m_temporalFolderToSave)) {
        engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                           u"CANNOT UPDATE INFORMATION ABOUT DOWNLOAD STORE.");
      }
      break;
    }
    if (last != RESULT_ALREADY_EXISTS) allTaken = false;
    // These results would be the same for every later name, or else there is nothing left to move.
    if (last == RESULT_ACCESS_DENIED || last == RESULT_PATH_TOO_LONG ||
        last == RESULT_LOCAL_FILE_ERROR) {
      break;
    }
  }
  if (!moved && last == RESULT_LOCAL_FILE_ERROR) {
    // The received data vanished with the "(Temp)" folder: a failure, never
    // a completion.
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"CANNOT MOVE FOLDER TO SAVE (folderToSave=%s, folderBaseToSave=%s).",
                       m_temporalFolderToSave, m_folderBaseToSave);
    PutInitFailure(1423, m_temporalFolderToSave);
    return engine_trace::Return(site, __LINE__, last);
  }
  // Any other failure leaves the data in the "(Temp)" folder. The user gets a warning, and the
  // download still counts as completed.
  if (!moved) {
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"CANNOT MOVE FOLDER TO SAVE (folderToSave=%s, folderBaseToSave=%s).",
                       m_temporalFolderToSave, m_folderBaseToSave);
    const uint32_t id = last == RESULT_ACCESS_DENIED   ? 1426
                        : last == RESULT_PATH_TOO_LONG ? 1425
                        : allTaken                     ? 1424
                                                       : 1423;
    m_pModifier->PutWarningMessage(KelvaneUtility::LoadMessage(id) + u"\n" +
                                   KelvaneUtility::LoadMessage(1427));
    engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                       u"TessaroDownloader::Run: MOVE FAILED (nMoveFolderResult=%d).", last);
  }
  m_bCompleted = true;
  return engine_trace::Return(site, __LINE__, RESULT_OK);
}

TransferResultCode CTessaroDownloader::RequestReceiving() {
  const engine_trace::Site site = Site(u"RequestReceiving");
  engine_trace::Enter(site, __LINE__);
  if (!IsRunnableOrLog(site.className, site.method, u"downloader")) {
    return engine_trace::Return(site, __LINE__, RESULT_NOT_RUNNABLE);
  }
  CTessaroRequestArgumentValues values;
  // The argument holds raw pointers into m_entries and m_decryptionKey, so those members must not
  // change while the executor runs.
  values.retryCount = m_nRetryCount;
  values.stringParameters = m_strings;
  values.integerParameters = m_integers;
  for (const auto& entry : m_entries) values.entries.push_back(entry.get());
  values.cryptMethod = m_decryptionMethod;
  values.cryptKey = m_decryptionKey.c_str();
  values.accParameters = m_pAccParameters.get();
  values.accRequested = m_bAccRequested;
  CTessaroRequestReceivingArgument argument(CommonValues(m_pszSessionId.c_str(), nullptr), values,
                                            m_messageId.c_str());
  KelvaneRequestReceivingExecutor executor;
  const TransferResultCode r = TryToExec(&executor, &argument, m_nRetryCount, m_nRetryIntervalSec);
  if (r != RESULT_OK) return engine_trace::Return(site, __LINE__, r);

  const KelvaneSessionReply& session = executor.GetSession();
  // The reply sets how many entries to receive, the session id later steps use, and whether
  // acceleration is granted. A missing transfer key is passed on as null.
  m_numberOfEntries = session.numberOfEntries;
  m_pszFileTransferSessionId = session.sessionId;
  m_bAccGranted = session.accelerationAvailable;
  UpdateSessionTransferKey(session.transferKey ? session.transferKey->c_str() : nullptr,
                           session.transferAvailable);
  // With data paths the server must announce one entry per path; a count
  // that differs would receive other items than the ones asked for.
  if (!m_entries.empty() && m_numberOfEntries != static_cast<int>(m_entries.size())) {
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"The number of entries does not match the data paths (%d, %d).",
                       m_numberOfEntries, static_cast<int>(m_entries.size()));
    PutInitFailure(kTextRequestFailed,
                   platform::Format(u"Number-Of-Entry=%d, expected %d", m_numberOfEntries,
                                    static_cast<int>(m_entries.size())));
    return engine_trace::Return(site, __LINE__, RESULT_INVALID_PARAMETER);
  }
  return engine_trace::Return(site, __LINE__, RESULT_OK);
}

TransferResultCode CTessaroDownloader::RecvFileEntries() {
  const engine_trace::Site site = Site(u"RecvFileEntries");
  engine_trace::Enter(site, __LINE__);
  if (!IsRunnableOrLog(site.className, site.method, u"downloader")) {
    return engine_trace::Return(site, __LINE__, RESULT_NOT_RUNNABLE);
  }
  // Without data paths the server's count drives the loop. m_currentEntry is 1-based, so with 3
  // entries it takes 1, 2 and 3. After a failure at 2, the next pass starts again at 2.
  if (m_entries.empty()) {
    engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"DOWNLOAD WITHOUT ENTRIES");
    for (; m_currentEntry - 1 < m_numberOfEntries; ++m_currentEntry) {
      const TransferResultCode r = RecvFileEntities(m_currentEntry, nullptr, m_divSize);
      if (r != RESULT_OK) {
        engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                           u"A sending of file entities for the entry at %d is failed "
                           u"(nRecvFileEntitiesResult=%d).",
                           m_currentEntry, r);
        return engine_trace::Return(site, __LINE__, r);
      }
    }
    return engine_trace::Return(site, __LINE__, RESULT_OK);
  }
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"DOWNLOAD WITH ENTRIES (%d)",
                     static_cast<int>(m_entries.size()));
  // Resumes at the entry that stopped last time. m_currentEntry is set before the call because
  // RecvFileEntry and the receiving step read it.
  for (size_t i = static_cast<size_t>(m_currentEntry - 1); i < m_entries.size(); ++i) {
    KelvaneFileSystemEntry* entry = m_entries[i].get();
    // A null entry ends the whole reception instead of being skipped.
    if (entry == nullptr) {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"The file entry's element at %d is null.", static_cast<int>(i));
      return engine_trace::Return(site, __LINE__, RESULT_NULL_ARGUMENT);
    }
    m_currentEntry = static_cast<int>(i) + 1;
    const TransferResultCode r = RecvFileEntry(entry);
    if (r != RESULT_OK) {
      engine_trace::Line(
          engine_trace::kWarning, site, __LINE__,
          u"A sending of file entities for the entry at %d is failed (nRecvFileEntitiesResult=%d).",
          m_currentEntry, r);
      return engine_trace::Return(site, __LINE__, r);
    }
  }
  return engine_trace::Return(site, __LINE__, RESULT_OK);
}

TransferResultCode CTessaroDownloader::RecvFileEntry(KelvaneFileSystemEntry* entry) {
  const engine_trace::Site site = Site(u"RecvFileEntry");
  // Indexed by the 1-based m_currentEntry, matching the entry RecvFileEntries just chose.
  const std::u16string& relative = m_entryPaths[static_cast<size_t>(m_currentEntry - 1)];
  if (relative.empty()) {
    // A data path that would leave the save folder: the entry is passed
    // over and listed, and nothing of it is asked for.
    const std::u16string shown = entry->GetPath() != nullptr ? entry->GetPath() : u"";
    engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                       u"A data path is not allowed and skipped (%s).", shown);
    // The raw data path is listed, so the user sees which path was refused.
    AppendSkkipedFilePath(m_temporalFolderToSave + u"/" + shown);
    return RESULT_OK;
  }
  return RecvFileEntities(m_currentEntry, relative.c_str(), m_divSize);
}

void CTessaroDownloader::CloseFileToWrite() {
  // -1 marks that no file is open, so a second call closes nothing.
  if (m_fileHandle >= 0) ::close(m_fileHandle);
  m_fileHandle = -1;
}

TransferResultCode CTessaroDownloader::ReopenFileToWrite() {
  const engine_trace::Site site = Site(u"NonAccRecvFileEntities");
  // kOpenExisting makes a vanished file fail here instead of being created empty and written at
  // the old offset.
  platform::File file =
      platform::File::Open(m_filePath, platform::kAccessWrite, platform::Disposition::kOpenExisting,
                           platform::kOpenNoFollow);
  if (!file.IsValid()) {
    const uint32_t error = platform::GetLastError();
    if (error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND) {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"The file to write is not found (path=%s).", m_filePath);
    } else {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"The file to write cannot be opened (e=%d, path=%s).", error, m_filePath);
    }
    // A local failure: retrying over the network would not bring it back.
    PutFailure(FailureText(platform::Format(u"%u:%s", error, m_filePath)));
    return RESULT_LOCAL_FILE_ERROR;
  }
  // The handle is released from the File object; m_fileHandle owns it until CloseFileToWrite.
  m_fileHandle = file.Release();
  return RESULT_OK;
}

std::u16string CTessaroDownloader::SkippedItemPath(const KelvaneReceiveFileEntityExecutor& executor,
                                                   const char16_t* entryPath) const {
  // The top part is the data path when one is given, else the folder name the executor reported.
  std::u16string top;
  if (entryPath != nullptr) {
    top = entryPath;
  } else if (executor.GetFolderName() != nullptr) {
    top = executor.GetFolderName();
  }
  // A skipped folder is listed as the folder itself. A skipped file is listed as the path the
  // executor meant to write. Otherwise the path is built from the temporary folder, the top part
  // and the item's name, as in "/save/(Temp)abc/docs/a.txt".
  if (executor.IsFolderEntry()) return m_temporalFolderToSave + u"/" + top;
  if (executor.GetFilePathToWrite() != nullptr) return executor.GetFilePathToWrite();
  std::u16string item;
  if (executor.GetFileRelativePathInResponse() != nullptr) {
    item = executor.GetFileRelativePathInResponse();
  } else if (executor.GetFileName() != nullptr) {
    item = executor.GetFileName();
  }
  std::u16string path = m_temporalFolderToSave;
  if (!top.empty()) path += u"/" + top;
  if (!item.empty()) path += u"/" + item;
  return path;
}

bool CTessaroDownloader::EndOfItem(bool endOfFolder) {
  // Resets the per-file state for the next item. Returns true when the entry is finished, which
  // also makes the next entry start at item 1.
  m_offset = 0;
  CloseFileToWrite();
  m_filePath.clear();
  ++m_currentSubEntry;
  m_fileOpen = false;
  // For example, with m_moreInEntry true and no end of folder, item 2 moves on to item 3 and false
  // is returned.
  if (!m_moreInEntry || endOfFolder) {
    m_moreInEntry = false;
    m_currentSubEntry = 1;
    return true;
  }
  return false;
}

// The entry number comes from m_currentEntry; the first parameter is ignored.
TransferResultCode CTessaroDownloader::NonAccRecvFileEntities(int, const char16_t* entryPath,
                                                              int divSize) {
  const engine_trace::Site site = Site(u"NonAccRecvFileEntities");
  engine_trace::Enter(site, __LINE__);
  if (!IsRunnableOrLog(site.className, site.method, u"downloader")) {
    return engine_trace::Return(site, __LINE__, RESULT_NOT_RUNNABLE);
  }
  KelvaneReceiveFileEntityExecutor executor;
  // A half-written file is opened again once per pass that resumes it.
  if (m_fileOpen && m_fileHandle < 0) {
    const TransferResultCode r = ReopenFileToWrite();
    if (r != RESULT_OK) return engine_trace::Return(site, __LINE__, r);
  }
  for (;;) {
    if (!m_fileOpen) {
      // An offset without an open file means there is data for a file that does not exist locally.
      if (m_offset != 0) {
        engine_trace::Line(engine_trace::kWarning, site, __LINE__, u"A FILE TO SAVE NOT CREATED");
        return engine_trace::Return(site, __LINE__, RESULT_LOCAL_FILE_ERROR);
      }
      // The executor would make a vanished "(Temp)" folder again, without
      // what it held.
      if (!KelvaneUtility::DirectoryExists(m_temporalFolderToSave)) {
        engine_trace::Line(engine_trace::kError, site, __LINE__,
                           u"The folder to save into is gone (%s).", m_temporalFolderToSave);
        PutFailure(FailureText(m_temporalFolderToSave));
        return engine_trace::Return(site, __LINE__, RESULT_LOCAL_FILE_ERROR);
      }
    }
    // Each request asks for at most divSize bytes, and no more than the server allows when it sets
    // a limit: divSize 65536 with 4096 available asks for 4096.
    uint64_t maximum = static_cast<uint64_t>(divSize);
    if (m_nTransferAvailable != 0) maximum = std::min<uint64_t>(maximum, m_nTransferAvailable);

    CTessaroReceiveFileEntityArgument argument(CommonValues(FileTransferSessionId(), TransferKey()),
                                               m_pModifier.get());
    argument.entryNumber = m_currentEntry;
    argument.entryNumberInFolder = m_currentSubEntry;
    argument.fileOffset = static_cast<int64_t>(m_offset);
    argument.maximumTransferSize = static_cast<int>(maximum);
    // For a new item, the executor creates the file itself below the temporary folder and reports
    // it back through the argument.
    const bool wasOpen = m_fileOpen;
    if (!wasOpen) {
      argument.newEntry = 1;
      argument.saveFolder = m_temporalFolderToSave.c_str();
      argument.relativeFolder = entryPath;
    } else {
      engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                         u"INIT EXEC : FILE HANDLE TO WRITE : %d", m_fileHandle);
      argument.newEntry = 0;
      argument.fileHandle = m_fileHandle;
      argument.filePath = m_filePath;
    }
    // The executor changes argument: for a new item it comes back with newEntry 0, the file handle
    // and the file's path.
    TransferResultCode r = TryToExec(&executor, &argument, m_nRetryCount, m_nRetryIntervalSec);

    // A reply from the start of an item names it: a relative path means the
    // entry holds more items after this one. Later replies name nothing.
    if (argument.fileOffset <= 0 &&
        (r == RESULT_OK || r == RESULT_PATH_TOO_LONG || r == RESULT_ALREADY_EXISTS)) {
      m_moreInEntry = executor.GetFileRelativePathInResponse() != nullptr;
    }
    bool itemEnds = false;
    if (!wasOpen) {
      // Checked whatever r is, so a file created before a failure is still adopted and resumed on
      // a later pass.
      if (argument.newEntry == 0 && argument.fileHandle >= 0) {
        // The executor created the file (in this attempt or an earlier one).
        const std::u16string path = argument.filePath.value_or(u"");
        if (path.size() < kMaxPath) {
          m_fileOpen = true;
          m_fileHandle = argument.fileHandle;
          m_filePath = path;
          engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                             u"FILE TO SAVE (path=%s, handle=%d)", m_filePath, m_fileHandle);
        } else {
          // Too long to keep: the partial file goes, and the item is listed.
          ::close(argument.fileHandle);
          platform::RemoveFile(path);
          AppendSkkipedFilePath(path);
          itemEnds = true;
        }
      }
    }
    if (itemEnds) {
      if (EndOfItem(executor.IsEndOfFolder())) break;
      continue;
    }
    if (r == RESULT_OK) {
      UpdateSessionTransferKey(executor.GetNewTransferKey(), executor.GetTransferAvailable());
      // A negative block size counts as 0.
      const uint32_t size = static_cast<uint32_t>(std::max(executor.GetBlockSize(), 0));
      m_offset += size;
      const char16_t* relative = executor.GetFileRelativePathInResponse();
      // Progress is credited to the 0-based entry index.
      m_pModifier->UpdateTransfered(m_currentEntry - 1, size,
                                    relative != nullptr ? relative : m_filePath);
      if (!executor.IsEndOfFile()) continue;
      if (EndOfItem(executor.IsEndOfFolder())) break;
      continue;
    }
    // An item that cannot be saved is listed, and the entry goes on with its next item.
    if (r == RESULT_PATH_TOO_LONG || r == RESULT_ALREADY_EXISTS) {
      AppendSkkipedFilePath(SkippedItemPath(executor, entryPath));
      if (EndOfItem(executor.IsEndOfFolder())) break;
      continue;
    }
    engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                       u"RECV FILE ENTITY IS FAILED OR SUSPENDED.");
    // Only the handle is closed; the item's state is kept for a later pass.
    CloseFileToWrite();
    return engine_trace::Return(site, __LINE__, r);
  }
  return engine_trace::Return(site, __LINE__, RESULT_OK);
}

TransferResultCode CTessaroDownloader::NotifyReceivingResult() {
  CTessaroNotifyReceivingResultArgument argument(CommonValues(FileTransferSessionId(), nullptr));
  argument.messageId = m_messageId.c_str();
  // 0 reports a finished reception and 1 an unfinished one. In ResumingSupportLoop this is reached
  // only after the entries are done.
  argument.receivingResult = m_entriesDone ? 0 : 1;
  KelvaneNotifyReceivingResultExecutor executor;
  return TryToExec(&executor, &argument, m_nRetryCount, m_nRetryIntervalSec);
}

void CTessaroDownloader::DoFinal() {
  const engine_trace::Site site = Site(u"DoFinal");
  engine_trace::Enter(site, __LINE__);
  CloseFileToWrite();
  // An unfinished reception is reported once, whatever the row's state.
  if (!m_entriesDone && m_pszFileTransferSessionId) {
    CTessaroNotifyReceivingResultArgument argument(CommonValues(FileTransferSessionId(), nullptr));
    argument.messageId = m_messageId.c_str();
    argument.receivingResult = 1;
    KelvaneNotifyReceivingResultExecutor executor;
    const TransferResultCode r = ExecOnce(&executor, &argument);
    engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                       u"The unfinished reception is reported (%d).", r);
  }
  engine_trace::Return(site, __LINE__);
}

void CTessaroDownloader::UpdateStatusOnShutdown() {
  // The paths skipped during reception are appended as one warning before the base class updates
  // the status.
  if (!m_strSkippedFiles.empty()) {
    const std::u16string text =
        KelvaneUtility::LoadMessage(kTextSkippedFiles) + u"\n\n" + m_strSkippedFiles;
    m_pModifier->AppendWarningMessage(text);
    engine_trace::Line(engine_trace::kWarning, Site(u"UpdateStatusOnShutdown"), __LINE__,
                       u"SKIPPED FILES MESSAGE : %s", text);
  }
  CTessaroTransfer::UpdateStatusOnShutdown();
}
