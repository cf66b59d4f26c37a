/*
 * Turns one local path into an upload entry. The constructor numbers the entry from a process-wide
 * counter and creates a named mutex from the shared prefix and that number. It then resolves the
 * path. Resolve strips trailing slashes, classifies the path by its status, and tries the shortcut
 * suffixes when the path is missing. It fills in a folder's path and name itself, and hands a
 * regular file to TakeFile to read its size. CheckName runs last, only for an entry that resolved,
 * and records a refused name.
 */
#include "transfer/engine/CUploadFileEntry.h"

#include <sys/stat.h>

#include <mutex>

#include "common/KelvaneUtility.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/format.h"
#include "transfer/engine/CTessaroEngineNotice.h"
#include "transfer/engine/EngineTrace.h"

namespace {

constexpr engine_trace::Site kSite{u"CUploadFileEntry", u"CUploadFileEntry"};

// Names under which a shortcut to a missing path may stand, tried in order.
constexpr std::u16string_view kShortcutSuffixes[] = {
    u".lnk",      u".website",        u".url",      u".cnf",    u".shb",       u".scf", u".shs",
    u".desklink", u".ZFSendToTarget", u".MAPIMail", u".mydocs", u".appref-ms", u".pif"};

constexpr uint32_t kTextPathEmpty = 1065;
constexpr uint32_t kTextNotFileOrFolder = 1064;
constexpr uint32_t kTextFileAccessFailed = 1301;

// Guards g_prefix, because SetMutexNamePrefix may run while another thread builds entries.
std::mutex g_prefixLock;
std::u16string g_prefix(CUploadFileEntry::kDefaultMutexPrefix);
// Atomic so that entries built on different threads get distinct numbers; the pre-increment makes
// the first entry 1.
std::atomic<uint32_t> g_entryCounter{0};

// The text after the last "/", or the whole path without one, e.g. "/a/b.txt" gives "b.txt".
std::u16string LastPart(const std::u16string& path) {
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// What a path is: missing (0), a folder, a regular file, or something else
// that exists (a FIFO, socket or device), which is never opened.
enum class Kind { kMissing, kFolder, kFile, kOther };

// Any failure of StatPath counts as missing, not only a path that does not exist.
Kind KindOf(const std::u16string& path) {
  platform::FileInfo info;
  if (!platform::StatPath(path, info)) return Kind::kMissing;
  if (info.isDirectory) return Kind::kFolder;
  return S_ISREG(info.mode) ? Kind::kFile : Kind::kOther;
}

void NotifyNotFileOrFolder(const std::u16string& path) {
  CTessaroEngineNotice::Notify(KelvaneUtility::LoadMessage(kTextNotFileOrFolder) + u"\n\n" + path);
}

}  // namespace

void CUploadFileEntry::SetMutexNamePrefix(std::u16string_view prefix) {
  std::lock_guard<std::mutex> guard(g_prefixLock);
  g_prefix = prefix;
}

std::u16string CUploadFileEntry::MutexNamePrefix() {
  std::lock_guard<std::mutex> guard(g_prefixLock);
  return g_prefix;
}

CUploadFileEntry::CUploadFileEntry(std::u16string_view path, std::u16string_view forbiddenList) {
  // E.g. the third entry gets number 3 and the mutex name of the current prefix followed by "3".
  m_nNumber = static_cast<int>(++g_entryCounter);
  m_hMutex = platform::CreateMutex(MutexNamePrefix() + platform::Format(u"%u", m_nNumber));
  // Stored before Resolve because CheckName reads it.
  m_csForbiddenList = forbiddenList;
  Resolve(std::u16string(path));
}

CUploadFileEntry::~CUploadFileEntry() {
  m_hMutex.reset();
  m_vErrorFiles.clear();
}

void CUploadFileEntry::Resolve(std::u16string path) {
  // An empty path returns with type 0, an empty name and m_bValid still 1.
  if (path.empty()) {
    CTessaroEngineNotice::Notify(KelvaneUtility::LoadMessage(kTextPathEmpty));
    return;
  }
  // A trailing "/" names the same folder; the name is the part before it.
  while (path.size() > 1 && path.back() == u'/') path.pop_back();
  engine_trace::Line(engine_trace::kDebug, kSite, __LINE__, u"File Entry Creation: %s", path);

  Kind kind = KindOf(path);
  if (kind == Kind::kMissing) {
    engine_trace::Line(engine_trace::kDebug, kSite, __LINE__,
                       u"Search shortcut: Check additional extention path names");
    // The first suffix form that exists wins, e.g. a missing "/home/u/doc" with an existing
    // "/home/u/doc.lnk" becomes the latter. Its kind may be kOther, which the next check refuses.
    for (std::u16string_view suffix : kShortcutSuffixes) {
      const std::u16string candidate = path + std::u16string(suffix);
      const Kind found = KindOf(candidate);
      if (found != Kind::kMissing) {
        path = candidate;
        kind = found;
        break;
      }
    }
    if (kind == Kind::kMissing) {
      engine_trace::Line(engine_trace::kDebug, kSite, __LINE__, u"%s",
                         u"Search shortcut: Could not find shortcut path:\n\n" + path);
      NotifyNotFileOrFolder(path);
      m_nType = kTypeUnusable;
      m_bValid = 0;
      m_bShortcutAborted = 1;
      m_bShortcutFailed = 1;
      return;
    }
  }
  if (kind == Kind::kOther) {
    // Neither a regular file nor a folder: nothing to send, and never opened.
    engine_trace::Line(engine_trace::kWarning, kSite, __LINE__, u"Neither a file nor a folder: %s",
                       path);
    NotifyNotFileOrFolder(path);
    m_nType = kTypeUnusable;
    m_bValid = 0;
    return;
  }

  if (kind == Kind::kFolder) {
    m_nType = kTypeFolder;
    engine_trace::Line(engine_trace::kDebug, kSite, __LINE__, u"Entry created. TYPE=Folder");
    // A three-character drive root such as "D:\" has no path and the name "D:". The slash
    // stripping above only removes "/", so this form reaches here intact.
    if (path.size() == 3 && path[1] == u':' && path[2] == u'\\') {
      m_csPath.clear();
      m_csName = path.substr(0, 2);
    } else {
      m_csPath = path;
      m_csName = LastPart(path);
    }
  } else {
    m_nType = kTypeFile;
    engine_trace::Line(engine_trace::kDebug, kSite, __LINE__, u"Entry created. TYPE=File");
    // A file that TakeFile rejects skips the name check.
    if (!TakeFile(path)) return;
  }
  CheckName();
}

// Reads a file's size through a descriptor opened without waiting (a FIFO
// swapped in meanwhile opens at once and is refused by its status), else
// from the path's status. False when the entry ends unusable.
bool CUploadFileEntry::TakeFile(const std::u16string& path) {
  platform::FileInfo info;
  platform::File file =
      platform::File::Open(path, platform::kAccessRead, platform::Disposition::kOpenExisting,
                           platform::kOpenNonBlocking);
  // Known when the descriptor opened and its own status was read.
  bool known = file.IsValid() && file.Stat(info);
  // The path's status is read only when the open failed. An open descriptor whose Stat failed
  // leaves the file unknown.
  if (!known && !file.IsValid()) {
    known = platform::StatPath(path, info);
  }
  if (!known) {
    engine_trace::Line(engine_trace::kError, kSite, __LINE__,
                       u"File Exception, File access failed");
    CTessaroEngineNotice::Notify(KelvaneUtility::LoadMessage(kTextFileAccessFailed) +
                                 platform::Format(u"\nPath=%s", path));
    m_nType = kTypeUnusable;
    return false;
  }
  // Catches a path that turned into a folder or a non-regular file after KindOf, e.g. a FIFO that
  // the non-blocking open let through.
  if (info.isDirectory || !S_ISREG(info.mode)) {
    NotifyNotFileOrFolder(path);
    m_nType = kTypeUnusable;
    m_bValid = 0;
    return false;
  }
  m_csPath = path;
  m_csName = LastPart(path);
  m_ullSize = info.size;
  m_ullDiskSize = info.size;
  // A single file counts no files of its own; both known flags are set here, whereas a folder gets
  // them only from SetFolderValues.
  m_nFileCount = 0;
  m_bSizeKnown = 1;
  m_bCountKnown = 1;
  return true;
}

void CUploadFileEntry::CheckName() {
  // Everything except a folder is checked as a file.
  const int isFile = m_nType != kTypeFolder ? 1 : 0;
  const int code = CkvStrUtil::CheckFileName(m_csPath, m_csForbiddenList, isFile);
  if (code == CkvStrUtil::kAccepted) return;
  // The size stays -1 for a folder or for a file that no longer opens.
  int64_t size = -1;
  if (isFile) {
    platform::File file =
        platform::File::Open(m_csPath, platform::kAccessRead, platform::Disposition::kOpenExisting,
                             platform::kOpenNonBlocking);
    if (file.IsValid()) size = file.Size();
  }
  auto refused = std::make_unique<CkvErrorFileEntry>(m_csName, m_csPath, code, size);
  refused->m_nFlag = 1;
  // CheckName runs once per entry, so the list holds at most this one record.
  m_vErrorFiles.push_back(std::move(refused));
}

// E.g. "/a/b" gives "/a", "/b" gives "/", and a drive entry with an empty path gives its name
// "D:".
std::u16string CUploadFileEntry::GetFolderPath() const {
  if (m_csName.empty()) return std::u16string();
  const size_t slash = m_csPath.rfind(u'/');
  if (slash == std::u16string::npos) return m_csName;
  if (slash == 0) return u"/";
  return m_csPath.substr(0, slash);
}

void CUploadFileEntry::SetFolderValues(int fileCount, uint64_t size) {
  m_nFileCount = fileCount;
  m_ullSize = size;
  m_bCountKnown = 1;
  m_bSizeKnown = 1;
}
