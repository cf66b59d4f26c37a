/*
 * Builds and counts upload entries. The constructor classifies a path as a file or a folder, tries
 * shortcut extensions when the path does not exist, and records a refused name. CountCountents
 * walks a folder recursively, summing sizes and counts and collecting refused or unusual items in
 * m_vecErrorFiles. g_bFileInUseAsked and g_bFileInUseAccepted are shared by every entry: they let
 * the question about an unreadable file be asked once per construction or count, with its answer
 * applying to the files after it. A test probe may replace file opening and folder listing.
 * CEntryLock is the timed lock behind LockForCount.
 */
#include "nyb/UploadFileEntry.h"

#include <sys/stat.h>

#include <chrono>

#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "nyb/FileFolderDialog.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/text.h"
#include "ui/Modal.h"

namespace nyb {

// Reset to 0 by each constructor and by each start of a count, and set to 1 once the question has
// been shown.
std::atomic<int> g_bFileInUseAsked{0};
// 1 after the user answered OK. Later unreadable files then count as 0 bytes instead of failing.
std::atomic<int> g_bFileInUseAccepted{0};
// Pre-incremented, so the first entry gets number 1.
std::atomic<unsigned int> g_nUploadEntryCount{0};

namespace {

const char16_t kClass[] = u"CUploadFileEntry";
const char16_t kCreate[] = u"CUploadFileEntry";
const char16_t kCount[] = u"CountCountents";
// The caption of the count's boxes and of the question about a file in use.
const char16_t kCountCaption[] = u"TessaroNyb";
const char16_t kQuestionCaption[] = u"Tessaro";

// Extensions of shortcut files that a file manager may show without them,
// in the order they are tried.
const char16_t* const kShortcutExtensions[] = {
    u".lnk",      u".website",        u".url",      u".cnf",    u".shb",       u".scf", u".shs",
    u".desklink", u".ZFSendToTarget", u".MAPIMail", u".mydocs", u".appref-ms", u".pif"};

std::mutex g_probeLock;
// Guarded by g_probeLock, so a test may swap the probe while a counting thread reads it.
EntryProbe g_probe;

// Returns a copy, so the probe's functions run with the lock released.
EntryProbe Probe() {
  std::lock_guard<std::mutex> guard(g_probeLock);
  return g_probe;
}

std::u16string Text(uint32_t id) { return CkvMessage::LoadString(id); }

// Opens for reading and closes at once; a FIFO or device is never waited for.
// On failure the last error tells why (a probe's plain refusal plays a file
// that another program holds).
bool CanOpenForReading(const std::u16string& path) {
  if (const EntryProbe p = Probe(); p.openForReading) {
    platform::SetLastError(platform::ERROR_SHARING_VIOLATION);
    return p.openForReading(path);
  }
  platform::File f =
      platform::File::Open(path, platform::kAccessRead, platform::Disposition::kOpenExisting,
                           platform::kOpenNonBlocking);
  return f.IsValid();
}

bool ListFolder(const std::u16string& path, std::vector<platform::FolderEntry>& entries) {
  if (const EntryProbe p = Probe(); p.listFolder) return p.listFolder(path, entries);
  return platform::ListFolder(path, entries);
}

// What a listed item is, without opening it.
enum class ItemKind { kFile, kFolder, kOther };

ItemKind KindOf(const platform::FileInfo& info) {
  const mode_t type = info.mode & S_IFMT;
  // A link to a folder counts as kOther, so the walk never enters a folder through a link. A link
  // to a regular file still counts as a file.
  if (type == S_IFDIR) return info.isLink ? ItemKind::kOther : ItemKind::kFolder;
  if (type == S_IFREG) return ItemKind::kFile;
  // A FIFO, socket or device; a link that leads nowhere or into a loop.
  return ItemKind::kOther;
}

// base joined with one name; "/" as the base gives "/name".
std::u16string Join(const std::u16string& base, const std::u16string& name) {
  // "/" with "a" gives "/a", and "/home" with "a" gives "/home/a".
  if (!base.empty() && base.back() == u'/') return base + name;
  return base + u'/' + name;
}

// The 255 limit is measured in UTF-8 bytes. A name of 100 characters that take three bytes each
// measures 300.
size_t Utf8Length(std::u16string_view text) { return platform::Utf16ToUtf8(text).size(); }

bool AccessDenied() { return platform::GetLastError() == platform::ERROR_ACCESS_DENIED; }

// The size of a file this user may not read.
constexpr int64_t kSizeDenied = -2;

// GetUploadFileSize, but a file this user may not read gives kSizeDenied at
// once: that is no file in use, and no answer to the question about one
// would make it readable.
int64_t ReadableFileSize(const std::u16string& path, int bAlwaysAsk) {
  if (!CanOpenForReading(path)) {
    if (AccessDenied()) return kSizeDenied;
    // The question is shown on the first unreadable file of a run, or on every one when bAlwaysAsk
    // is set. Cancel returns -1 and OK goes on with the fallback of 0 bytes. Once the question was
    // asked and refused, later files return -1 with no box.
    if (g_bFileInUseAsked.load() == 0 || bAlwaysAsk != 0) {
      g_bFileInUseAsked = 1;
      const int answer = ui::Modal::Current().box(
          Text(1072) + u"\n(L" + platform::Format(u"%d", __LINE__) + u")\n\n" + path,
          kQuestionCaption, ui::kBoxOkCancel | ui::kBoxIconExclamation);
      if (answer != ui::kIdOk) {
        g_bFileInUseAccepted = 0;
        return -1;
      }
      g_bFileInUseAccepted = 1;
    } else if (g_bFileInUseAccepted.load() == 0) {
      return -1;
    }
  }
  // After OK, a file that cannot be examined or read counts as 0 bytes, and the count goes on.
  const int64_t fallback = g_bFileInUseAccepted.load() == 1 ? 0 : -1;
  platform::FileInfo info;
  if (!platform::StatPath(path, info)) return AccessDenied() ? kSizeDenied : fallback;
  // Something that is not a regular file, such as a FIFO at that name, gives the fallback.
  if ((info.mode & S_IFMT) != S_IFREG) return fallback;
  // Reopened after stat. An access denial at this point still gives kSizeDenied.
  if (!CanOpenForReading(path)) return AccessDenied() ? kSizeDenied : fallback;
  return static_cast<int64_t>(info.size);
}

}  // namespace

bool CEntryLock::try_lock_for(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> guard(m_mutex);
  // A false return on timeout leaves the lock as it was. No owner is recorded, so any thread may
  // unlock what another thread locked.
  if (!m_released.wait_for(guard, wait, [this] { return !m_bHeld; })) return false;
  m_bHeld = true;
  return true;
}

void CEntryLock::lock() {
  std::unique_lock<std::mutex> guard(m_mutex);
  m_released.wait(guard, [this] { return !m_bHeld; });
  m_bHeld = true;
}

void CEntryLock::unlock() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bHeld = false;
  }
  // Notified after the mutex is released. Every waiter wakes, but only one finds m_bHeld false
  // under the mutex and takes the lock.
  m_released.notify_all();
}

