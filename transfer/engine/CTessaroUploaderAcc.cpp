// The uploader's sending through the acceleration library: a single file
// through the file functions, a folder's files in gathers, empty folders as
// create-folder messages or lines, all on the transfer's one handle.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/text.h"
#include "platform/url.h"
#include "transfer/engine/CTessaroAccelerationModule.h"
#include "transfer/engine/CTessaroTransferStateModifier.h"
#include "transfer/engine/CTessaroUploader.h"
#include "transfer/engine/EngineTrace.h"

namespace {

constexpr std::u16string_view kClass = u"CTessaroUploader";
constexpr uint32_t kPiece = 65536;
constexpr uint32_t kCreateFlags = 0x08000080;  // sequential scan, normal attributes
constexpr uint32_t kChildConfirmed = 256;
constexpr uint64_t kStatusPollMs = 16;
// The throughput of the row follows the handle's writes.
constexpr int kThroughputWrite = 4;

using Module = CTessaroAccelerationModule;

engine_trace::Site Site(std::u16string_view method) { return {kClass, method}; }

// "/rel" joins as it is, "rel" after a "/".
std::u16string RelativeTail(const std::u16string& relativePath) {
  return !relativePath.empty() && relativePath[0] == u'/' ? relativePath : u"/" + relativePath;
}

}  // namespace

TransferResultCode CTessaroUploader::AccSetup() {
  const TransferResultCode r = AccSetupDefaults(PLOVOptionWriteBlockSize);
  if (r != RESULT_OK) return r;
  // An upload starts its handles from no resume point.
  const uint64_t none = 0;
  HANDLE options = AccOptions();
  if (!Module::SetOption(options, PLOVOptionOpenNumber, &none, sizeof none) ||
      !Module::SetOption(options, PLOVOptionOpenNumberText, nullptr, 0)) {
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

TransferResultCode CTessaroUploader::AccAfterSteps(TransferResultCode r, bool resetThroughput) {
  if (m_hAcc != INVALID_HANDLE_VALUE && r != RESULT_OK && r != RESULT_FILE_SKIPPED) {
    ShutdownAccHandle();
  }
  if (resetThroughput) m_pModifier->SetAccTransportThroughputUpdatingHandle(nullptr, 0);
  m_accFile.Close();
  if (r == RESULT_NETWORK_ERROR) {
    UpdateStatusIntoTemporaryStopped();
  } else if (r != RESULT_OK && r != RESULT_ACC_SHUT_DOWN && r != RESULT_NOT_RUNNABLE &&
             r != RESULT_FILE_SKIPPED && !m_bFailurePut.load()) {
    SetAccError(u"");
  }
  return r;
}

TransferResultCode CTessaroUploader::AccOpenHandle(const std::u16string& url,
                                                   const std::u16string& item) {
  if (m_hAcc != INVALID_HANDLE_VALUE) {
    // Going on waits until the server has acknowledged every block of the
    // previous item and answered every message queued on it.
    if (Module::CreateNextFile(m_hAcc, url.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               kCreateFlags, nullptr, AccOptions())) {
      AccAnnouncedAcknowledged();
      return RESULT_OK;
    }
    const TransferResultCode r = AccNextRefused(item);
    if (r != RESULT_OK) return r;
  }
  m_hAcc = Module::CreateFile(url.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, kCreateFlags,
                              nullptr, AccOptions());
  if (m_hAcc == INVALID_HANDLE_VALUE) return AccFailure(RESULT_SETUP_FAILED);
  return RESULT_OK;
}

// The blocks of the previous item that the server had not acknowledged
// when the library refused to go on are lost with the handle, so a new
// handle for the next item would leave that item cut on the server while
// the upload goes on and commits. Only a handle that still closes cleanly
// (its close waits for the acknowledgement of every block) lets a new one
// go on. Otherwise the pass ends with the reason the close gives: a reset
// resumes the pass at once from where the server says, a lost connection
// stops the row for a later pass, and a final error of the server fails
// the row with its reason.
TransferResultCode CTessaroUploader::AccNextRefused(const std::u16string& item) {
  const engine_trace::Site site = Site(u"AccNextRefused");
  const uint32_t error = platform::GetLastError();
  engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                     u"Going on to the next item in acceleration is refused (%u).", error);
  if (error == platform::ERROR_CONNECTION_REFUSED) {
    // The server refused the next item's open. It answered it, so it had
    // acknowledged the previous item (the library waits for that before
    // the open): the refusal is its answer about this item, not a stop of
    // the link, and another pass would only meet it again. The previous
    // handle, whose session may have gone with the refusal (a close could
    // only wait out the handle's time-out), goes at once, and the row
    // fails naming what was refused.
    AccAnnouncedAcknowledged();
    ShutdownAccHandle();
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"The server refused the next item at its open; it is not sent.");
    PutNotSentFailure(item);
    return RESULT_SETUP_FAILED;
  }
  TransferResultCode state = RESULT_OK;
  if (CloseAccHandle(true, &state)) {
    AccAnnouncedAcknowledged();
    return RESULT_OK;
  }
  engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                     u"The previous item may not have reached the server whole; the pass ends "
                     u"(0x%04X).",
                     state);
  // The server's final error is the row's failure already; a close the
  // library could not explain fails the row as a refused set-up.
  return state != RESULT_OK ? state : RESULT_SETUP_FAILED;
}

