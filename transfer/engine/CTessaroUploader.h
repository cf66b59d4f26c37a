#pragma once
// The worker of one upload row over the line protocol. It opens an upload
// session with the transfer server (RequestSending), sends every file and
// folder of the row block by block (SendFileEntity; an empty folder as one
// create-folder request) and commits the session (Send). Each step keeps its
// progress in members, so that a pass ended by a temporary failure resumes
// at the same entry, file and block, without sending a finished file again.
//
// Only paths the user registered are ever opened: the row's entries passed
// the registration check, and the paths refused there are listed for the
// user after text 1414 (a row left with none fails with text 1402 and the
// list, and sends nothing).
//
// Walking a folder: listings sorted by name; a link to a folder is listed,
// never followed; a link to a regular file is read as that file; FIFOs,
// sockets and devices are listed, never opened; a file that cannot be
// opened is listed; names the name check refuses (uploadNGFileList, a path
// longer than the start reply's maxPathLength allows) are passed over
// silently; a path of 260 units or more is listed. Files are opened without
// waiting (O_NONBLOCK) and read only when they are regular files.
//
// When the server grants acceleration, files go through the acceleration
// library on one handle: a file entry alone, a folder's files in gathers of
// at most 1000 (files above the gather threshold alone), and its empty
// folders as create-folder messages.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "transfer/engine/CTessaroAccelerationCreateFolderEntry.h"
#include "transfer/engine/CTessaroGatherEntry.h"
#include "transfer/engine/CTessaroResumePoint.h"
#include "transfer/engine/CTessaroTransfer.h"
#include "transfer/executors/KelvaneFileSystemEntry.h"

// What the uploader adds to the transfer's values.
struct CTessaroUploaderValues {
  int divSize = 0;            // the largest block one request carries
  std::u16string ngFileList;  // names and extensions never sent
  int maxPathLength = 0;      // the name check's base; below 1: 230
  std::u16string userId, orgCode;
  std::u16string to, subject, body;
  std::map<std::u16string, std::u16string> strings;
  std::map<std::u16string, int32_t> integers;
  // One per file or folder of the row, in the row's order, with the local
  // path it is read from (the entry's own path is its wire form).
  std::vector<std::unique_ptr<KelvaneFileSystemEntry>> entries;
  std::vector<std::u16string> localPaths;
  int encryptionDataMethod = -1;  // below 0: none
  std::u16string encryptionDataKey;
  // The row's paths that were not registered for the delivery.
  std::vector<std::u16string> refusedPaths;
  // Why the registered uploads could not be used, if that was so.
  std::u16string registeredStoreProblem;
};

class CTessaroUploader : public CTessaroTransfer {
 public:
  CTessaroUploader(CTessaroTransferSetup setup, CTessaroUploaderValues values);
  ~CTessaroUploader() override;

  TransferResultCode Init() override;
  TransferResultCode ResumingSupportLoop() override;
  void DoFinal() override;
  void UpdateStatusOnShutdown() override;
  // A pass got the row further only when the server's resume point at its
  // start lay past every earlier one: a server that forgets what arrived
  // asks for the same bytes again and again.
  bool PassKeptProgress(bool moved) override;

  // The steps, each a TransferResultCode.
  TransferResultCode RequestSending();
  TransferResultCode SendFileEntries();
  TransferResultCode SendFileEntry(KelvaneFileSystemEntry* entry);
  TransferResultCode SendFileEntities(const std::u16string& filePath, const char16_t* relativePath);
  TransferResultCode ParseToSendFileEntities(const std::u16string& folderPath,
                                             const std::u16string& relativeBase, int* count);
  TransferResultCode MakeEmptyFolder(const std::u16string& relativePath);
  TransferResultCode Send();
  void UpdateCurrentFileRelativePath(const char16_t* text);
  // Sending through the acceleration library: its process defaults (a
  // download's resume point cleared), the URLs of a file, a gather child and
  // the create-folder lines, and the create-folder message.
  TransferResultCode AccSetup();
  TransferResultCode AccMakeURLInSeqIO(const char16_t* relativePath, uint64_t size,
                                       std::u16string* url);
  TransferResultCode AccMakeURLInGatherEntry(CTessaroGatherEntry& entry, std::u16string* url);
  TransferResultCode AccMakeURLInCreateFolders(std::u16string* url);
  static TransferResultCode AccMakeRequestToCreateFolder(int entryNumber,
                                                         const std::u16string& relativePath,
                                                         std::u16string* text);
  TransferResultCode AccGatherFileEntries();
  TransferResultCode AccSendMessageToMakeEmptyFolders();
  TransferResultCode AccMakeEmptyFolders();

  // At most this many files go in one gather.
  static constexpr size_t kMaxGatherEntries = 1000;
  TransferResultCode AccSendFileEntities(const std::u16string& filePath,
                                         const char16_t* relativePath);
  TransferResultCode AccParseToSendFileEntities(const std::u16string& folderPath,
                                                const std::u16string& relativeBase, int* count);

