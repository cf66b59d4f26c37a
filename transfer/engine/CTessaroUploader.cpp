/*
 * Drives one upload through a server session. Init checks the division size and the refused paths.
 * ResumingSupportLoop then runs three phases in order: the sending request, which returns the
 * session id, timeout, acceleration grant and transfer key; the file entries; and the final Send.
 * The first two phases are flagged done, so a later pass after a failure starts at the unfinished
 * one. Entries are sent block by block, either through SendFileEntities and a recursive folder
 * walk, or through the Acc methods when the server granted acceleration. On an accelerated resume,
 * the server's resume point sets the entry number, path and offset, and m_counted (bytes per entry
 * and file) is used to bring the row's transferred count back to what the server holds.
 */
#include "transfer/engine/CTessaroUploader.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/KelvaneUtility.h"
#include "common/kvStrUtil.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/mask.h"
#include "platform/safejoin.h"
#include "transfer/engine/CTessaroTransferStateController.h"
#include "transfer/engine/CTessaroTransferStateModifier.h"
#include "transfer/engine/EngineTrace.h"
#include "transfer/executors/CTessaroAccelerationParameters.h"
#include "transfer/executors/CTessaroExecutorArgument.h"
#include "transfer/executors/CTessaroRequestResumeSendingExecutor.h"
#include "transfer/executors/KelvaneRequestSendingExecutor.h"
#include "transfer/executors/KelvaneSendExecutor.h"
#include "transfer/executors/KelvaneSendFileEntityExecutor.h"

namespace {

constexpr std::u16string_view kClass = u"CTessaroUploader";
// Message id of the skipped-files text. Both PutNotSentFailure and the shutdown warning load it,
// so a total failure and a partial one open with the same words.
constexpr uint32_t kTextSkippedFiles = 1414;
// Data of a size other than the planned one was sent.
constexpr uint32_t kTextSizeDiffers = 1409;

engine_trace::Site Site(std::u16string_view method) { return {kClass, method}; }

// Lets traces tell an unset path ("(null)") from an empty one. An empty path is what a resumed
// single-file entry carries.
const char16_t* CurrentPathText(const std::optional<std::u16string>& path) {
  return path ? path->c_str() : u"(null)";
}

}  // namespace

// A file that fails to open with one of these four errors is listed as skipped and the upload goes
// on. Any other open error fails the transfer with RESULT_LOCAL_FILE_ERROR.
bool CTessaroUploader::SkipsTheFile(uint32_t error) {
  return error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND ||
         error == platform::ERROR_ACCESS_DENIED || error == platform::ERROR_SHARING_VIOLATION;
}

CTessaroUploader::CTessaroUploader(CTessaroTransferSetup setup, CTessaroUploaderValues values)
    : CTessaroTransfer(std::move(setup)),
      m_divSize(values.divSize),
      m_ngFileList(std::move(values.ngFileList)),
      m_maxPathLength(values.maxPathLength),
      m_userId(std::move(values.userId)),
      m_orgCode(std::move(values.orgCode)),
      m_to(std::move(values.to)),
      m_subject(std::move(values.subject)),
      m_body(std::move(values.body)),
      m_strings(std::move(values.strings)),
      m_integers(std::move(values.integers)),
      m_entries(std::move(values.entries)),
      m_localPaths(std::move(values.localPaths)),
      m_encryptionDataMethod(values.encryptionDataMethod),
      m_encryptionDataKey(std::move(values.encryptionDataKey)),
      m_refusedPaths(std::move(values.refusedPaths)),
      m_registeredStoreProblem(std::move(values.registeredStoreProblem)) {
  m_nFailureMessageId = 1402;
  // No acceleration handle is open yet. ResumingSupportLoop closes the handle only when it holds a
  // valid value.
  m_hAcc = INVALID_HANDLE_VALUE;
  // -1 when no acceleration parameters were given.
  m_gsThreshold = m_pAccParameters ? static_cast<int64_t>(m_pAccParameters->GSThreshold) : -1;
  // The session id is masked, and the encryption key is traced only as present (1) or absent (0).
  engine_trace::Line(
      engine_trace::kInfo, Site(u"CTessaroUploader"), __LINE__,
      u"UPLOADER (url=%s, div=%d, timeouts[con/send/recv]=%d/%d/%d, retries[count/interval]=%d/%d, "
      u"session=%s, userId=%s, orgCode=%s, to=%s, subject=%s, "
      u"params[cs_size/int_size/fs_size]=%d/%d/%d, encryptionData[method/key_input]=%d/%d "
      u"agent=%s)",
      m_pszUrl, m_divSize, m_nConnectTimeoutSec, m_nSendTimeoutSec, m_nRecvTimeoutSec,
      m_nRetryCount, m_nRetryIntervalSec, platform::MaskSecret(m_pszSessionId), m_userId, m_orgCode,
      m_to, m_subject, static_cast<int>(m_strings.size()), static_cast<int>(m_integers.size()),
      static_cast<int>(m_entries.size()), m_encryptionDataMethod,
      m_encryptionDataKey.empty() ? 0 : 1, m_pszAgent);
}

// EndWorker runs in the destructor body, while this class's members still exist; they are
// destroyed only after it returns.
CTessaroUploader::~CTessaroUploader() { EndWorker(); }

// Every step checks this before it does any work, and returns RESULT_NOT_RUNNABLE when it fails.
bool CTessaroUploader::Runnable(std::u16string_view method) {
  return IsRunnableOrLog(kClass, method, u"uploader");
}

