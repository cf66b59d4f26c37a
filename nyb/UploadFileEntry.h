#pragma once
// One file or folder the user added to the upload list: what the path is (a
// file, a folder, or a shortcut file whose extension was hidden), its name
// checked against the server's forbidden list, and for a folder the count of
// its files, sub-folders and bytes, made on the list's counting thread. Items
// that may not be uploaded are collected as rejections for the
// forbidden-files dialog.
//
// An entry is shared: the list and the counting thread each hold a
// reference, so an entry that is deleted while it is counted lives on until
// its count has stopped. m_hMutex is held by whoever counts the entry, until
// the count ends (a failed count lets it go before its box); the list sets
// m_bValid to 0 and takes it before it lets an entry go. The
// counters and flags are atomics: the UI thread reads them while a count
// runs. The rejections are written by the count and read by the UI thread
// only once both counted flags are set.
//
// Paths are native POSIX paths; "/" itself plays the drive root (empty path,
// name "/"). Links to folders, FIFOs, sockets and devices inside a folder
// are never walked or opened: they are rejections with reason 6. A link the
// user picked is followed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/kvStrUtil.h"
#include "platform/file.h"

namespace nyb {

// The user refused to go on with a file that another program holds.
class CFileInUseRefused : public std::runtime_error {
 public:
  CFileInUseRefused() : std::runtime_error("the user refused a file in use") {}
};

// The platform calls of the entry, replaceable by tests: whether a file can
// be opened for reading (a refusal counts as a file another program holds,
// unless the probe sets another last error), and a folder's listing. Root
// reads what mode 000 keeps from others, and no Linux file system holds a
// name over 255 bytes.
struct EntryProbe {
  std::function<bool(const std::u16string& path)> openForReading;
  std::function<bool(const std::u16string& path, std::vector<platform::FolderEntry>& entries)>
      listFolder;
};
// Installs a probe (an empty member keeps the platform's call); an empty
// probe removes it.
void SetEntryProbeForTesting(EntryProbe probe);

// The reason of a rejection that is neither a name nor a length refusal: a
// link to a folder, a FIFO, a socket or a device inside a folder.
inline constexpr int kRejectUnknown = 6;

// The lock that marks who works on an entry (its count, or a deletion),
// with a bounded wait. A flag under a mutex and a condition variable, which
// every checker of threads understands.
class CEntryLock {
 public:
  bool try_lock_for(std::chrono::milliseconds wait);
  void lock();
  void unlock();

 private:
  std::mutex m_mutex;
  std::condition_variable m_released;
  bool m_bHeld = false;
};

class CUploadFileEntry {
 public:
  static constexpr int kTypeNone = 0;
  static constexpr int kTypeFile = 1;
  static constexpr int kTypeFolder = 2;

  // Decides what `path` is; a shortcut search may rewrite it. m_nType 0
  // afterwards means the entry is unusable. A file this user may not read
  // is told as access denied and leaves the entry unusable; one that cannot
  // be opened for another reason is taken as held by another program: the
  // user is asked, and CFileInUseRefused is thrown when they refuse.
  CUploadFileEntry(std::u16string& path, std::u16string_view forbiddenList);
  virtual ~CUploadFileEntry();
  CUploadFileEntry(const CUploadFileEntry&) = delete;
  CUploadFileEntry& operator=(const CUploadFileEntry&) = delete;

  // Takes m_hMutex for a count, waiting at most `wait`: the count holds it
  // until it ends. A count that ends in failure lets it go before it tells
  // the user, so that a removal of the entry meanwhile or right after never
  // waits for it. Counting thread only.
  bool LockForCount(std::chrono::milliseconds wait);
  // Counts the folder's files, sub-folders and bytes (lpszName null), or one
  // sub-folder (its full path); a file entry takes its size. 1 when counted,
  // 0 when failed or stopped. bCountSize is not read.
  int CountCountents(int bCountSize, const std::u16string* lpszName);
  // Releases m_hMutex after a count (LockForCount took it), unless the count
  // already let it go.
  void Unlock();
  // The "Full Path" column: the folder that holds the entry.
  std::u16string GetFolderPath() const;

  CEntryLock m_hMutex;
  std::atomic<int> m_bValid{1};
  std::atomic<int> m_nType{kTypeNone};
  std::u16string m_csPath;
  std::u16string m_csName;
  // The name the list compares for the same-name test, case-folded once
  // when the list takes the entry (CUploadFileList::AddFileEntry).
  std::u16string m_csFoldedName;
  std::u16string m_csForbiddenList;
  std::atomic<int> m_bFilesCounted{0};
  std::atomic<int> m_bSizeCounted{0};
  std::atomic<int> m_nFileCount{0};
  std::atomic<int> m_nFolderCount{0};
  std::atomic<uint64_t> m_nTotalSize{0};
  std::atomic<int> m_bCounting{0};
  std::atomic<int> m_nRunFileCount{0};
  std::atomic<int> m_nRunFolderCount{0};
  std::atomic<uint64_t> m_nRunSize{0};
  unsigned int m_nNumber = 0;
  std::atomic<int> m_bRemove{0};
  std::atomic<int> m_bRejectionsShown{0};
  std::vector<std::unique_ptr<CkvErrorFileEntry>> m_vecErrorFiles;
  std::atomic<int> m_bAborted{0};
  std::atomic<int> m_bFailed{0};

 private:
  void CreateFile(const std::u16string& path);
  void CreateFolder(const std::u16string& path);
  // The shortcut search of a path that does not exist; true when found.
  bool FindShortcut(std::u16string& path);
  void Reject(std::u16string_view name, std::u16string_view path, int reason, int64_t size,
              int flag);
  // A count's box, shown from the counting thread. Every one ends the
  // count: the count's hold on m_hMutex goes first.
  void CountBox(const std::u16string& text);
  // Lets m_hMutex go when the count holds it.
  void ReleaseCountLock();
  // A folder that cannot be listed, or a file inside that this user may not
  // read: told with the path and the error code, and the count ends failed
  // with both counts final.
  void ReadFailed(const std::u16string& path, int code);

  // The count holds m_hMutex (from LockForCount until the count lets it go
  // or Unlock). Counting thread only.
  bool m_bCountHoldsLock = false;
};

using UploadEntryPtr = std::shared_ptr<CUploadFileEntry>;

// The size of a file for upload, or -1 when it cannot be read and the user
// did not accept it (the question about a file in use is asked once per
// creation or count run, or every time with bAlwaysAsk). A file this user
// may not read gives -1 without the question. A count fails on such a file
// as on a folder it cannot list.
int64_t GetUploadFileSize(const std::u16string& path, int bAlwaysAsk);

// The process-wide answer to the question about a file in use.
extern std::atomic<int> g_bFileInUseAsked;
extern std::atomic<int> g_bFileInUseAccepted;
// The entry numbering counter: the first entry is 1.
extern std::atomic<unsigned int> g_nUploadEntryCount;

}  // namespace nyb