void SetEntryProbeForTesting(EntryProbe probe) {
  std::lock_guard<std::mutex> guard(g_probeLock);
  g_probe = std::move(probe);
}

// kSizeDenied folds into -1, so callers see -1 for every failure.
int64_t GetUploadFileSize(const std::u16string& path, int bAlwaysAsk) {
  const int64_t size = ReadableFileSize(path, bAlwaysAsk);
  return size < 0 ? -1 : size;
}

// path is taken by reference because FindShortcut may append the extension it found, and the
// caller sees that change.
CUploadFileEntry::CUploadFileEntry(std::u16string& path, std::u16string_view forbiddenList)
    : m_csForbiddenList(forbiddenList) {
  // Cleared so that each new entry may ask the question about a file in use once.
  g_bFileInUseAsked = 0;
  m_nNumber = ++g_nUploadEntryCount;
  if (path.empty()) {
    ui::Modal::Current().box(Text(1065), u"", ui::kBoxOk);
    return;
  }
  WriteLog(CkvLog::kDebug, kClass, kCreate, __LINE__, u"File Entry Creation: %s", path);
  platform::FileInfo info;
  if (platform::StatPath(path, info)) {
    const mode_t type = info.mode & S_IFMT;
    if (type == S_IFDIR) {
      m_nType = kTypeFolder;
      WriteLog(CkvLog::kDebug, kClass, kCreate, __LINE__, u"Entry created. TYPE=Folder");
    } else if (type == S_IFREG) {
      m_nType = kTypeFile;
      WriteLog(CkvLog::kDebug, kClass, kCreate, __LINE__, u"Entry created. TYPE=File");
    } else {
      // A FIFO, socket or device is neither a file nor a folder to upload.
      WriteLog(CkvLog::kDebug, kClass, kCreate, __LINE__,
               u"Neither a file nor a folder: %s (mode %o)", path,
               static_cast<unsigned>(info.mode));
      ui::Modal::Current().box(Text(1064) + u"\n\n" + path, u"", ui::kBoxOk);
      m_nType = kTypeNone;
      m_bValid = 0;
      m_bAborted = 1;
      m_bFailed = 1;
      return;
    }
  } else if (!FindShortcut(path)) {
    return;
  }

  if (m_nType == kTypeFile) {
    CreateFile(path);
  } else {
    CreateFolder(path);
  }
  // CreateFile sets kTypeNone on access denial or a failed stat, and then no name check follows.
  if (m_nType == kTypeNone) return;

  const int type = m_nType;
  const int r = CkvStrUtil::CheckFileName(m_csPath, m_csForbiddenList, type != kTypeFolder);
  if (r != CkvStrUtil::kAccepted) {
    const int64_t size = type == kTypeFolder ? -1 : GetUploadFileSize(m_csPath, 0);
    // The entry stays usable; its own refused name is recorded with flag 1. Files carry their size
    // there, folders -1.
    Reject(m_csName, m_csPath, r, size, 1);
  }
}