TransferResultCode CTessaroUploader::Init() {
  const engine_trace::Site site = Site(u"Init");
  engine_trace::Enter(site, __LINE__);
  // Checked before the base Init, so a bad division size is reported as sendDivSize whatever else
  // is wrong. A division size of 0 would make every block empty.
  if (m_divSize < 1) {
    engine_trace::Line(engine_trace::kError, site, __LINE__, u"INVALID SEND DIV SIZE (size=%d).",
                       m_divSize);
    PutInvalidValue(u"sendDivSize", m_divSize);
    return engine_trace::Return(site, __LINE__, RESULT_INVALID_PARAMETER);
  }
  const TransferResultCode base = CTessaroTransfer::Init();
  if (base != RESULT_OK) return engine_trace::Return(site, __LINE__, base);
  const TransferResultCode acc = CheckAccValues(u"accSendDivSize", u"accSendHandleTimeoutSec");
  if (acc != RESULT_OK) return engine_trace::Return(site, __LINE__, acc);
  // When entries and refused paths are both empty, Init returns RESULT_OK and the loop sends an
  // upload with no entries.
  if (m_entries.empty() && !m_refusedPaths.empty()) {
    // Nothing the user registered is left: nothing is sent, and the row
    // fails with the list of what was refused.
    std::u16string list;
    // With refused paths "a" and "b" and store problem "X", the list reads "a\nb\n\n[X]".
    for (const std::u16string& path : m_refusedPaths) list += path + u"\n";
    // A store that could not be used is why nothing counts as registered.
    if (!m_registeredStoreProblem.empty()) list += u"\n[" + m_registeredStoreProblem + u"]";
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"No file or folder to upload was registered for the delivery.");
    PutNotSentFailure(list);
    return engine_trace::Return(site, __LINE__, RESULT_FILE_SKIPPED);
  }
  // Some entries remain, so the refused paths only join the skipped list, and
  // UpdateStatusOnShutdown reports them as a warning.
  for (const std::u16string& path : m_refusedPaths) AppendSkkipedFilePath(path);
  return engine_trace::Return(site, __LINE__, RESULT_OK);
}

// Can run again after a failed pass. m_requestDone and m_entriesDone keep their values, so a
// finished request is never sent twice. m_resumeKeptMore is cleared on each pass; only an
// accelerated resume that got further than any earlier one sets it.
TransferResultCode CTessaroUploader::ResumingSupportLoop() {
  const engine_trace::Site site = Site(u"ResumingSupportLoop");
  engine_trace::Enter(site, __LINE__);
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"CURRENT_PATH_0:%s(0x%p)",
                     CurrentPathText(m_currentFileRelativePath),
                     static_cast<const void*>(&m_currentFileRelativePath));
  m_resumeKeptMore = false;
  if (!m_requestDone) {
    const TransferResultCode r = RequestSending();
    if (r != RESULT_OK) {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"Run: REQUEST SENDING FAILED (nRequestSendingResult=%d).", r);
      return engine_trace::Return(site, __LINE__, r);
    }
    m_requestDone = true;
  }
  if (!m_entriesDone) {
    // While this flag is set, the folder walk passes over files until it meets
    // m_currentFileRelativePath. A plain file entry clears the flag at once.
    if (m_bResuming.load()) m_skippingFilesToResume = true;
    const TransferResultCode r = SendFileEntries();
    if (r != RESULT_OK) {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"Run: SEND FILE ENTRIES FAILED (nSendFileEntriesResult=%d).", r);
      return engine_trace::Return(site, __LINE__, r);
    }
    TransferResultCode state = RESULT_OK;
    // CloseAccHandle writes the reason for a failed close into state; the branches below pick the
    // result from it.
    if (m_hAcc != INVALID_HANDLE_VALUE && !CloseAccHandle(true, &state)) {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"Run: SEND FILE ENTRIES FAILED (Closing an acceleration handle is "
                         u"failed).");
      // A close that the connection lost may not have stored the last
      // blocks: a later pass asks the server where to go on. A session
      // the server reset is opened again at once, as after a reset met
      // by a write.
      if (state == RESULT_NETWORK_ERROR) {
        UpdateStatusIntoTemporaryStopped();
        return engine_trace::Return(site, __LINE__, state);
      }
      // A shut-down acceleration session is returned unchanged, so the caller can tell it apart
      // from a failed transfer.
      if (state == RESULT_ACC_SHUT_DOWN) return engine_trace::Return(site, __LINE__, state);
      return engine_trace::Return(site, __LINE__, RESULT_TRANSFER_FAILED);
    }
    // The close waited for the server's acknowledgement of every block and
    // its answer to every message.
    AccAnnouncedAcknowledged();
    // Marked done only after a clean close, so a failed close makes the next pass walk the entries
    // again from the resume point.
    m_entriesDone = true;
  }
  const TransferResultCode r = Send();
  if (r != RESULT_OK) {
    engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                       u"Run: SEND FAILED (nSendResult=%d).", r);
    return engine_trace::Return(site, __LINE__, r);
  }
  // Set only after the final Send succeeds.
  m_bCompleted = true;
  return engine_trace::Return(site, __LINE__, RESULT_OK);
}

