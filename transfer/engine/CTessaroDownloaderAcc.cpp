// The downloader's reception through the acceleration library: each entry
// is a find over the entry's URL on the transfer's one acceleration handle,
// and every found item is a folder made or a file written below the
// "(Temp)" folder. Found names are relative paths whose first part is the
// entry; the rest passes the safe-join gate below the entry, so nothing a
// server names leaves the save folder.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/KelvaneUtility.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/safejoin.h"
#include "platform/text.h"
#include "transfer/engine/CTessaroAccelerationModule.h"
#include "transfer/engine/CTessaroDownloader.h"
#include "transfer/engine/CTessaroTransferStateModifier.h"
#include "transfer/engine/EngineTrace.h"
#include "transfer/executors/KelvaneReceivedPath.h"

namespace {

constexpr std::u16string_view kClass = u"CTessaroDownloader";
constexpr size_t kMaxPath = 260;
constexpr uint32_t kReadPiece = 65536;
// The pause after a read that found no data yet.
constexpr uint64_t kNoDataPauseMs = 16;
// The throughput of the row follows the handle's scatter reads.
constexpr int kThroughputScatter = 5;
// The user text of a full disk.
constexpr uint32_t kTextDiskFull = 1103;

using Module = CTessaroAccelerationModule;

engine_trace::Site Site(std::u16string_view method) { return {kClass, method}; }

std::u16string FoundName(const PLOVFindData& found) {
  const char16_t* name = found.cFileName;
  return std::u16string(name, std::find(name, name + PLOV_MAX_PATH, u'\0'));
}

uint64_t FoundSize(const PLOVFindData& found) {
  return (uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
}

}  // namespace

TransferResultCode CTessaroDownloader::RecvFileEntities(int entryNumber, const char16_t* entryPath,
                                                        int divSize) {
  if (!m_bAccGranted) return NonAccRecvFileEntities(entryNumber, entryPath, divSize);
  const TransferResultCode r = AccRecvFileEntities(entryNumber, entryPath, divSize);
  CloseFileToWrite();
  // Only the shutdown needs a handle; the row learns of every failure: a
  // lost connection stops it for a later pass, a final failure fails it.
  if (m_hAcc != INVALID_HANDLE_VALUE && r != RESULT_OK && r != RESULT_FILE_SKIPPED) {
    ShutdownAccHandle();
  }
  if (r == RESULT_NETWORK_ERROR) {
    UpdateStatusIntoTemporaryStopped();
  } else if (r != RESULT_OK && r != RESULT_FILE_SKIPPED && r != RESULT_ACC_SHUT_DOWN &&
             r != RESULT_NOT_RUNNABLE && !m_bFailurePut.load()) {
    SetAccError(u"");
  }
  m_pModifier->SetAccTransportThroughputUpdatingHandle(nullptr, 0);
  return r;
}

TransferResultCode CTessaroDownloader::AccSetup() {
  return AccSetupDefaults(PLOVOptionReadBlockSize);
}

TransferResultCode CTessaroDownloader::AccMakeURLInFind(const char16_t* entryPath,
                                                        std::u16string* url) {
  const std::u16string text =
      entryPath != nullptr
          ? platform::Format(u"%sacc/io/%d/%s", m_pszUrl, m_currentEntry, std::u16string(entryPath))
          : platform::Format(u"%sacc/io/%d", m_pszUrl, m_currentEntry);
  return AccSchemeUrl(text, url);
}

TransferResultCode CTessaroDownloader::AccRecvFileEntities(int, const char16_t* entryPath, int) {
  const engine_trace::Site site = Site(u"AccRecvFileEntities");
  engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                     u"Starting downloading files and folders in acceleration on find (%d).",
                     m_currentEntry);
  const uint32_t start = platform::GetTickCount();
  TransferResultCode r = AccSetup();
  if (r != RESULT_OK) return r;

  // Where the library starts the find: the file in progress and its bytes.
  bool ok = false;
  HANDLE options = AccOptions();
  if (m_offset > 0 && m_resumeRelativePath) {
    std::u16string path = *m_resumeRelativePath;
    std::replace(path.begin(), path.end(), u'\\', u'/');
    ok = Module::SetOption(options, PLOVOptionOpenNumber, &m_offset, sizeof m_offset) &&
         Module::SetOption(options, PLOVOptionOpenNumberText, path.c_str(),
                           static_cast<uint32_t>(path.size()));
  } else {
    m_offset = 0;
    ok = Module::SetOption(options, PLOVOptionOpenNumber, &m_offset, sizeof m_offset) &&
         Module::SetOption(options, PLOVOptionOpenNumberText, nullptr, 0);
  }
  if (!ok) return RESULT_SETUP_FAILED;

