#pragma once
// The worker of one download row over the line protocol. It opens a
// download session with the transfer server (RequestReceiving), receives
// every entry of the message into a "(Temp)" folder beside the final one
// (ReceiveFileEntity, block by block), reports the outcome
// (NotifyReceivingResult) and renames the "(Temp)" folder to the final
// folder, the first free of "M", "M(1)" ... "M(999)" (never replacing
// anything). Each step keeps its progress in members, so that a pass ended
// by a temporary failure resumes at the same step, entry, item and byte.
//
// Names from servers never leave the save folder: the message id must be
// one safe name, the data paths of the exchange server pass the safe-join
// gate before the transfer server hears of them, and the executor refuses
// hostile item names, which are listed for the user after text 1415.
// Local failures (disk full, a read-only or vanished target) end the row
// with a text; the "(Temp)" folder then never becomes the final one.
//
// When the server grants acceleration, each entry is received through the
// acceleration library instead: a find over the entry, and per item a read
// of its data through one handle that serves the whole download. The names
// of found items are relative paths below the entry; they pass the same
// gate, and folders and files are made below the "(Temp)" folder without
// following links.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "transfer/engine/CTessaroTransfer.h"
#include "transfer/executors/KelvaneFileSystemEntry.h"

class CTessaroDownloadStateModifier;
class KelvaneReceiveFileEntityExecutor;

// What the downloader adds to the transfer's values.
struct CTessaroDownloaderValues {
  int divSize = 0;            // the largest block one request asks for
  std::u16string saveFolder;  // the row's chosen folder (native, absolute)
  std::u16string messageId;   // the delivery message; one safe name
  std::map<std::u16string, std::u16string> strings;
  std::map<std::u16string, int32_t> integers;
  // One per data path of the row, in the row's order; none for a message.
  std::vector<std::unique_ptr<KelvaneFileSystemEntry>> entries;
  int decryptionMethod = -1;
  std::u16string decryptionKey;
};

class CTessaroDownloader : public CTessaroTransfer {
 public:
  // The attempts of each folder-name search.
  static constexpr int kFolderCandidates = 100;
  static constexpr int kRenameCandidates = 1000;

  CTessaroDownloader(CTessaroTransferSetup setup, CTessaroDownloaderValues values);
  ~CTessaroDownloader() override;

  TransferResultCode Init() override;
  TransferResultCode ResumingSupportLoop() override;
  void DoFinal() override;
  void UpdateStatusOnShutdown() override;

  // The steps, each a TransferResultCode.
  TransferResultCode CanMakeFolderToSave(int index);
  TransferResultCode EnsureTemporalFolderToSave(int index);
  TransferResultCode RenameFolderToSave(int index);
  TransferResultCode RequestReceiving();
  TransferResultCode RecvFileEntries();
  TransferResultCode RecvFileEntry(KelvaneFileSystemEntry* entry);
  TransferResultCode RecvFileEntities(int entryNumber, const char16_t* entryPath, int divSize);
  TransferResultCode NonAccRecvFileEntities(int entryNumber, const char16_t* entryPath,
                                            int divSize);
  TransferResultCode NotifyReceivingResult();
  // Reception through the acceleration library: its process defaults, the
  // URL of an entry's find, and the find with its items.
  TransferResultCode AccSetup();
  TransferResultCode AccMakeURLInFind(const char16_t* entryPath, std::u16string* url);
  TransferResultCode AccRecvFileEntities(int entryNumber, const char16_t* entryPath, int divSize);

  // The final folder without an "(n)": base + "/" + message id.
  const std::u16string& FolderBaseToSave() const { return m_folderBaseToSave; }
  // The "(Temp)" folder, or the final folder after the rename.
  const std::u16string& TemporalFolderToSave() const { return m_temporalFolderToSave; }

 private:
  // The text that introduces the items that could not be saved.
  static constexpr uint32_t kTextSkippedFiles = 1415;
  // A candidate name of the final folder: the base, "(n)" from n = 1 on.
  std::u16string Candidate(int index) const;
  std::u16string TemporalCandidate(int index) const;
  void PutInitFailure(uint32_t textId, std::u16string_view detail);
  // The item that the last ReceiveFileEntity request skipped, as the user
  // sees it in the list.
  std::u16string SkippedItemPath(const KelvaneReceiveFileEntityExecutor& executor,
                                 const char16_t* entryPath) const;
  // Reopens the half-written file, never creating it or following a link.
  TransferResultCode ReopenFileToWrite();
  void CloseFileToWrite();
  // After the last block of a file, or a skipped item: the next item of the
  // entry, or the end of the entry (true).
  bool EndOfItem(bool endOfFolder);
  // One item of an accelerated find: a folder made, a file written, or the
  // item skipped and listed.
  TransferResultCode AccRecvItem(const PLOVFindData& found, const char16_t* entryPath,
                                 uint64_t* bytes, int* files);
  // The find of one entry on the acceleration handle and the reception of
  // every item it finds.
  TransferResultCode AccFindEntry(const std::u16string& url, const char16_t* entryPath,
                                  uint32_t start);
  // A find of the next entry that the server refused on the previous
  // entry's handle: the handle goes at once and the row fails naming the
  // entry. RESULT_SETUP_FAILED.
  TransferResultCode AccNextFindRefused(const char16_t* entryPath);
  // The local place of a found item below the "(Temp)" folder; false when
  // the item is skipped (listed already).
  bool AccItemParts(const std::u16string& name, const char16_t* entryPath,
                    std::vector<std::u16string>* parts);
  // A found item as the user sees it in the list of skipped items.
  std::u16string AccShownPath(const std::u16string& name, const char16_t* entryPath) const;
  // Lists the names the library passed over in the entry's find (not safe
  // to save), as the line protocol lists the names it refuses; each once.
  void AccListPassedOver(const char16_t* entryPath);
  // Whether a found file is the one the find was asked to resume.
  bool IsResumedFile(const std::u16string& name) const;
  TransferResultCode AccWriteItem(HANDLE child, const std::u16string& name, uint64_t size,
                                  uint64_t* bytes);
  // A write of received data that failed with `error`: logged with the
  // number, and the failure text names a full disk. RESULT_LOCAL_FILE_ERROR.
  TransferResultCode AccWriteFailure(uint32_t error);

  int m_divSize;
  std::u16string m_saveFolder;
  std::u16string m_messageId;
  std::u16string m_folderBaseToSave;
  std::u16string m_temporalFolderToSave;
  std::map<std::u16string, std::u16string> m_strings;
  std::map<std::u16string, int32_t> m_integers;
  std::vector<std::unique_ptr<KelvaneFileSystemEntry>> m_entries;
  // The data paths in the safe relative form the executor joins below the
  // "(Temp)" folder; empty where the gate refused the path.
  std::vector<std::u16string> m_entryPaths;
  int m_decryptionMethod;
  std::u16string m_decryptionKey;
  CTessaroDownloadStateModifier* m_pDownloadModifier = nullptr;

  // Progress.
  int m_numberOfEntries = -1;
  int m_currentEntry = 1;
  int m_currentSubEntry = 1;
  bool m_moreInEntry = false;
  int m_fileHandle = -1;
  std::u16string m_filePath;
  uint64_t m_offset = 0;
  bool m_fileOpen = false;
  // The server-side path of the file an accelerated find was writing.
  std::optional<std::u16string> m_resumeRelativePath;
  // The names passed over by the library that are listed already.
  std::set<std::u16string> m_passedOverListed;
  bool m_requestDone = false;
  bool m_entriesDone = false;
};