TransferResultCode CTessaroUploader::RequestSending() {
  const engine_trace::Site site = Site(u"RequestSending");
  engine_trace::Enter(site, __LINE__);
  if (!Runnable(u"RequestSending"))
    return engine_trace::Return(site, __LINE__, RESULT_NOT_RUNNABLE);
  // The entries go out as raw pointers and remain owned by m_entries. The key is passed as a c_str
  // pointer into m_encryptionDataKey.
  CTessaroRequestArgumentValues values;
  values.retryCount = m_nRetryCount;
  values.stringParameters = m_strings;
  values.integerParameters = m_integers;
  for (const auto& entry : m_entries) values.entries.push_back(entry.get());
  values.cryptMethod = m_encryptionDataMethod;
  values.cryptKey = m_encryptionDataKey.c_str();
  values.accParameters = m_pAccParameters.get();
  values.accRequested = m_bAccRequested;
  CTessaroRequestSendingArgument argument(CommonValues(m_pszSessionId.c_str(), nullptr), values);
  argument.to = m_to.c_str();
  argument.subject = m_subject.c_str();
  argument.body = m_body.c_str();
  KelvaneRequestSendingExecutor executor;
  // TryToExec retries up to m_nRetryCount times, m_nRetryIntervalSec apart. On failure none of the
  // session fields below are set, so the next pass sends the request again.
  const TransferResultCode r = TryToExec(&executor, &argument, m_nRetryCount, m_nRetryIntervalSec);
  if (r != RESULT_OK) return engine_trace::Return(site, __LINE__, r);
  const KelvaneSessionReply& session = executor.GetSession();
  // Every later call uses this session id through FileTransferSessionId().
  m_pszFileTransferSessionId = session.sessionId;
  m_fileTransferTimeout = session.timeout;
  m_bAccGranted = session.accelerationAvailable;
  // The transfer key and the per-block limit set here can be renewed by each block's reply in
  // SendFileEntities.
  UpdateSessionTransferKey(session.transferKey ? session.transferKey->c_str() : nullptr,
                           session.transferAvailable);
  return engine_trace::Return(site, __LINE__, RESULT_OK);
}

TransferResultCode CTessaroUploader::SendFileEntries() {
  const engine_trace::Site site = Site(u"SendFileEntries");
  engine_trace::Enter(site, __LINE__);
  if (!Runnable(u"SendFileEntries"))
    return engine_trace::Return(site, __LINE__, RESULT_NOT_RUNNABLE);
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"CURRENT_PATH_3:%s(0x%p)",
                     CurrentPathText(m_currentFileRelativePath),
                     static_cast<const void*>(&m_currentFileRelativePath));
  // Only an accelerated resume asks the server where to go on. A plain resume keeps m_entryNumber,
  // m_currentFileRelativePath and m_offset exactly as the failed pass left them.
  if (m_bAccGranted && m_bResuming.load()) {
    CTessaroRequestResumeSendingArgument argument(CommonValues(FileTransferSessionId(), nullptr));
    CTessaroRequestResumeSendingExecutor executor;
    const TransferResultCode r =
        TryToExec(&executor, &argument, m_nRetryCount, m_nRetryIntervalSec);
    if (r != RESULT_OK) return engine_trace::Return(site, __LINE__, r);
    uint64_t newOffset = 0;
    // The server's path of the file in progress passes the gate for names
    // from a server. Without a path the entry's own file goes on at the
    // server's length; a path that fails the gate resumes no file.
    std::u16string relative;
    const char16_t* p = executor.GetResumeRelativePath();
    const bool usable =
        p == nullptr || platform::SafeRelativePath(p, relative) == platform::SafeName::kOk;
    // For example, entry 3, path "sub/b.txt" and length 4096 give entry 3, offset 4096 and path
    // "/sub/b.txt". An entry number of 0, or a path the gate rejects, restarts at entry max(n, 1)
    // with no path and offset 0.
    if (executor.GetResumeEntryNumber() >= 1 && usable) {
      m_entryNumber = executor.GetResumeEntryNumber();
      // A negative length from the server is clamped to 0.
      newOffset = static_cast<uint64_t>(std::max<int64_t>(executor.GetResumeFileLength(), 0));
      // The path as the gate cleaned it ("." and empty parts gone, "/"
      // between parts), in the walk's form: "/" in front of a nested one.
      std::u16string path = p != nullptr ? relative : u"";
      // "b.txt" stays as it is, because the walk names top-level files without a slash.
      // "sub/b.txt" becomes "/sub/b.txt", which matches the walk's relativeBase + "/" + name.
      if (path.find(u'/') != std::u16string::npos) path.insert(path.begin(), u'/');
      UpdateCurrentFileRelativePath(path.c_str());
    } else {
      m_entryNumber = std::max(executor.GetResumeEntryNumber(), 1);
      m_currentFileRelativePath.reset();
    }
    // The row counts what the server holds: what it had of the files
    // before the resume point, and what it holds of the file it names.
    const std::u16string resumed = m_currentFileRelativePath.value_or(u"");
    const CTessaroResumePoint point(m_entryNumber, resumed, newOffset);
    // The result is what the row had counted minus what the server keeps. A positive value is
    // passed to the modifier so the row's count drops to match.
    const int64_t rewind = CountWhatTheServerHolds(point, resumed, newOffset);
    m_pModifier->UpdateTransferedByAccRewind(rewind);
    AccCarryUnacknowledgedFolders();
    m_offset = newOffset;
    engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                       u"Resuming in acceleration (entryNumber=%d, path=%s, offset=%lld, "
                       u"rewind=%lld).",
                       m_entryNumber, CurrentPathText(m_currentFileRelativePath),
                       static_cast<int64_t>(m_offset), rewind);
    // Progress is measured against the best point of any earlier resumption. PassKeptProgress
    // reports this flag.
    m_resumeKeptMore = point.IsPast(m_bestResumePoint);
    if (m_resumeKeptMore) {
      m_bestResumePoint = point;
    } else {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"The server holds no more of the upload than at an earlier "
                         u"resumption.");
    }
  }
  // m_entryNumber is 1-based and is clamped so the index starts at 0 or above. It is updated
  // before each entry, so a failure leaves it at the failing entry for the next pass.
  for (size_t i = static_cast<size_t>(std::max(m_entryNumber - 1, 0)); i < m_entries.size(); ++i) {
    KelvaneFileSystemEntry* entry = m_entries[i].get();
    if (entry == nullptr) {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"The file entry's element at %d is null.", static_cast<int>(i));
      return engine_trace::Return(site, __LINE__, RESULT_NULL_ARGUMENT);
    }
    m_entryNumber = static_cast<int>(i) + 1;
    const TransferResultCode r = SendFileEntry(entry);
    if (r != RESULT_OK) {
      engine_trace::Line(
          engine_trace::kWarning, site, __LINE__,
          u"A sending of file entities for the entry at %d is failed (nSendFileEntitiesResult=%d).",
          static_cast<int>(i), r);
      return engine_trace::Return(site, __LINE__, r);
    }
    // A finished entry leaves nothing to resume in the next one.
    m_currentFileRelativePath.reset();
    m_offset = 0;
  }
  if (m_bAccGranted && !m_createFolderEntries.empty()) {
    // Empty folders carried into this pass that no handle of it announced
    // (it resumed past the last entry, or its entries opened none): they
    // are made on a handle of their own, under the entry they belong to,
    // and the upload is committed only once the server has answered them.
    engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                       u"Empty folders not yet acknowledged are made (%d).",
                       static_cast<int>(m_createFolderEntries.size()));
    // The folder handle is opened under the entry of the first queued folder.
    m_entryNumber = m_createFolderEntries.front()->GetFileEntryNumber();
    const TransferResultCode r = AccAfterSteps(AccMakeEmptyFolders(), false);
    if (r != RESULT_OK) return engine_trace::Return(site, __LINE__, r);
  }
  return engine_trace::Return(site, __LINE__, RESULT_OK);
}