  std::u16string url;
  r = AccMakeURLInFind(entryPath, &url);
  if (r != RESULT_OK) return r;
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"Connecting to the server in acceleration (%s, %s).", url,
                     entryPath != nullptr ? entryPath : u"");
  r = AccFindEntry(url, entryPath, start);
  // However the find ended, what it passed over so far is told.
  AccListPassedOver(entryPath);
  return r;
}

TransferResultCode CTessaroDownloader::AccFindEntry(const std::u16string& url,
                                                    const char16_t* entryPath, uint32_t start) {
  const engine_trace::Site site = Site(u"AccRecvFileEntities");
  PLOVFindData found{};
  bool started = false;
  if (m_hAcc != INVALID_HANDLE_VALUE) {
    started = Module::FindNextFirstFileScatter(m_hAcc, url.c_str(), &found, AccOptions()) != FALSE;
    if (!started && platform::GetLastError() == platform::ERROR_FILE_NOT_FOUND) {
      // The entry is empty; the library has released the handle.
      m_hAcc = INVALID_HANDLE_VALUE;
      return RESULT_OK;
    }
    if (!started && platform::GetLastError() == platform::ERROR_CONNECTION_REFUSED) {
      return AccNextFindRefused(entryPath);
    }
    if (!started && !CloseAccHandle(false)) return RESULT_SETUP_FAILED;
  }
  if (!started) {
    m_hAcc = Module::FindFirstFileScatter(url.c_str(), &found, AccOptions());
    if (m_hAcc == INVALID_HANDLE_VALUE) {
      const uint32_t error = platform::GetLastError();
      if (error == platform::ERROR_FILE_NOT_FOUND) return RESULT_OK;
      engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                         u"PLOVFindFirstFileScatter failed (%d).\n", error);
      return AccFailure(RESULT_SETUP_FAILED);
    }
  }
  m_pModifier->SetAccTransportThroughputUpdatingHandle(m_hAcc, kThroughputScatter);
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"A handle in acceleration is connected (0x%p).", m_hAcc);

  uint64_t bytes = 0;
  int files = 0;
  for (;;) {
    const TransferResultCode r = AccRecvItem(found, entryPath, &bytes, &files);
    if (r != RESULT_OK) return r;
    if (Module::FindNextFileScatter(m_hAcc, &found)) continue;
    const uint32_t error = platform::GetLastError();
    if (error != platform::ERROR_NO_MORE_FILES) {
      engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                         u"PLOVFindNextFileScatter failed (%d).\n", error);
      return AccFailure(RESULT_TRANSFER_FAILED);
    }
    break;
  }
  m_offset = 0;
  m_filePath.clear();
  m_resumeRelativePath.reset();
  engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                     u"Ending downloading files and folders in acceleration on find (%d, %u msec, "
                     u"%u entries, %llu bytes transfered).",
                     m_currentEntry, platform::GetTickCount() - start, files, bytes);
  return RESULT_OK;
}

// The previous entry's find ran to its end on this handle, so the server
// that refused this entry's find had every byte of it read: the refusal is
// its answer about this entry, not a stop of the link, and another pass
// would only meet it again. The handle, whose session may have gone with
// the refusal (a close could only wait out the handle's time-out), goes at
// once, and the row fails naming the entry it could not receive.
TransferResultCode CTessaroDownloader::AccNextFindRefused(const char16_t* entryPath) {
  const engine_trace::Site site = Site(u"AccRecvFileEntities");
  engine_trace::Line(engine_trace::kError, site, __LINE__,
                     u"The server refused the find of the next entry (%d, %s); it is not "
                     u"received.",
                     m_currentEntry, entryPath != nullptr ? entryPath : u"");
  ShutdownAccHandle();
  std::u16string shown = m_temporalFolderToSave;
  if (entryPath != nullptr) {
    shown += u'/';
    shown += entryPath;
  }
  PutListFailure(kTextSkippedFiles, shown + u"\n");
  return RESULT_SETUP_FAILED;
}

std::u16string CTessaroDownloader::AccShownPath(const std::u16string& name,
                                                const char16_t* entryPath) const {
  std::u16string shown = m_temporalFolderToSave + u"/";
  if (entryPath == nullptr) return shown + name;
  shown += entryPath;
  // A found name starts with the entry's own name, which the entry path
  // stands for; a name that starts otherwise is shown whole.
  const size_t cut = name.find_first_of(u"/\\");
  const std::u16string first = name.substr(0, cut);
  if (platform::CheckSingleName(first) != platform::SafeName::kOk) return shown + u"/" + name;
  if (cut != std::u16string::npos && cut + 1 < name.size()) shown += name.substr(cut);
  return shown;
}