TransferResultCode CTessaroUploader::AccWrite(HANDLE child, const uint8_t* data, uint32_t count,
                                              bool progress, uint64_t* bytes) {
  for (uint32_t sent = 0; sent < count;) {
    if (!Runnable(u"AccWrite")) return RESULT_NOT_RUNNABLE;
    uint32_t written = 0;
    const BOOL ok =
        child == nullptr
            ? Module::WriteFile(m_hAcc, data + sent, count - sent, &written, nullptr)
            : Module::WriteFilesGather(m_hAcc, child, data + sent, count - sent, &written, nullptr);
    if (!ok) {
      engine_trace::Line(engine_trace::kError, Site(u"AccWrite"), __LINE__,
                         u"Writing read data to the gather I/O is failed (%d, %u, %u, %u).",
                         platform::GetLastError(), sent, count, written);
      return CheckAccShutdownState(RESULT_TRANSFER_FAILED);
    }
    // A write that took nothing is made again at once: the library has
    // already waited for room.
    sent += written;
    if (bytes != nullptr) *bytes += written;
    if (progress) m_pModifier->UpdateTransportTransfered(written);
  }
  return RESULT_OK;
}

TransferResultCode CTessaroUploader::AccOpenLocal(const std::u16string& path, uint64_t* size,
                                                  bool gatherChild) {
  const engine_trace::Site site = Site(u"AccOpenLocal");
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"Loading transfered data from a file in acceleration (%s).", path);
  // Never waits on a FIFO swapped in meanwhile; only a regular file is read.
  m_accFile =
      platform::File::Open(path, platform::kAccessRead, platform::Disposition::kOpenExisting,
                           platform::kOpenNonBlocking);
  if (!m_accFile.IsValid()) {
    const uint32_t error = platform::GetLastError();
    if (SkipsTheFile(error)) {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"CreateFile() is failed to open a file handle and skipping the file "
                         u"because of the error (e=%d, path=%s).",
                         error, path);
      return RESULT_FILE_SKIPPED;
    }
    engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                       u"CreateFile() is failed to open a file handle (e=%d, path=%s).", error,
                       path);
    PutFailure(FailureText(platform::Format(u"%u:%s", error, path)));
    return RESULT_LOCAL_FILE_ERROR;
  }
  platform::FileInfo info;
  if (!m_accFile.Stat(info)) {
    const uint32_t error = platform::GetLastError();
    m_accFile.Close();
    if (gatherChild) {
      engine_trace::Line(engine_trace::kError, Site(u"AccGatherFileEntries"), __LINE__,
                         u"Getting the file to read for gather is failed.");
      return RESULT_SETUP_FAILED;
    }
    engine_trace::Line(engine_trace::kWarning, site, __LINE__, u"Failed to get a file size (%d).",
                       error);
    return RESULT_LOCAL_FILE_ERROR;
  }
  if (!S_ISREG(info.mode)) {
    engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                       u"Not a regular file; skipping the file (path=%s).", path);
    m_accFile.Close();
    return RESULT_FILE_SKIPPED;
  }
  *size = info.size;
  m_accFileOpened = info;
  return RESULT_OK;
}