TransferResultCode CTessaroUploader::SendFileEntry(KelvaneFileSystemEntry* entry) {
  const engine_trace::Site site = Site(u"SendFileEntry");
  engine_trace::Enter(site, __LINE__);
  if (!Runnable(u"SendFileEntry")) return engine_trace::Return(site, __LINE__, RESULT_NOT_RUNNABLE);
  // The local path comes from m_localPaths at the entry's index if there is one, then from the
  // entry's own path, else it is empty.
  const size_t index = static_cast<size_t>(m_entryNumber - 1);
  const std::u16string path = index < m_localPaths.size()   ? m_localPaths[index]
                              : entry->GetPath() != nullptr ? entry->GetPath()
                                                            : u"";
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"CURRENT_PATH_4:%s(0x%p)",
                     CurrentPathText(m_currentFileRelativePath),
                     static_cast<const void*>(&m_currentFileRelativePath));
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"Sending a file system entry (entry[folder=%d, path=%s, name=%s, size=%llu], "
                     u"entryNumber=%d).",
                     entry->IsFolder(), path, entry->GetName() != nullptr ? entry->GetName() : u"",
                     static_cast<uint64_t>(entry->GetSize()), m_entryNumber);
  TransferResultCode r = RESULT_OK;
  if (entry->IsFolder()) {
    // Runs at most twice in the plain walk. The second pass starts with skipping off, so it sends
    // the whole folder and leaves the loop.
    for (;;) {
      int count = 0;
      r = m_bAccGranted ? AccParseToSendFileEntities(path, u"", &count)
                        : ParseToSendFileEntities(path, u"", &count);
      if (r != RESULT_OK) {
        engine_trace::Line(
            engine_trace::kWarning, site, __LINE__,
            u"Parsing the folder to send files in it is failed (nParseToSendResult=%d).", r);
        return engine_trace::Return(site, __LINE__, r);
      }
      // The walk clears m_skippingFilesToResume when it meets the resumed file. If the flag is
      // still set, the walk never found that file.
      if (!m_skippingFilesToResume) break;
      // The file in progress is no longer in the folder: nothing was sent
      // of this entry since it was skipped, so the entry goes again whole.
      // What had arrived of that file stays on the server, and the file is
      // listed as one that could not be sent.
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"The file to resume was not found in the folder; the folder is sent "
                         u"again (path=%s, file=%s).",
                         path, CurrentPathText(m_currentFileRelativePath));
      if (m_currentFileRelativePath && !m_currentFileRelativePath->empty()) {
        const std::u16string& relative = *m_currentFileRelativePath;
        // For path "/d/f", relative "/sub/b.txt" is listed as "/d/f/sub/b.txt" and relative
        // "b.txt" as "/d/f/b.txt".
        AppendSkkipedFilePath(path + (relative[0] == u'/' ? u"" : u"/") + relative);
      }
      m_skippingFilesToResume = false;
      m_currentFileRelativePath.reset();
      m_offset = 0;
    }
    return engine_trace::Return(site, __LINE__, RESULT_OK);
  }
  // A single-file entry has nothing to skip over. Its resume offset survives only if
  // m_currentFileRelativePath holds a value, as the check in SendFileEntities shows.
  m_skippingFilesToResume = false;
  if (!m_bAccGranted) {
    r = SendFileEntities(path, nullptr);
  } else {
    r = AccAfterSteps(AccSendFileEntities(path, nullptr), true);
  }
  if (r != RESULT_OK) {
    engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                       u"Sending file entities is failed (nSendFileEntitiesResult=%d).", r);
    // A skipped single file is listed, and the upload goes on as if the entry had succeeded.
    if (r == RESULT_FILE_SKIPPED) {
      AppendSkkipedFilePath(path);
      return engine_trace::Return(site, __LINE__, RESULT_OK);
    }
  }
  return engine_trace::Return(site, __LINE__, r);
}

