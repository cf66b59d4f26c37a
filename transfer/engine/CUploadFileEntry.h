#pragma once
// One file or folder of an upload row, resolved from a local path that the
// StartUpload reply named (and that the user registered for the delivery
// beforehand: the start handling checks that before it makes an entry).
//
// The constructor looks the path up: a folder, a regular file, or, when the
// path is missing, the first of 13 shortcut names beside it. Anything else
// (a missing path, a FIFO, socket or device, a file whose status cannot be
// read) leaves type 0 and tells the user through the engine's notice. A FIFO
// is opened without waiting for a writer, so a path never hangs the caller.
// The name check of the upload records a refusal of the entry's own path.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/kvStrUtil.h"
#include "platform/sync.h"

class CUploadFileEntry {
 public:
  static constexpr int kTypeUnusable = 0;
  static constexpr int kTypeFile = 1;
  static constexpr int kTypeFolder = 2;

  // The prefix of the entries' mutex names; the program sets it at start-up.
  static constexpr std::u16string_view kDefaultMutexPrefix = u"tessaQOX:kvUploadFileEntry:";
  static void SetMutexNamePrefix(std::u16string_view prefix);
  static std::u16string MutexNamePrefix();

  // Resolves the native path; forbiddenList is the name check's list (the
  // transfer manager passes an empty one). Never throws for a path that is
  // missing or unreadable.
  CUploadFileEntry(std::u16string_view path, std::u16string_view forbiddenList);
  // Closes the mutex and deletes the refused-file records.
  virtual ~CUploadFileEntry();
  CUploadFileEntry(const CUploadFileEntry&) = delete;
  CUploadFileEntry& operator=(const CUploadFileEntry&) = delete;

  // The folder that holds the entry: empty without a name; the path up to
  // its last "/" ("/" for an entry at the top); the name when the path has
  // no "/".
  std::u16string GetFolderPath() const;

  // The start handling copies a folder's count and size from the reply.
  void SetFolderValues(int fileCount, uint64_t size);

  std::shared_ptr<platform::Mutex> m_hMutex;
  std::atomic<int> m_bValid{1};  // cleared by the row just before it deletes the entry
  int m_nType = kTypeUnusable;
  std::u16string m_csPath;
  std::u16string m_csName;
  std::u16string m_csForbiddenList;
  int m_bSizeKnown = 0;
  int m_bCountKnown = 0;
  int m_nFileCount = 0;
  uint64_t m_ullSize = 0;
  uint64_t m_ullDiskSize = 0;
  int m_nNumber = 0;  // process-wide running number, the first entry 1
  std::vector<std::unique_ptr<CkvErrorFileEntry>> m_vErrorFiles;  // at most one: this entry
  int m_bShortcutAborted = 0;  // both 1 when neither the path nor a shortcut form exists
  int m_bShortcutFailed = 0;

 private:
  void Resolve(std::u16string path);
  bool TakeFile(const std::u16string& path);
  void CheckName();
};