void CTessaroDownloader::AccListPassedOver(const char16_t* entryPath) {
  uint32_t length = 0;
  if (Module::QueryShutdownState(nullptr, PLOVFindNamesPassedOver, nullptr, &length) ||
      platform::GetLastError() != platform::ERROR_INSUFFICIENT_BUFFER || length == 0) {
    return;
  }
  std::vector<char16_t> names(length, u'\0');
  uint32_t room = length;
  if (!Module::QueryShutdownState(nullptr, PLOVFindNamesPassedOver, names.data(), &room)) return;
  // Each name ends with a zero; one more zero ends the list.
  for (size_t at = 0; at < names.size() && names[at] != u'\0';) {
    const std::u16string name(names.data() + at);
    at += name.size() + 1;
    const std::u16string shown = AccShownPath(name, entryPath);
    if (!m_passedOverListed.insert(shown).second) continue;
    engine_trace::Line(engine_trace::kWarning, Site(u"AccRecvFileEntities"), __LINE__,
                       u"A found name is not allowed and skipped (%s, %s).", name,
                       u"passed over by the library");
    AppendSkkipedFilePath(shown);
  }
}

bool CTessaroDownloader::IsResumedFile(const std::u16string& name) const {
  if (!m_resumeRelativePath) return false;
  std::u16string resumed = *m_resumeRelativePath;
  std::u16string found = name;
  std::replace(resumed.begin(), resumed.end(), u'\\', u'/');
  std::replace(found.begin(), found.end(), u'\\', u'/');
  return resumed == found;
}

bool CTessaroDownloader::AccItemParts(const std::u16string& name, const char16_t* entryPath,
                                      std::vector<std::u16string>* parts) {
  const engine_trace::Site site = Site(u"AccRecvFileEntities");
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"MAKE A PATH TO SAVE : %s, %s, %s",
                     m_temporalFolderToSave, entryPath != nullptr ? entryPath : u"", name);
  // The part below the entry, or the whole name for a message.
  std::u16string below = name;
  if (entryPath != nullptr) {
    const size_t slash = name.find(u'/');
    below = slash == std::u16string::npos ? std::u16string() : name.substr(slash + 1);
  }
  const std::u16string shown = AccShownPath(name, entryPath);
  parts->clear();
  std::u16string relative;
  const platform::SafeName check = platform::SafeRelativePath(below, relative);
  const bool refused = check != platform::SafeName::kOk &&
                       !(check == platform::SafeName::kEmpty && entryPath != nullptr);
  if (refused) {
    engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                       u"A found name is not allowed and skipped (%s, %s).", name,
                       platform::Utf8ToUtf16(platform::SafeNameText(check)));
    AppendSkkipedFilePath(shown);
    return false;
  }
  if (entryPath != nullptr) *parts = platform::Split(std::u16string(entryPath), u'/');
  if (!relative.empty()) {
    for (std::u16string& part : platform::Split(relative, u'/')) parts->push_back(std::move(part));
  }
  if (kelvane_path::Join(m_temporalFolderToSave, *parts).size() >= kMaxPath) {
    AppendSkkipedFilePath(shown);
    return false;
  }
  return true;
}