void CTessaroUploader::UpdateCurrentFileRelativePath(const char16_t* text) {
  // Null is stored as an empty string, not as no value. A single-file entry therefore leaves a set
  // path, and that is what keeps its offset on a resume.
  m_currentFileRelativePath = std::u16string(text != nullptr ? text : u"");
}

TransferResultCode CTessaroUploader::SendFileEntities(const std::u16string& filePath,
                                                      const char16_t* relativePath) {
  const engine_trace::Site site = Site(u"SendFileEntities");
  engine_trace::Enter(site, __LINE__);
  if (!Runnable(u"SendFileEntities")) {
    return engine_trace::Return(site, __LINE__, RESULT_NOT_RUNNABLE);
  }
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"CURRENT_PATH_5:%s(0x%p)",
                     CurrentPathText(m_currentFileRelativePath),
                     static_cast<const void*>(&m_currentFileRelativePath));
  // Resume: the offset holds only for the file that was in progress.
  if (!m_currentFileRelativePath ||
      (relativePath != nullptr && *m_currentFileRelativePath != relativePath)) {
    // The offset resets when no file was in progress, or when a different file inside a folder is
    // sent. It is kept for the same file, and for a single file (relativePath null) whose path is
    // set.
    m_offset = 0;
  }
  // From here on the current path names this file, so a failure partway through leaves both the
  // path and m_offset for the next pass.
  UpdateCurrentFileRelativePath(relativePath);
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"CURRENT_PATH_1:%s(0x%p, 0x%p)",
                     CurrentPathText(m_currentFileRelativePath),
                     static_cast<const void*>(&m_currentFileRelativePath),
                     static_cast<const void*>(relativePath));

  // Never waits on a FIFO swapped in meanwhile; only a regular file is read.
  platform::File file =
      platform::File::Open(filePath, platform::kAccessRead, platform::Disposition::kOpenExisting,
                           platform::kOpenNonBlocking);
  if (!file.IsValid()) {
    const uint32_t error = platform::GetLastError();
    if (SkipsTheFile(error)) {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"CreateFile() is failed to open a file handle and skipping the file "
                         u"because of the error (e=%d, path=%s).",
                         error, filePath);
      // A skipped file leaves no offset behind for the file that comes next.
      m_offset = 0;
      return engine_trace::Return(site, __LINE__, RESULT_FILE_SKIPPED);
    }
    engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                       u"CreateFile() is failed to open a file handle (e=%d, path=%s).", error,
                       filePath);
    // The failure text has the form "error:path".
    PutFailure(FailureText(platform::Format(u"%u:%s", error, filePath)));
    return engine_trace::Return(site, __LINE__, RESULT_LOCAL_FILE_ERROR);
  }
  platform::FileInfo info;
  if (!file.Stat(info)) {
    engine_trace::Line(engine_trace::kWarning, site, __LINE__, u"Failed to get a file size (%d).",
                       platform::GetLastError());
    return engine_trace::Return(site, __LINE__, RESULT_LOCAL_FILE_ERROR);
  }
  // Opened non-blocking so that opening a FIFO cannot hang; anything that is not a regular file is
  // skipped before a read.
  if (!S_ISREG(info.mode)) {
    engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                       u"Not a regular file; skipping the file (path=%s).", filePath);
    m_offset = 0;
    return engine_trace::Return(site, __LINE__, RESULT_FILE_SKIPPED);
  }
  // The size at open time is what gets sent. Later changes only trigger the warning in
  // WarnIfChangedWhileSent.
  const uint64_t size = info.size;

  // Sends one block at the given offset with a fresh executor and returns the result after
  // retries. fileLength is always the size taken at open.
  auto sendBlock = [&](bool createFolder, const char16_t* relative, uint64_t offset, uint32_t block,
                       int fd, KelvaneSendFileEntityExecutor& executor) {
    CTessaroSendFileEntityArgument argument(CommonValues(FileTransferSessionId(), TransferKey()),
                                            m_pModifier.get());
    argument.fileEntryNumber = m_entryNumber;
    argument.createFolder = createFolder;
    argument.relativePath = relative;
    argument.fileLength = static_cast<int64_t>(size);
    argument.fileOffset = static_cast<int64_t>(offset);
    argument.transferSize = static_cast<int>(block);
    argument.fileHandle = fd;
    return TryToExec(&executor, &argument, m_nRetryCount, m_nRetryIntervalSec);
  };

  // The name shown is the path inside the folder, or the local path for a single file.
  const std::u16string shown = relativePath != nullptr ? relativePath : filePath;
  // Sets this file's count to the resume offset before sending, so bytes sent again are not
  // counted twice.
  if (m_offset < size) CountFrom(relativePath, m_offset);
  TransferResultCode r = RESULT_OK;
  // An empty file goes as one zero-length block, so the server still receives it.
  if (size == 0) {
    KelvaneSendFileEntityExecutor executor;
    r = sendBlock(false, relativePath, m_offset, 0, file.fd(), executor);
    if (r == RESULT_OK) WarnIfChangedWhileSent(file, info, shown);
    return engine_trace::Return(site, __LINE__, r);
  }
  while (m_offset < size) {
    engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                       u"TRY UPLOAD (lnCurrent=%d, entryNumber=%d)", static_cast<int64_t>(m_offset),
                       m_entryNumber);
    // With a division size of 1000, a size of 2500 and an offset of 2000, the block is 500. A
    // transfer limit of 300 cuts it to 300; a limit of 0 means no limit.
    uint64_t block = std::min<uint64_t>(static_cast<uint64_t>(m_divSize), size - m_offset);
    if (m_nTransferAvailable != 0) block = std::min<uint64_t>(block, m_nTransferAvailable);
    KelvaneSendFileEntityExecutor executor;
    r = sendBlock(false, relativePath, m_offset, static_cast<uint32_t>(block), file.fd(), executor);
    if (r != RESULT_OK) {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"SEND FILE ENTITY IS FAILED OR SUSPENDED.");
      break;
    }
    // Each reply can renew the transfer key and the limit used for the next block.
    UpdateSessionTransferKey(executor.GetNewTransferKey(), executor.GetTransferAvailable());
    // The offset moves only after a block succeeds, so a failed block is sent again from the same
    // offset on the next pass.
    m_offset += block;
    CountSent(relativePath, static_cast<uint32_t>(block), shown);
  }
  // A loop that broke early keeps its offset for the resume. A finished file resets it and is
  // checked for changes.
  if (m_offset >= size) {
    m_offset = 0;
    WarnIfChangedWhileSent(file, info, shown);
  }
  return engine_trace::Return(site, __LINE__, r);
}