TransferResultCode CTessaroUploader::AccStartAt(uint64_t position, uint64_t size,
                                                const std::u16string& shown) {
  const engine_trace::Site site = Site(u"AccStartAt");
  if (position > 0) {
    int64_t reached = 0;
    if (!m_accFile.Seek(static_cast<int64_t>(position), platform::kSeekBegin, &reached)) {
      engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                         u"Moving the file pointer is failed.");
      return RESULT_LOCAL_FILE_ERROR;
    }
    if (static_cast<uint64_t>(reached) != position) return RESULT_SETUP_FAILED;
    engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                       u"Starting transfer in a position (%lld).", reached);
  }
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"Uploading a file in acceleration (size=%lld, offset=%lld, entryNumber=%d, "
                     u"path=%s).",
                     static_cast<int64_t>(size), static_cast<int64_t>(position), m_entryNumber,
                     shown);
  return RESULT_OK;
}

TransferResultCode CTessaroUploader::AccSendFileEntities(const std::u16string& filePath,
                                                         const char16_t* relativePath) {
  const engine_trace::Site site = Site(u"AccSendFileEntities");
  if (!Runnable(u"AccSendFileEntities")) return RESULT_NOT_RUNNABLE;
  // Resume: the offset holds only for the file that was in progress.
  if (!m_currentFileRelativePath ||
      (relativePath != nullptr && *m_currentFileRelativePath != relativePath)) {
    m_offset = 0;
  }
  UpdateCurrentFileRelativePath(relativePath);
  uint64_t size = 0;
  TransferResultCode r = AccOpenLocal(filePath, &size);
  if (r == RESULT_FILE_SKIPPED) m_offset = 0;
  if (r != RESULT_OK) return r;
  const std::u16string shown = relativePath != nullptr ? relativePath : filePath;
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"Starting uploading a file in acceleration (%d, %lld bytes, %lld bytes "
                     u"skipped, %s, %d empty folder entries)",
                     m_entryNumber, static_cast<int64_t>(size), static_cast<int64_t>(m_offset),
                     shown, static_cast<int>(m_createFolderEntries.size()));
  const uint32_t start = platform::GetTickCount();
  r = AccSetup();
  if (r != RESULT_OK) return r;
  std::u16string url;
  r = AccMakeURLInSeqIO(relativePath, size, &url);
  if (r != RESULT_OK) return r;
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"Connecting to the server in acceleration (%s, %s).", url, shown);
  r = AccOpenHandle(url, filePath + u"\n");
  if (r != RESULT_OK) return r;
  m_pModifier->SetAccTransportThroughputUpdatingHandle(m_hAcc, kThroughputWrite);
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"A handle in acceleration is connected (0x%p).", m_hAcc);
  r = AccSendMessageToMakeEmptyFolders();
  if (r != RESULT_OK) return r;
  CountFrom(relativePath, std::min(m_offset, size));
  r = AccStartAt(m_offset, size, shown);
  if (r != RESULT_OK) return r;
  std::vector<uint8_t> buffer(kPiece);
  while (m_offset < size) {
    if (!Runnable(u"AccSendFileEntities")) return RESULT_NOT_RUNNABLE;
    engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                       u"Uploading data in acceleration (offset=%d, entryNumber=%d)",
                       static_cast<int>(m_offset), m_entryNumber);
    const auto piece = static_cast<uint32_t>(std::min<uint64_t>(kPiece, size - m_offset));
    for (uint32_t done = 0; done < piece;) {
      size_t got = 0;
      if (!m_accFile.Read(buffer.data(), piece - done, &got) || got == 0) {
        return RESULT_LOCAL_FILE_ERROR;
      }
      r = AccWrite(nullptr, buffer.data(), static_cast<uint32_t>(got), true, nullptr);
      if (r != RESULT_OK) return r;
      done += static_cast<uint32_t>(got);
    }
    m_offset += piece;
    CountSent(relativePath, piece, shown);
  }
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"Uploading a file in acceleration is done (entryNumber=%d, path=%s).",
                     m_entryNumber, shown);
  WarnIfChangedWhileSent(m_accFile, m_accFileOpened, shown);
  m_offset = 0;
  m_accFile.Close();
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"Ending uploading a file in acceleration (%d, %u msec, %lld bytes "
                     u"transfered).",
                     m_entryNumber, platform::GetTickCount() - start, static_cast<int64_t>(size));
  return RESULT_OK;
}