CUploadFileEntry::~CUploadFileEntry() = default;

bool CUploadFileEntry::FindShortcut(std::u16string& path) {
  WriteLog(CkvLog::kDebug, kClass, kCreate, __LINE__,
           u"Search shortcut: Check additional extention path names");
  // The first match wins. If both "doc.lnk" and "doc.url" exist, "doc" becomes "doc.lnk".
  for (const char16_t* extension : kShortcutExtensions) {
    const std::u16string candidate = path + extension;
    platform::FileInfo info;
    if (platform::StatPath(candidate, info) && (info.mode & S_IFMT) == S_IFREG) {
      path = candidate;
      m_nType = kTypeFile;
      return true;
    }
  }
  WriteLog(CkvLog::kDebug, kClass, kCreate, __LINE__,
           u"Search shortcut: Could not find shortcut path:\n\n%s", path);
  ui::Modal::Current().box(Text(1064) + u"\n\n" + path, u"", ui::kBoxOk);
  m_nType = kTypeNone;
  m_bValid = 0;
  m_bAborted = 1;
  m_bFailed = 1;
  return false;
}

void CUploadFileEntry::CreateFile(const std::u16string& path) {
  platform::FileInfo info;
  if (!CanOpenForReading(path)) {
    if (platform::GetLastError() == platform::ERROR_ACCESS_DENIED) {
      // Not a file in use: this user may not read it, so its upload never
      // could. Told as the picker tells a folder it may not read.
      WriteLog(CkvLog::kError, kClass, kCreate, __LINE__, u"Access denied: %s", path);
      ui::Modal::Current().box(Text(1069) + u"\n\n" + path, u"",
                               ui::kBoxOk | ui::kBoxIconExclamation);
      m_nType = kTypeNone;
      return;
    }
    if (g_bFileInUseAsked.load() == 0) {
      g_bFileInUseAsked = 1;
      const int answer = ui::Modal::Current().box(
          Text(1072) + u"\n(L" + platform::Format(u"%d", __LINE__) + u")\n\n" + path,
          kQuestionCaption, ui::kBoxOkCancel | ui::kBoxIconExclamation | ui::kBoxTopmost);
      // Cancel leaves by exception, so the constructor never finishes and the caller must catch
      // CFileInUseRefused.
      if (answer != ui::kIdOk) throw CFileInUseRefused();
    }
  }
  // The file as opened, or after OK its status by name.
  if (!platform::StatPath(path, info)) {
    WriteLog(CkvLog::kError, kClass, kCreate, __LINE__, u"File Exception, File access failed");
    ui::Modal::Current().box(Text(1301) + u"\nPath=" + path, u"", ui::kBoxOk);
    m_nType = kTypeNone;
    return;
  }
  m_csPath = path;
  m_csName = GetPathFileName(path);
  // A file is complete at creation: its size comes from stat, its counts are 0 and both counted
  // flags are set.
  m_nTotalSize = info.size;
  m_nRunSize = info.size;
  m_nFileCount = 0;
  m_nRunFileCount = 0;
  m_bFilesCounted = 1;
  m_bSizeCounted = 1;
}