namespace {

// The key of a file in the row's count: "/sub/b.txt" and "sub/b.txt" are
// one file.
std::u16string CountKey(std::u16string_view relativePath) {
  // Splits on "/" and drops empty parts, so "/sub//b.txt" becomes "sub/b.txt" and "" stays "". The
  // loop runs while at <= size so the last part is kept; at = end + 1 then ends it.
  std::u16string key;
  size_t at = 0;
  while (at <= relativePath.size()) {
    size_t end = relativePath.find(u'/', at);
    if (end == std::u16string_view::npos) end = relativePath.size();
    if (end > at) {
      if (!key.empty()) key.push_back(u'/');
      key.append(relativePath.substr(at, end - at));
    }
    at = end + 1;
  }
  return key;
}

}  // namespace

void CTessaroUploader::CountSent(const char16_t* relativePath, uint32_t bytes,
                                 const std::u16string& shown) {
  // Counted per entry and file key, so a file sent again in a later walk adds to its own count,
  // which CountFrom can correct.
  m_counted[{m_entryNumber, CountKey(relativePath != nullptr ? relativePath : u"")}] += bytes;
  m_countedTotal += bytes;
  // The modifier takes a 0-based entry index.
  m_pModifier->UpdateTransfered(m_entryNumber - 1, bytes, shown);
}

void CTessaroUploader::CountFrom(const char16_t* relativePath, uint64_t offset) {
  uint64_t& counted =
      m_counted[{m_entryNumber, CountKey(relativePath != nullptr ? relativePath : u"")}];
  // For example, if 3000 bytes were counted and the send restarts at 1000, the rewind is 2000, the
  // total drops by 2000 and the file's count becomes 1000. At offset 0 the whole count is taken
  // back.
  if (counted == offset) return;
  // A file sent again (its folder walked again from its start, say) is
  // counted once.
  m_pModifier->UpdateTransferedByAccRewind(static_cast<int64_t>(counted) -
                                           static_cast<int64_t>(offset));
  m_countedTotal = m_countedTotal - counted + offset;
  counted = offset;
}

// Keeps the counts of files that CompareFile puts before the resume point and erases every other
// count. It then adds the bytes the server holds of the resumed file and returns the old total
// minus what is kept. If 130 is kept of a counted 150, the rewind is 20 and the total becomes 130.
int64_t CTessaroUploader::CountWhatTheServerHolds(const CTessaroResumePoint& point,
                                                  const std::u16string& relativePath,
                                                  uint64_t held) {
  uint64_t kept = 0;
  for (auto it = m_counted.begin(); it != m_counted.end();) {
    const CTessaroResumePoint file(it->first.first, it->first.second, 0);
    if (file.CompareFile(point) < 0) {
      kept += it->second;
      ++it;
    } else {
      // The resumed pass sends it (or the rest of it) again.
      it = m_counted.erase(it);
    }
  }
  // Bytes held count only of a file: a point at a folder entry without a
  // path is that entry's start.
  const size_t index = static_cast<size_t>(std::max(m_entryNumber - 1, 0));
  // The held bytes belong to a file when the point names a path, or when the entry itself is not a
  // folder.
  const bool file = !relativePath.empty() ||
                    (index < m_entries.size() && m_entries[index] && !m_entries[index]->IsFolder());
  if (held > 0 && file) {
    m_counted[{m_entryNumber, CountKey(relativePath)}] = held;
    kept += held;
  }
  const int64_t rewind = static_cast<int64_t>(m_countedTotal) - static_cast<int64_t>(kept);
  m_countedTotal = kept;
  return rewind;
}

void CTessaroUploader::WarnIfChangedWhileSent(const platform::File& file,
                                              const platform::FileInfo& opened,
                                              const std::u16string& shown) {
  platform::FileInfo now;
  // A failed stat gives no warning. A change is detected from the size or the modification time at
  // open.
  if (!file.Stat(now) || (now.size == opened.size && now.modifiedNs == opened.modifiedNs)) return;
  engine_trace::Line(engine_trace::kWarning, Site(u"WarnIfChangedWhileSent"), __LINE__,
                     u"The file changed while it was uploaded; it was sent as it was when opened "
                     u"(path=%s, size=%llu, now=%llu).",
                     shown, opened.size, now.size);
  m_pModifier->AppendWarningMessageOnce(KelvaneUtility::LoadMessage(kTextSizeDiffers));
}