TransferResultCode CTessaroUploader::AccParseToSendFileEntities(const std::u16string& folderPath,
                                                                const std::u16string& relativeBase,
                                                                int* count) {
  return WalkToSend(folderPath, relativeBase, count, true);
}

TransferResultCode CTessaroUploader::AccWalkFile(const std::u16string& path,
                                                 const std::u16string& relative, uint64_t size,
                                                 bool resumeHere) {
  const engine_trace::Site site = Site(u"AccParseToSendFileEntities");
  const uint64_t start = resumeHere ? m_offset : 0;
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"FILESIZE:%llu(off=%llu)", size, start);
  const bool alone = m_gsThreshold >= 0 && size > static_cast<uint64_t>(m_gsThreshold);
  if (!alone) {
    m_gatherEntries.push_back(std::make_unique<CTessaroGatherEntry>(path, relative, size, start));
    // The gather entry carries where its file goes on; a later resumption
    // in this entry starts from what the server then says.
    if (resumeHere) m_offset = 0;
  }
  if (!m_gatherEntries.empty() && (m_gatherEntries.size() >= kMaxGatherEntries || alone)) {
    const TransferResultCode r = AccAfterSteps(AccGatherFileEntries(), true);
    m_gatherEntries.clear();
    if (r != RESULT_OK) return r;
  }
  if (!alone) return RESULT_OK;
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"SendFileEntries in AccParse...:%llu",
                     size);
  const TransferResultCode r = AccAfterSteps(AccSendFileEntities(path, relative.c_str()), true);
  if (r == RESULT_OK) return RESULT_OK;
  engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                     u"Sending file entities is failed (nSendFileEntitiesResult=%d).", r);
  if (r != RESULT_FILE_SKIPPED) return r;
  AppendSkkipedFilePath(path);
  return RESULT_OK;
}