 private:
  bool Runnable(std::u16string_view method);
  // The name check of one walked item, with this transfer's base.
  bool PassesNameCheck(const std::u16string& path) const;
  // The folder walk of both ways of sending.
  TransferResultCode WalkToSend(const std::u16string& folderPath,
                                const std::u16string& relativeBase, int* count, bool accelerated);
  // A walked file of an accelerated upload: into the gather list, or sent
  // alone when it is larger than the threshold.
  TransferResultCode AccWalkFile(const std::u16string& path, const std::u16string& relative,
                                 uint64_t size, bool resumeHere);
  // What follows a gather, a single file or the empty folders: a failed
  // step's handle is shut down, the row learns of the failure; r unchanged.
  TransferResultCode AccAfterSteps(TransferResultCode r, bool resetThroughput);
  // Goes on with the open handle for url, else opens a new one; `item`
  // names what the open is for (local paths, one a line).
  TransferResultCode AccOpenHandle(const std::u16string& url, const std::u16string& item);
  // The library refused to go on to the next item on the open handle: 0
  // when the handle still closed cleanly, so that a new one may go on;
  // else the code that ends the pass with the close's reason. A refusal
  // by the server of the next open itself fails the row naming `item`.
  TransferResultCode AccNextRefused(const std::u16string& item);
  // The local paths of the gather entries, one a line.
  std::u16string AccGatherFileList() const;
  // The gather entries that no accepted child of the gather named are
  // listed as not sent, once for the row.
  void AccListRefusedChildren(const std::vector<bool>& sent);
  // The server has answered everything announced on the previous handle.
  void AccAnnouncedAcknowledged() { m_announcedFolders.clear(); }
  // At a resumption: the empty folders not acknowledged of the entries
  // before the one the pass resumes in go with its first handle (the walk
  // of that entry and of the later ones announces their own again).
  void AccCarryUnacknowledgedFolders();
  // The empty folders just written to the open handle wait for its
  // acknowledgement.
  void AccAnnounced();
  // Fails the row with text 1402 and, after text 1414, the files it could
  // not send (one a line).
  void PutNotSentFailure(const std::u16string& list);
  // The server refused every file of the gather: the row fails naming them.
  TransferResultCode AccGatherRefusedWhole();
  // The row's count of bytes sent of a file (relative path null or empty
  // for a file entry); shown names it in the log.
  void CountSent(const char16_t* relativePath, uint32_t bytes, const std::u16string& shown);
  // A file's sending starts at `offset` (what the server holds of it): the
  // row counts that much of it, whatever an earlier send of it counted.
  void CountFrom(const char16_t* relativePath, uint64_t offset);
  // A resumption at point, which holds `held` bytes of its file: the count
  // keeps the files before it and that file's bytes held. Returns what came
  // off the count (negative when the server holds more than was counted).
  int64_t CountWhatTheServerHolds(const CTessaroResumePoint& point,
                                  const std::u16string& relativePath, uint64_t held);
  // Sends count bytes to the handle (child null) or a gather child; a call
  // that takes nothing is made again at once while the transfer may run.
  TransferResultCode AccWrite(HANDLE child, const uint8_t* data, uint32_t count, bool progress,
                              uint64_t* bytes);
  // Open failures that skip the file (it is listed) instead of failing.
  static bool SkipsTheFile(uint32_t error);
  // Moves the open local file to the byte where sending starts.
  TransferResultCode AccStartAt(uint64_t position, uint64_t size, const std::u16string& shown);
  // Opens a local file to read; a skip-class failure is 0x2006, any other
  // fails the row naming the file. A size that cannot be read is 0x2001, or
  // 0x4004 for a gather child.
  TransferResultCode AccOpenLocal(const std::u16string& path, uint64_t* size,
                                  bool gatherChild = false);
  // After the last block of a file: a file whose size or time of change
  // differ from those at its open went up as it was then, cut or mixed;
  // the row warns once that the sizes differ from the planned ones.
  void WarnIfChangedWhileSent(const platform::File& file, const platform::FileInfo& opened,
                              const std::u16string& shown);

  int m_divSize;
  std::u16string m_ngFileList;
  int m_maxPathLength;
  std::u16string m_userId, m_orgCode;
  std::u16string m_to, m_subject, m_body;
  std::map<std::u16string, std::u16string> m_strings;
  std::map<std::u16string, int32_t> m_integers;
  std::vector<std::unique_ptr<KelvaneFileSystemEntry>> m_entries;
  std::vector<std::u16string> m_localPaths;
  int m_encryptionDataMethod;
  std::u16string m_encryptionDataKey;
  std::vector<std::u16string> m_refusedPaths;
  std::u16string m_registeredStoreProblem;
  int64_t m_gsThreshold;  // bytes; negative: no threshold
  std::vector<std::unique_ptr<CTessaroGatherEntry>> m_gatherEntries;
  std::vector<std::unique_ptr<CTessaroAccelerationCreateFolderEntry>> m_createFolderEntries;
  // Empty folders announced on the open handle (as messages or lines) and
  // not yet acknowledged: the next item's open, or the handle's clean
  // close, waits for the server's answer to them.
  std::vector<std::unique_ptr<CTessaroAccelerationCreateFolderEntry>> m_announcedFolders;
  platform::File m_accFile;            // the local file an accelerated step reads
  platform::FileInfo m_accFileOpened;  // that file as it was when opened

  // Progress.
  uint64_t m_fileTransferTimeout = 0;
  int m_entryNumber = 1;
  uint64_t m_offset = 0;
  std::optional<std::u16string> m_currentFileRelativePath;
  bool m_skippingFilesToResume = false;
  bool m_requestDone = false;
  bool m_entriesDone = false;
  // What the row counted of each file sent, by entry and relative path
  // (its names joined by "/", no leading one; empty for a file entry), and
  // their sum. At a
  // resumption the count becomes what the server holds: the files before
  // its resume point in the order the upload sends, and what it holds of
  // the file it names.
  std::map<std::pair<int, std::u16string>, uint64_t> m_counted;
  uint64_t m_countedTotal = 0;
  // The gather files the server refused, each listed once for the row; one
  // it later holds whole (its gather confirmed) leaves the list.
  std::set<std::u16string> m_refusedListed;
  // The furthest point the server said it holds, and whether the resume
  // point of this pass went past the one before.
  CTessaroResumePoint m_bestResumePoint;
  bool m_resumeKeptMore = false;
};