void CUploadFileEntry::CreateFolder(const std::u16string& path) {
  // The root gets an empty path and the name "/". CountCountents then lists the name, and
  // GetFolderPath returns it.
  if (path == u"/") {
    m_csPath.clear();
    m_csName = u"/";
  } else {
    m_csPath = path;
    m_csName = GetPathFileName(path);
  }
}

void CUploadFileEntry::Reject(std::u16string_view name, std::u16string_view path, int reason,
                              int64_t size, int flag) {
  // The vector takes ownership. Flag 1 marks the entry's own name, while 0 marks an item found
  // inside the folder.
  auto rejection = std::make_unique<CkvErrorFileEntry>(name, path, reason, size);
  rejection->m_nFlag = flag;
  m_vecErrorFiles.push_back(std::move(rejection));
}

bool CUploadFileEntry::LockForCount(std::chrono::milliseconds wait) {
  // m_bCountHoldsLock records that this entry holds the lock, so ReleaseCountLock and Unlock
  // release it at most once. Later calls do nothing.
  if (!m_hMutex.try_lock_for(wait)) return false;
  m_bCountHoldsLock = true;
  return true;
}

void CUploadFileEntry::ReleaseCountLock() {
  if (!m_bCountHoldsLock) return;
  m_bCountHoldsLock = false;
  m_hMutex.unlock();
}

void CUploadFileEntry::CountBox(const std::u16string& text) {
  // The box waits for the user, and the dialog removes a failed entry: the
  // count that has ended holds nothing while it tells why.
  ReleaseCountLock();
  ui::Modal::Current().box(text, kCountCaption, ui::kBoxOk);
}

void CUploadFileEntry::ReadFailed(const std::u16string& path, int code) {
  // Both counted flags are set even though the count failed, so it reads as finished, with
  // m_bFailed telling how. m_bValid is left as it was.
  m_bCounting = 0;
  m_bFilesCounted = 1;
  m_bSizeCounted = 1;
  m_bFailed = 1;
  CountBox(Text(1066) + platform::Format(u"[1]\n\n%s\nError code:%d\n", path, code));
  WriteLog(CkvLog::kError, kClass, kCount, __LINE__, u"%s [1] %s Error code:%d", Text(1066), path,
           code);
}

void CUploadFileEntry::Unlock() {
  WriteLog(CkvLog::kDebug, kClass, u"Unlock", __LINE__, u"Enter Function");
  WriteLog(CkvLog::kDebug, kClass, u"Unlock", __LINE__, u"CreateMutex(csMutexString): TRY");
  WriteLog(CkvLog::kDebug, kClass, u"Unlock", __LINE__, u"CreateMutex(csMutexString): Done");
  // Apart from the log lines, the only work done here is releasing a lock the count still holds.
  if (m_bCountHoldsLock) {
    ReleaseCountLock();
    WriteLog(CkvLog::kDebug, kClass, u"Unlock", __LINE__, u"ReleaseMutex(m_hMutex): Done");
  } else {
    WriteLog(CkvLog::kDebug, kClass, u"Unlock", __LINE__, u"Alrady Released");
  }
  WriteLog(CkvLog::kDebug, kClass, u"Unlock", __LINE__, u"Return Function");
}

// "/home/u/a" gives "/home/u", and "/a" gives "/". The root entry has an empty path, so rfind
// finds nothing and the name "/" is returned.
std::u16string CUploadFileEntry::GetFolderPath() const {
  if (m_csName.empty()) return {};
  const size_t slash = m_csPath.rfind(u'/');
  if (slash != std::u16string::npos && slash != 0) return m_csPath.substr(0, slash);
  // An item right below the root, or the root itself.
  if (slash == 0 && m_csPath.size() > 1) return u"/";
  return m_csName;
}