TransferResultCode CTessaroUploader::AccGatherFileEntries() {
  const engine_trace::Site site = Site(u"AccGatherFileEntries");
  if (!Runnable(u"AccGatherFileEntries")) return RESULT_NOT_RUNNABLE;
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"Starting uploading files in acceleration on gather (%d, %d entries, %d "
                     u"empty folders).",
                     m_entryNumber, static_cast<int>(m_gatherEntries.size()),
                     static_cast<int>(m_createFolderEntries.size()));
  if (m_gatherEntries.empty()) return RESULT_OK;
  const uint32_t start = platform::GetTickCount();
  // Each child's URL path, as the library names the child: the path part
  // without the extra part, so "?" and "#" stay in it.
  std::vector<std::u16string> urls, paths;
  platform::UrlAsk ask;
  ask.extra = 0;
  for (const auto& entry : m_gatherEntries) {
    std::u16string url;
    platform::UrlParts parts;
    if (AccMakeURLInGatherEntry(*entry, &url) != RESULT_OK ||
        !platform::CrackUrl(url, parts, ask)) {
      return RESULT_SETUP_FAILED;
    }
    urls.push_back(std::move(url));
    paths.push_back(std::move(parts.path));
  }
  TransferResultCode r = AccSetup();
  if (r != RESULT_OK) return r;
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"Connecting to the server in acceleration (%s).", urls.front());
  std::vector<const char16_t*> urlArray;
  for (const std::u16string& url : urls) urlArray.push_back(url.c_str());
  const auto count = static_cast<uint32_t>(urls.size());
  std::vector<HANDLE> children(count, INVALID_HANDLE_VALUE);
  uint32_t accepted = 0;
  bool opened = false;
  if (m_hAcc != INVALID_HANDLE_VALUE) {
    opened = Module::CreateNextFilesGather(m_hAcc, count, urlArray.data(), GENERIC_WRITE, 0,
                                           nullptr, CREATE_ALWAYS, kCreateFlags, nullptr, &accepted,
                                           children.data(), AccOptions()) != FALSE;
    if (opened) {
      AccAnnouncedAcknowledged();
    } else if (platform::GetLastError() == platform::ERROR_FILE_NOT_FOUND) {
      // The server refused every file of the gather: it answered the open,
      // so it had acknowledged the previous item, and its session has
      // moved on to the refused gather. The previous handle can never be
      // closed now; it goes without a wait.
      AccAnnouncedAcknowledged();
      ShutdownAccHandle();
      return AccGatherRefusedWhole();
    } else if ((r = AccNextRefused(AccGatherFileList())) != RESULT_OK) {
      return r;
    }
  }
  if (!opened) {
    m_hAcc =
        Module::CreateFilesGather(count, urlArray.data(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  kCreateFlags, nullptr, &accepted, children.data(), AccOptions());
    if (m_hAcc == INVALID_HANDLE_VALUE) {
      if (platform::GetLastError() == platform::ERROR_FILE_NOT_FOUND) {
        return AccGatherRefusedWhole();
      }
      return AccFailure(RESULT_SETUP_FAILED);
    }
  }
  m_pModifier->SetAccTransportThroughputUpdatingHandle(m_hAcc, kThroughputWrite);
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"A handle in acceleration is connected (0x%p).", m_hAcc);
  accepted = std::min(accepted, count);
  if (accepted == 0) return AccGatherRefusedWhole();
  // The entry each accepted child names; the others the server refused,
  // and they are listed now, whatever becomes of the rest of the gather.
  std::vector<size_t> entryOf(accepted, 0);
  std::vector<bool> sent(count, false);
  for (uint32_t p = 0; p < accepted; ++p) {
    char16_t* name = nullptr;
    if (!Module::QueryFileName(m_hAcc, children[p], &name)) {
      engine_trace::Line(engine_trace::kError, site, __LINE__,
                         u"Querying a file name (URL) is failed from a handle in gather.");
      return RESULT_SETUP_FAILED;
    }
    const std::u16string childName = name != nullptr ? name : u"";
    std::free(name);
    const auto at = std::find(paths.begin(), paths.end(), childName);
    if (at == paths.end()) {
      engine_trace::Line(engine_trace::kError, site, __LINE__,
                         u"A file path to read is not found from a URL.");
      return RESULT_SETUP_FAILED;
    }
    entryOf[p] = static_cast<size_t>(at - paths.begin());
    sent[entryOf[p]] = true;
  }
  AccListRefusedChildren(sent);
  r = AccSendMessageToMakeEmptyFolders();
  if (r != RESULT_OK) return r;

  uint64_t bytes = 0;
  std::vector<uint8_t> buffer(kPiece);
  for (uint32_t p = 0; p < accepted; ++p) {
    HANDLE child = children[p];
    if (!Runnable(u"AccGatherFileEntries")) return RESULT_NOT_RUNNABLE;
    engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                       u"Upload a file as a gather child (%d) ...", static_cast<int>(p));
    CTessaroGatherEntry& entry = *m_gatherEntries[entryOf[p]];
    engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                       u"A file path to upload in gather : %s.", entry.GetFilePath());
    uint64_t size = 0;
    r = AccOpenLocal(entry.GetFilePath(), &size, true);
    // Opened, but its size could not be read: the gather cannot go on.
    if (r == RESULT_SETUP_FAILED) return r;
    if (r != RESULT_OK) {
      engine_trace::Line(engine_trace::kError, site, __LINE__,
                         u"Opening a file to read for gather is failed.");
      HANDLE ending = child;
      const BOOL ended = Module::EndFilesGather(m_hAcc, &ending, TRUE);
      if (r != RESULT_FILE_SKIPPED) return r;
      m_offset = 0;
      AppendSkkipedFilePath(entry.GetFilePath());
      if (!ended) return CheckAccShutdownState(RESULT_TRANSFER_FAILED);
      continue;
    }
    engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"FileSize:%lld",
                       static_cast<int64_t>(size));
    if (size != entry.GetFileSize()) {
      engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"FileSize mismatch:%lld != %lld",
                         static_cast<int64_t>(size), static_cast<int64_t>(entry.GetFileSize()));
      // A file that shrank cannot give the bytes the server waits for.
      if (size < entry.GetFileSize()) return RESULT_LOCAL_FILE_ERROR;
    }
    uint64_t position = entry.GetOffset();
    CountFrom(entry.GetFileRelativePath().c_str(), std::min(position, size));
    r = AccStartAt(position, size, entry.GetFileRelativePath());
    if (r != RESULT_OK) return r;
    while (position < size) {
      if (!Runnable(u"AccGatherFileEntries")) return RESULT_NOT_RUNNABLE;
      engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                         u"Uploading data in acceleration (offset=%d, entryNumber=%d)",
                         static_cast<int>(position), m_entryNumber);
      const auto asked = static_cast<uint32_t>(std::min<uint64_t>(kPiece, size - position));
      size_t got = 0;
      if (!m_accFile.Read(buffer.data(), asked, &got)) {
        engine_trace::Line(engine_trace::kError, site, __LINE__,
                           u"Reading from the local file is failed.");
        return RESULT_LOCAL_FILE_ERROR;
      }
      if (got == 0) return RESULT_LOCAL_FILE_ERROR;
      engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"Read from a file : %u, %u", asked,
                         static_cast<uint32_t>(got));
      r = AccWrite(child, buffer.data(), static_cast<uint32_t>(got), true, &bytes);
      if (r != RESULT_OK) return r;
      position += got;
      engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"Written : %u",
                         static_cast<uint32_t>(got));
      CountSent(entry.GetFileRelativePath().c_str(), static_cast<uint32_t>(got),
                entry.GetFileRelativePath());
    }
    engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                       u"Uploading a file in acceleration is done (entryNumber=%d, path=%s).",
                       m_entryNumber, entry.GetFileRelativePath());
    WarnIfChangedWhileSent(m_accFile, m_accFileOpened, entry.GetFileRelativePath());
    engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"Ending child handle ...");
    HANDLE ending = child;
    if (!Module::EndFilesGather(m_hAcc, &ending, FALSE)) {
      return CheckAccShutdownState(RESULT_TRANSFER_FAILED);
    }
    m_accFile.Close();
    engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                       u"Upload a file as a gather child (%d) : done.", static_cast<int>(p));
  }

  engine_trace::Line(engine_trace::kInfo, site, __LINE__, u"Checking gather status.");
  const uint32_t pollStart = platform::GetTickCount();
  const uint64_t limitMs = AccHandleTimeoutMs();
  for (;;) {
    if (!Runnable(u"AccGatherFileEntries")) return RESULT_NOT_RUNNABLE;
    bool all = true;
    for (uint32_t p = 0; p < accepted && all; ++p) {
      uint32_t status = 0;
      if (!Module::QueryGatherStatus(m_hAcc, children[p], &status)) {
        engine_trace::Line(engine_trace::kError, site, __LINE__,
                           u"Getting a status for a handle in gather is failed.");
        return CheckAccShutdownState(RESULT_TRANSFER_FAILED);
      }
      all = status == kChildConfirmed;
    }
    if (all) break;
    // A child the server never confirms ends the gather after the handle
    // time-out (the library's default when the start reply left it out)
    // instead of polling for ever, and fails the row unless the server
    // ended the session with its own reason.
    if (platform::GetTickCount() - pollStart > limitMs) {
      engine_trace::Line(engine_trace::kError, site, __LINE__,
                         u"The server did not confirm every child of the gather in %llu msec.",
                         limitMs);
      return CheckAccShutdownState(RESULT_TRANSFER_FAILED, RESULT_TRANSFER_FAILED);
    }
    m_pWait->Wait(kStatusPollMs);
  }
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"Gather done.");
  // A file refused on an earlier pass that the server now holds whole is no
  // longer one that was not sent.
  for (uint32_t p = 0; p < accepted; ++p) {
    const std::u16string& path = m_gatherEntries[entryOf[p]]->GetFilePath();
    if (m_refusedListed.erase(path) == 0) continue;
    engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                       u"A file the server refused earlier is sent whole (path=%s).", path);
    RemoveSkippedPath(path);
  }
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"Ending uploading files in acceleration on gather (%d, %u msec, %d entries "
                     u"transfered, %llu bytes transfered)",
                     m_entryNumber, platform::GetTickCount() - start, static_cast<int>(accepted),
                     bytes);
  return RESULT_OK;
}