bool CTessaroUploader::PassesNameCheck(const std::u16string& path) const {
  engine_trace::Line(engine_trace::kDebug, Site(u"ParseToSendFileEntities"), __LINE__, u"NG_EXT:%s",
                     m_ngFileList);
  // A path that fails this check is dropped without being added to the skipped list.
  return CkvStrUtil::CheckFileName(path, m_ngFileList, 1, m_maxPathLength) == CkvStrUtil::kAccepted;
}

TransferResultCode CTessaroUploader::ParseToSendFileEntities(const std::u16string& folderPath,
                                                             const std::u16string& relativeBase,
                                                             int* count) {
  return WalkToSend(folderPath, relativeBase, count, false);
}

// Recursive. relativeBase is "" at the entry's own folder, and count adds up the accepted files
// and folders at every depth. In accelerated mode, files go to AccWalkFile and empty folders are
// queued; only the top-level call sends what has been collected.
TransferResultCode CTessaroUploader::WalkToSend(const std::u16string& folderPath,
                                                const std::u16string& relativeBase, int* count,
                                                bool accelerated) {
  const engine_trace::Site site = Site(u"ParseToSendFileEntities");
  engine_trace::Enter(site, __LINE__);
  if (!Runnable(u"ParseToSendFileEntities")) {
    return engine_trace::Return(site, __LINE__, RESULT_NOT_RUNNABLE);
  }
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"CURRENT_PATH_6:%s(0x%p)",
                     CurrentPathText(m_currentFileRelativePath),
                     static_cast<const void*>(&m_currentFileRelativePath));
  if (!KelvaneUtility::VerifyMaxPathCatS3(folderPath, u"*")) {
    AppendSkkipedFilePath(folderPath);
    return engine_trace::Return(site, __LINE__, RESULT_OK);
  }
  std::vector<platform::FolderEntry> items;
  if (!platform::ListFolder(folderPath, items)) {
    const uint32_t error = platform::GetLastError();
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"You have an invalid handle for a search path in the folder to upload "
                       u"(error=%d, path=%s).",
                       error, folderPath + u"/*");
    // A folder that cannot be listed fails the transfer, naming it.
    PutFailure(FailureText(platform::Format(u"%u:%s", error, folderPath)));
    return engine_trace::Return(site, __LINE__, RESULT_LOCAL_FILE_ERROR);
  }
  // Files are sent in ListFolder's order. The resume skipping needs the walk to meet the resumed
  // file again.
  for (const platform::FolderEntry& item : items) {
    const std::u16string& name = item.wideName;
    const std::u16string childPath = folderPath + u"/" + name;
    const bool folder = item.info.isDirectory;
    const bool regular = S_ISREG(item.info.mode);
    if (!KelvaneUtility::VerifyMaxPathCatS3(folderPath, name)) {
      AppendSkkipedFilePath(childPath);
      continue;
    }
    // Checked before the regular-file test, so a link to a folder is always skipped rather than
    // walked.
    if (item.info.isLink && folder) {
      // A link to a folder inside a picked folder is never followed.
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"A link to a folder is not followed (%s).", childPath);
      AppendSkkipedFilePath(childPath);
      continue;
    }
    if (!folder && !regular) {
      // A FIFO, socket, device or broken link: never opened.
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"Neither a file nor a folder; skipped (%s).", childPath);
      AppendSkkipedFilePath(childPath);
      continue;
    }
    if (folder) {
      // Nested folders get a leading "/": "" + "/" + "sub" gives "/sub", and files inside it
      // become "/sub/b.txt".
      const std::u16string childRelative = relativeBase + u"/" + name;
      if (!KelvaneUtility::VerifyMaxPathCatS3(relativeBase, name)) {
        AppendSkkipedFilePath(childRelative);
        continue;
      }
      // Failing the name check drops the folder's whole subtree.
      if (!PassesNameCheck(childPath)) continue;
      engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"PATH3:%s:%s", childPath,
                         childRelative);
      // A subCount of 0 means nothing inside was accepted, so the folder is made empty on the
      // server, or queued for that in accelerated mode.
      ++*count;
      int subCount = 0;
      TransferResultCode r = WalkToSend(childPath, childRelative, &subCount, accelerated);
      if (r != RESULT_OK) {
        engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                           u"Parsing file entities in a folder is failed (nParseResult=%d).", r);
        return engine_trace::Return(site, __LINE__, r);
      }
      if (subCount == 0 && accelerated) {
        // Announced with the next handle, or at the end of the walk.
        auto entry = std::make_unique<CTessaroAccelerationCreateFolderEntry>();
        // The queued folder carries the current entry number, which is the entry it is later made
        // under.
        entry->m_nFileEntryNumber = m_entryNumber;
        entry->m_strLocalPath = childPath;
        entry->m_strFileRelativePath = childRelative;
        m_createFolderEntries.push_back(std::move(entry));
      } else if (subCount == 0) {
        r = MakeEmptyFolder(childRelative);
        if (r != RESULT_OK) return engine_trace::Return(site, __LINE__, r);
      }
      *count += subCount;
      continue;
    }
    std::u16string childRelative;
    // A top-level file's relative path is its bare name, with no leading "/".
    if (relativeBase.empty()) {
      if (!KelvaneUtility::VerifyMaxPathCatS(name, u"")) {
        AppendSkkipedFilePath(name);
        continue;
      }
      childRelative = name;
    } else {
      childRelative = relativeBase + u"/" + name;
      if (!KelvaneUtility::VerifyMaxPathCatS3(relativeBase, name)) {
        AppendSkkipedFilePath(childRelative);
        continue;
      }
    }
    engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"PATH1:%s:%s", childPath,
                       childRelative);
    engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                       u"SkippingFilesToResume=%d, CurrentFileRelativePath=%s, FileRelativePath=%s",
                       m_skippingFilesToResume, CurrentPathText(m_currentFileRelativePath),
                       childRelative);
    // While skipping, every other file is passed over and not counted.
    if (m_skippingFilesToResume && m_currentFileRelativePath &&
        *m_currentFileRelativePath != childRelative) {
      continue;
    }
    engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"PATH2:%s:%s", childPath,
                       childRelative);
    // The file that matches ends the skipping even if the name check then drops it. resumeHere
    // tells AccWalkFile to continue at the resume offset.
    const bool resumeHere = m_skippingFilesToResume;
    m_skippingFilesToResume = false;
    if (!PassesNameCheck(childPath)) continue;
    engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"PATH3:%s:%s", childPath,
                       childRelative);
    ++*count;
    if (accelerated) {
      const TransferResultCode r =
          AccWalkFile(childPath, childRelative, item.info.size, resumeHere);
      if (r != RESULT_OK) return engine_trace::Return(site, __LINE__, r);
      continue;
    }
    const TransferResultCode r = SendFileEntities(childPath, childRelative.c_str());
    if (r == RESULT_OK) continue;
    engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                       u"Sending file entities is failed (nSendFileEntitiesResult=%d).", r);
    // A skipped file is listed and the walk goes on; any other error ends the walk.
    if (r != RESULT_FILE_SKIPPED) return engine_trace::Return(site, __LINE__, r);
    AppendSkkipedFilePath(childPath);
  }
  // Nested calls and plain walks return here. Only the top-level accelerated walk sends what it
  // gathered.
  if (!accelerated || !relativeBase.empty()) return engine_trace::Return(site, __LINE__, RESULT_OK);
  // The end of the entry's own folder: what is still collected goes out.
  engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                     u"ENDING AccParseToSendFileEntities ...");
  if (!m_gatherEntries.empty()) {
    const TransferResultCode r = AccAfterSteps(AccGatherFileEntries(), true);
    // Cleared even when sending failed, so a later pass gathers the files again.
    m_gatherEntries.clear();
    if (r != RESULT_OK) return engine_trace::Return(site, __LINE__, r);
  }
  if (m_createFolderEntries.empty()) return engine_trace::Return(site, __LINE__, RESULT_OK);
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"Sending remaining empty folders ...");
  // Announced, they wait for the server's answer; not announced (a failed
  // open), they stay for the resumption.
  const TransferResultCode r = AccAfterSteps(AccMakeEmptyFolders(), false);
  return engine_trace::Return(site, __LINE__, r);
}