TransferResultCode CTessaroDownloader::AccRecvItem(const PLOVFindData& found,
                                                   const char16_t* entryPath, uint64_t* bytes,
                                                   int* files) {
  const engine_trace::Site site = Site(u"AccRecvFileEntities");
  if (!IsRunnableOrLog(kClass, u"AccRecvFileEntities", u"downloader")) return RESULT_NOT_RUNNABLE;
  const HANDLE child = Module::CreateFindFileScatter(m_hAcc);
  if (child == INVALID_HANDLE_VALUE) {
    engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                       u"PLOVCreateFindFileScatter failed (%d).\n", platform::GetLastError());
    return AccFailure(RESULT_TRANSFER_FAILED);
  }
  const std::u16string name = FoundName(found);
  std::vector<std::u16string> parts;
  if (!AccItemParts(name, entryPath, &parts)) return RESULT_OK;
  const std::u16string path = kelvane_path::Join(m_temporalFolderToSave, parts);

  const bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder) {
    engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"ADD FILE NAME TO MAKE A FOLDER");
  }
  std::vector<std::u16string> folders = parts;
  if (!folder && !folders.empty()) folders.pop_back();
  if (!kelvane_path::EnsureFolders(m_temporalFolderToSave, folders)) {
    const uint32_t error = platform::GetLastError();
    engine_trace::Line(engine_trace::kWarning, site, __LINE__, u"ENSURE FOLDER FAILED : %s (e=%d)",
                       path, error);
    if (error != platform::ERROR_FILENAME_EXCED_RANGE) return RESULT_ENSURE_FOLDER_FAILED;
    engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                       u"SKIP CREATION OF FOLDER SINCE OVER MAX_PATH : %s", path);
    AppendSkkipedFilePath(path);
    return RESULT_OK;
  }
  if (folder) return RESULT_OK;

  // A resumed find starts at the file in progress; a server that does not
  // take the resume point starts elsewhere, and a file other than that one
  // is written from its first byte.
  if (m_offset > 0 && !IsResumedFile(name)) {
    engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                       u"The find did not start at the file to resume (%s, %s); the file is "
                       u"received from its first byte.",
                       name, m_resumeRelativePath.value_or(u""));
    m_offset = 0;
  }
  engine_trace::Line(engine_trace::kInfo, site, __LINE__, u"Saving received data to a file (%s).",
                     path);
  // A file written from its start is emptied; one resumed is cut at the
  // resume point, so no stale tail of an earlier, longer file stays.
  m_fileHandle = kelvane_path::OpenOrCreateFile(m_temporalFolderToSave, parts, m_offset == 0);
  if (m_fileHandle < 0) {
    const uint32_t error = platform::GetLastError();
    if (error == platform::ERROR_FILENAME_EXCED_RANGE) {
      AppendSkkipedFilePath(path);
      return RESULT_OK;
    }
    engine_trace::Line(engine_trace::kError, site, __LINE__, u"A file path is invalid. %s", path);
    return RESULT_LOCAL_FILE_ERROR;
  }
  if (m_offset > 0) {
    if (::ftruncate(m_fileHandle, static_cast<off_t>(m_offset)) != 0 ||
        ::lseek(m_fileHandle, static_cast<off_t>(m_offset), SEEK_SET) < 0) {
      engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                         u"Moving the file pointer is failed.");
      return RESULT_LOCAL_FILE_ERROR;
    }
    engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                       u"Starting transfer in a position (%lld).", static_cast<int64_t>(m_offset));
  }
  m_filePath = path;
  m_resumeRelativePath = name;
  const uint64_t size = FoundSize(found);
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"Downloading a file in acceleration (size=%lld, offset=%lld, entryNumber=%d, "
                     u"path=%s).",
                     static_cast<int64_t>(size), static_cast<int64_t>(m_offset), m_currentEntry,
                     path);
  const TransferResultCode r = AccWriteItem(child, name, size, bytes);
  if (r != RESULT_OK) return r;
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"Downloading a file in acceleration is done (entryNumber=%d, path=%s).",
                     m_currentEntry, path);
  ++*files;
  m_offset = 0;
  CloseFileToWrite();
  return RESULT_OK;
}

TransferResultCode CTessaroDownloader::AccWriteItem(HANDLE child, const std::u16string& name,
                                                    uint64_t size, uint64_t* bytes) {
  const engine_trace::Site site = Site(u"AccRecvFileEntities");
  std::vector<uint8_t> buffer(kReadPiece);
  uint64_t position = m_offset;
  while (position < size) {
    if (!IsRunnableOrLog(kClass, u"AccRecvFileEntities", u"downloader")) {
      return RESULT_NOT_RUNNABLE;
    }
    engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                       u"Downloading data in acceleration (offset=%d, entryNumber=%d).",
                       static_cast<int>(position), m_currentEntry);
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(kReadPiece, size - position));
    uint32_t read = 0;
    for (;;) {
      if (!IsRunnableOrLog(kClass, u"AccRecvFileEntities", u"downloader")) {
        return RESULT_NOT_RUNNABLE;
      }
      read = 0;
      const BOOL ok = Module::ReadFilesScatter(m_hAcc, child, buffer.data(), count, &read, nullptr);
      *bytes += read;
      m_pModifier->UpdateTransportTransfered(read);
      if (!ok) {
        engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                           u"PLOVReadFilesScatter failed (%d).\n", platform::GetLastError());
        return AccFailure(RESULT_TRANSFER_FAILED);
      }
      if (read != 0) break;
      m_pWait->Wait(kNoDataPauseMs);
    }
    for (uint32_t written = 0; written < read;) {
      const ssize_t n = ::write(m_fileHandle, buffer.data() + written, read - written);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return AccWriteFailure(n < 0 ? platform::Win32FromErrno(errno) : platform::ERROR_DISK_FULL);
      }
      written += static_cast<uint32_t>(n);
    }
    position += read;
    m_offset += read;
    m_pModifier->UpdateTransfered(m_currentEntry - 1, read, name);
  }
  return RESULT_OK;
}

TransferResultCode CTessaroDownloader::AccWriteFailure(uint32_t error) {
  engine_trace::Line(engine_trace::kError, Site(u"AccRecvFileEntities"), __LINE__,
                     u"Writing received data to a file is failed (error=%u, path=%s).", error,
                     m_filePath);
  // A full disk is named: the user can make room and download again.
  PutFailure(FailureText(error == platform::ERROR_DISK_FULL
                             ? KelvaneUtility::LoadMessage(kTextDiskFull)
                             : platform::Format(u"%u:%s", error, m_filePath)));
  return RESULT_LOCAL_FILE_ERROR;
}