void CTessaroUploader::AccListRefusedChildren(const std::vector<bool>& sent) {
  // The library packs only the children the server accepted at the
  // gather's open and does not tell a refused child's status: its own log
  // names the child. A file refused again on a later pass is not listed
  // twice.
  for (size_t i = 0; i < sent.size() && i < m_gatherEntries.size(); ++i) {
    if (sent[i]) continue;
    CTessaroGatherEntry& entry = *m_gatherEntries[i];
    if (!m_refusedListed.insert(entry.GetFilePath()).second) continue;
    engine_trace::Line(engine_trace::kWarning, Site(u"AccGatherFileEntries"), __LINE__,
                       u"The server did not accept a file of the gather; it is not sent (path=%s).",
                       entry.GetFilePath());
    AppendSkkipedFilePath(entry.GetFilePath());
  }
}

TransferResultCode CTessaroUploader::AccGatherRefusedWhole() {
  // The server's answer about these files, not a failure of the link: the
  // row fails at once naming them, and nothing of the upload is committed.
  engine_trace::Line(engine_trace::kError, Site(u"AccGatherFileEntries"), __LINE__,
                     u"The server accepted no file of the gather (%d files).",
                     static_cast<int>(m_gatherEntries.size()));
  PutNotSentFailure(AccGatherFileList());
  return RESULT_SETUP_FAILED;
}