// A single createFolder message with no data and no file handle (-1) makes one empty folder at the
// relative path.
TransferResultCode CTessaroUploader::MakeEmptyFolder(const std::u16string& relativePath) {
  const engine_trace::Site site = Site(u"MakeEmptyFolder");
  engine_trace::Enter(site, __LINE__);
  if (!Runnable(u"MakeEmptyFolder"))
    return engine_trace::Return(site, __LINE__, RESULT_NOT_RUNNABLE);
  CTessaroSendFileEntityArgument argument(CommonValues(FileTransferSessionId(), TransferKey()),
                                          m_pModifier.get());
  argument.fileEntryNumber = m_entryNumber;
  argument.createFolder = true;
  argument.relativePath = relativePath.c_str();
  argument.fileLength = 0;
  argument.fileOffset = 0;
  argument.transferSize = 0;
  argument.fileHandle = -1;
  KelvaneSendFileEntityExecutor executor;
  const TransferResultCode r = TryToExec(&executor, &argument, m_nRetryCount, m_nRetryIntervalSec);
  return engine_trace::Return(site, __LINE__, r);
}

// The commit call for the session, made once all entries have been sent.
TransferResultCode CTessaroUploader::Send() {
  const engine_trace::Site site = Site(u"Send");
  engine_trace::Enter(site, __LINE__);
  if (!Runnable(u"Send")) return engine_trace::Return(site, __LINE__, RESULT_NOT_RUNNABLE);
  CTessaroSendArgument argument(CommonValues(FileTransferSessionId(), nullptr));
  KelvaneSendExecutor executor;
  const TransferResultCode r = TryToExec(&executor, &argument, m_nRetryCount, m_nRetryIntervalSec);
  return engine_trace::Return(site, __LINE__, r);
}

// The argument is ignored; the result only says whether the last accelerated resume got further
// than any earlier one.
bool CTessaroUploader::PassKeptProgress(bool /*moved*/) { return m_resumeKeptMore; }

void CTessaroUploader::DoFinal() {
  const engine_trace::Site site = Site(u"DoFinal");
  engine_trace::Enter(site, __LINE__);
  engine_trace::Return(site, __LINE__);
}

void CTessaroUploader::PutNotSentFailure(const std::u16string& list) {
  // Uses the same message id as the shutdown warning, with the list of refused paths as the
  // detail.
  PutListFailure(kTextSkippedFiles, list);
}

void CTessaroUploader::UpdateStatusOnShutdown() {
  if (!m_strSkippedFiles.empty()) {
    // The skipped list follows the loaded message after a blank line, and is added as a warning
    // before the base class's shutdown update.
    const std::u16string text =
        KelvaneUtility::LoadMessage(kTextSkippedFiles) + u"\n\n" + m_strSkippedFiles;
    m_pModifier->AppendWarningMessage(text);
    engine_trace::Line(engine_trace::kWarning, Site(u"UpdateStatusOnShutdown"), __LINE__,
                       u"SKIPPED FILES MESSAGE : %s", text);
  }
  CTessaroTransfer::UpdateStatusOnShutdown();
}