// The size is counted whatever bCountSize says. A null lpszName starts a count at the entry's own
// path; recursive calls pass a subfolder's full path. Returns 1 on success and 0 on any failure or
// stop.
int CUploadFileEntry::CountCountents(int /*bCountSize*/, const std::u16string* lpszName) {
  const int limit = CkvStrUtil::MaxPathLength() + 3;
  // Both flags are reset, so one count shows the question at most once. The exception is a
  // bAlwaysAsk call.
  g_bFileInUseAsked = 0;
  g_bFileInUseAccepted = 0;
  WriteLog(CkvLog::kDebug, kClass, kCount, __LINE__, u"Enter-1");

  if (m_nType == kTypeFile) {
    // A file entry has nothing below it.
    if (lpszName != nullptr) return 0;
    const int64_t size = GetUploadFileSize(m_csPath, 1);
    m_nFileCount = 0;
    // An unreadable file, or a refused question, turns the entry into kTypeNone.
    if (size < 0) {
      m_nType = kTypeNone;
      return 0;
    }
    m_nTotalSize = static_cast<uint64_t>(size);
    return 1;
  }

  const bool top = lpszName == nullptr;
  if (top) {
    WriteLog(CkvLog::kDebug, kClass, kCount, __LINE__, u"Counter Reset : lpszName==NULL");
    m_bCounting = 1;
    m_bFilesCounted = 0;
    m_nFileCount = 0;
    m_nRunFileCount = 0;
    m_nFolderCount = 0;
    m_nRunFolderCount = 0;
    WriteLog(CkvLog::kDebug, kClass, kCount, __LINE__, u"Byte Counter Reset : bCountSize==TRUE");
    m_nTotalSize = 0;
    m_nRunSize = 0;
    m_bSizeCounted = 0;
  } else if (Utf8Length(GetPathFileName(*lpszName)) > 255) {
    WriteLog(CkvLog::kError, kClass, kCount, __LINE__,
             u"The length of the path exceeded the maximum path length. Path:%s", *lpszName);
    CountBox(Text(1074) + u"\n\n" + *lpszName);
    m_bValid = 0;
    m_bAborted = 1;
    m_bFailed = 1;
    return 0;
  }

  const bool root = m_csPath.empty();
  const std::u16string base = top ? (root ? m_csName : m_csPath) : *lpszName;
  // The path length is compared in UTF-16 code units against the limit computed above.
  if (static_cast<int64_t>(base.size()) > limit) {
    WriteLog(CkvLog::kError, kClass, kCount, __LINE__,
             u"The length of the path exceeded the maximum path length.");
    CountBox(Text(1071));
    m_bValid = 0;
    m_bAborted = 1;
    m_bFailed = 1;
    return 0;
  }

  std::vector<platform::FolderEntry> items;
  if (!ListFolder(base, items)) {
    ReadFailed(base, static_cast<int>(platform::GetLastError()));
    return 0;
  }
  if (root) {
    WriteLog(CkvLog::kDebug, kClass, kCount, __LINE__,
             u"Byte Counter Reset !Drice!: m_csPath.GetLength()==0 && m_csName.GetLength()==2");
    m_nRunSize = 0;
    m_bSizeCounted = 0;
  }

  // These level totals join the members only when the level ends successfully. The m_nRun counters
  // grow item by item to show progress.
  int files = 0;
  int folders = 0;
  uint64_t bytes = 0;
  for (const platform::FolderEntry& item : items) {
    // m_bValid is read before each item, so clearing it stops the walk at the next one.
    if (m_bValid.load() != 1) break;
    WriteLog(CkvLog::kDebug, kClass, kCount, __LINE__, u"Loop-1");
    const std::u16string path = Join(base, item.wideName);
    const int64_t length = static_cast<int64_t>(path.size());
    if (length > limit) {
      // The tags [2], [3] and [4] in the box tell apart the root's top level, another top level
      // and a nested level.
      if (top && root) {
        CountBox(Text(1066) + platform::Format(u"[2]\n\n%s", base));
        WriteLog(CkvLog::kError, kClass, kCount, __LINE__,
                 u"%s [2] \n lpszName:%s\n m_csName:%s\n path:%s\n Length:%d\n", Text(1066),
                 std::u16string(), m_csName, item.wideName, length);
      } else if (top) {
        CountBox(Text(1066) + platform::Format(u"[3]\n\n%s/%s", m_csPath, item.wideName));
        WriteLog(CkvLog::kError, kClass, kCount, __LINE__,
                 u"%s [3] FOLDER\n lpszName:%s\n m_csPath:%s\n path:%s\n len:%d\n", Text(1066),
                 std::u16string(), m_csPath, item.wideName, length);
      } else {
        CountBox(Text(1066) + platform::Format(u"[4]\n\n%s", base));
        WriteLog(CkvLog::kError, kClass, kCount, __LINE__,
                 u"%s [4] \n lpszName:%s\n m_csName:%s\n path:%s\n Length:%d\n", Text(1066), base,
                 m_csName, item.wideName, length);
      }
      m_bValid = 0;
      m_bFailed = 1;
      return 0;
    }

    const ItemKind kind = KindOf(item.info);
    if (kind == ItemKind::kOther) {
      // Never walked or opened: listed for the user instead.
      WriteLog(CkvLog::kInfo, kClass, kCount, __LINE__,
               u"Neither a file nor a folder to walk: %s (mode %o%s)", path,
               static_cast<unsigned>(item.info.mode), item.info.isLink ? u", link" : u"");
      // Such items are listed with size -1 and flag 0 and add nothing to the totals.
      Reject(item.wideName, path, kRejectUnknown, -1, 0);
    } else if (kind == ItemKind::kFolder) {
      // A folder with a refused name is still walked and counted.
      const int r = CkvStrUtil::CheckFileName(path, m_csForbiddenList, 1);
      if (r != CkvStrUtil::kAccepted) Reject(item.wideName, path, r, -1, 0);
      ++folders;
      ++m_nRunFolderCount;
      if (m_bValid.load() == 1) {
        // A nested level can fail without clearing m_bValid, for example when it could not list a
        // folder or read a file. This level then shows a box naming the subfolder and returns 0
        // too.
        if (CountCountents(1, &path) == 0) {
          if (m_bValid.load() != 1) break;
          m_bAborted = 1;
          CountBox(platform::Format(u"%s\n\nPath:%s", Text(1069), path));
          return 0;
        }
      }
    } else {
      WriteLog(CkvLog::kDebug, kClass, kCount, __LINE__, u"Loop-2");
      const int r = CkvStrUtil::CheckFileName(path, m_csForbiddenList, 1);
      CkvErrorFileEntry* rejection = nullptr;
      if (r != CkvStrUtil::kAccepted) {
        // The refused file's size is asked for with bAlwaysAsk set. The pointer is kept so the
        // measured size can be filled in below.
        Reject(item.wideName, path, r, GetUploadFileSize(path, 1), 0);
        rejection = m_vecErrorFiles.back().get();
      }
      if (Utf8Length(item.wideName) > 255) {
        WriteLog(CkvLog::kError, kClass, kCount, __LINE__,
                 u"The length of the path exceeded the maximum path length. Path:%s", path);
        CountBox(Text(1074) + u"\n\n" + path);
        m_bValid = 0;
        m_bAborted = 1;
        m_bFailed = 1;
        return 0;
      }
      const int64_t size = ReadableFileSize(path, 0);
      if (size == kSizeDenied) {
        // Its upload could never read it: the count fails as for a folder
        // that cannot be listed, and nothing of this level is added.
        ReadFailed(path, static_cast<int>(platform::ERROR_ACCESS_DENIED));
        return 0;
      }
      // -1 means the question was refused now or earlier in this count. m_bValid is cleared, so
      // the exit below returns 0.
      if (size < 0) {
        m_bFailed = 1;
        m_bValid = 0;
        break;
      }
      // A refused file keeps its size on its rejection entry and adds nothing to the totals.
      if (rejection != nullptr) {
        rejection->m_llSize = size;
      } else {
        bytes += static_cast<uint64_t>(size);
        m_nRunSize += static_cast<uint64_t>(size);
        ++files;
        ++m_nRunFileCount;
        WriteLog(CkvLog::kDebug, kClass, kCount, __LINE__, u"Count File Size:%llu",
                 static_cast<unsigned long long>(size));
      }
    }
    WriteLog(CkvLog::kDebug, kClass, kCount, __LINE__, u"Loop-Last");
  }
  if (m_bValid.load() != 1) {
    m_bCounting = 0;
    return 0;
  }
  // A level holding files of 10 and 20 bytes and one subfolder adds 2 files, 1 folder and 30 bytes
  // here. The subfolder's contents were added by its own call.
  m_nFileCount += files;
  m_nFolderCount += folders;
  m_nTotalSize += bytes;
  WriteLog(CkvLog::kDebug, kClass, kCount, __LINE__, u"Total File Size:%llu",
           static_cast<unsigned long long>(m_nTotalSize.load()));
  // Only the outermost call marks the count as finished.
  if (top) {
    m_bCounting = 0;
    m_bFilesCounted = 1;
    m_bSizeCounted = 1;
  }
  WriteLog(CkvLog::kDebug, kClass, kCount, __LINE__, u"Return");
  return 1;
}

}  // namespace nyb