std::u16string CTessaroUploader::AccGatherFileList() const {
  std::u16string list;
  for (const auto& entry : m_gatherEntries) list += entry->GetFilePath() + u"\n";
  return list;
}

TransferResultCode CTessaroUploader::AccSendMessageToMakeEmptyFolders() {
  const engine_trace::Site site = Site(u"AccSendMessageToMakeEmptyFolders");
  if (!Runnable(u"AccSendMessageToMakeEmptyFolders")) return RESULT_NOT_RUNNABLE;
  for (const auto& entry : m_createFolderEntries) {
    std::u16string text;
    const TransferResultCode r = AccMakeRequestToCreateFolder(entry->GetFileEntryNumber(),
                                                              entry->GetFileRelativePath(), &text);
    if (r != RESULT_OK) return r;
    if (!Module::SendMessage(m_hAcc, nullptr, text.c_str(), static_cast<uint32_t>(text.size()),
                             0xFFFFFFFFu, FALSE)) {
      return CheckAccShutdownState(RESULT_TRANSFER_FAILED);
    }
    engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                       u"Sending a message to create a folder (%d, %s).",
                       entry->GetFileEntryNumber(), entry->GetFileRelativePath());
  }
  AccAnnounced();
  return RESULT_OK;
}

TransferResultCode CTessaroUploader::AccMakeEmptyFolders() {
  const engine_trace::Site site = Site(u"AccMakeEmptyFolders");
  if (!Runnable(u"AccMakeEmptyFolders")) return RESULT_NOT_RUNNABLE;
  if (m_createFolderEntries.empty()) return RESULT_OK;
  const uint32_t start = platform::GetTickCount();
  TransferResultCode r = AccSetup();
  if (r != RESULT_OK) return r;
  std::u16string url;
  r = AccMakeURLInCreateFolders(&url);
  if (r != RESULT_OK) return r;
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"Connecting to the server in acceleration (%s).", url);
  std::u16string folders;
  for (const auto& entry : m_createFolderEntries) folders += entry->m_strLocalPath + u"\n";
  r = AccOpenHandle(url, folders);
  if (r != RESULT_OK) return r;
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"A handle in acceleration to make empty folders is connected (0x%p).",
                     m_hAcc);
  int made = 0;
  for (const auto& entry : m_createFolderEntries) {
    std::u16string text;
    r = AccMakeRequestToCreateFolder(entry->GetFileEntryNumber(), entry->GetFileRelativePath(),
                                     &text);
    if (r != RESULT_OK) return r;
    const std::string line = platform::Utf16ToUtf8(text) + "\n";
    r = AccWrite(nullptr, reinterpret_cast<const uint8_t*>(line.data()),
                 static_cast<uint32_t>(line.size()), false, nullptr);
    if (r != RESULT_OK) return r;
    ++made;
    engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                       u"Sending a message to create a folder (%d, %s).",
                       entry->GetFileEntryNumber(), entry->GetFileRelativePath());
  }
  AccAnnounced();
  engine_trace::Line(
      engine_trace::kInfo, site, __LINE__,
      u"Ending uploading a file in acceleration (%d, %u msec, %d empty folders made).",
      m_entryNumber, platform::GetTickCount() - start, made);
  return RESULT_OK;
}

void CTessaroUploader::AccAnnounced() {
  for (auto& entry : m_createFolderEntries) m_announcedFolders.push_back(std::move(entry));
  m_createFolderEntries.clear();
}

void CTessaroUploader::AccCarryUnacknowledgedFolders() {
  std::vector<std::unique_ptr<CTessaroAccelerationCreateFolderEntry>> pending;
  for (auto& entry : m_announcedFolders) pending.push_back(std::move(entry));
  for (auto& entry : m_createFolderEntries) pending.push_back(std::move(entry));
  m_announcedFolders.clear();
  m_createFolderEntries.clear();
  for (auto& entry : pending) {
    if (entry->GetFileEntryNumber() >= m_entryNumber) continue;
    engine_trace::Line(engine_trace::kInfo, Site(u"SendFileEntries"), __LINE__,
                       u"An empty folder the server has not acknowledged is announced again "
                       u"(%d, %s).",
                       entry->GetFileEntryNumber(), entry->GetFileRelativePath());
    m_createFolderEntries.push_back(std::move(entry));
  }
}
