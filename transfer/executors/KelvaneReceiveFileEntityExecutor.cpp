/*
 * Downloads one entry of a transfer: either a folder to create, or one block of one file's bytes,
 * which is written at the requested offset and checked against a CRC trailer. Init clears every
 * request and result field, then copies the request values from the argument. _Exec sends the
 * request and checks the reply head, including an optional new transfer key, and then passes
 * control to ReadEntry. ReadEntry parses the entry number and branches to ReadFolderEntry, or to
 * ReadFileHeader, OpenLocalFile (first block of a new entry only) and ReceiveBlock. OpenLocalFile
 * writes the path, the handle and newEntry=0 back into the argument, so a later Init with the same
 * argument continues that file instead of creating it again.
 */
#include "transfer/executors/KelvaneReceiveFileEntityExecutor.h"

#include <algorithm>
#include <vector>

#include "platform/error.h"
#include "transfer/executors/CTessaroExecutorArgument.h"
#include "transfer/executors/ExecutorSupport.h"
#include "transfer/executors/KelvaneReceivedPath.h"

using exsup::Fmt;
using exsup::Trace;

namespace {

// The user text of a full disk.
constexpr int kMessageDiskFull = 1103;
// Size of one read; a block of 150000 bytes is read as 65536, 65536 and 18928 bytes.
constexpr uint32_t kPiece = 65536;

// An unset optional gives a null pointer, so callers can tell a line missing from the response
// from an empty value; the pointer stays valid only while the member is unchanged.
const char16_t* TextOrNull(const std::optional<std::u16string>& t) {
  return t ? t->c_str() : nullptr;
}

// A "%llu" number in 1..limit; logs with the given texts otherwise.
TransferResultCode ScanPositive(std::u16string_view value, uint64_t limit, bool zeroAllowed,
                                std::u16string_view notNumber, std::u16string_view outOfRange,
                                uint64_t* out) {
  // With zeroAllowed the accepted range widens to 0..limit; "0" with zeroAllowed false fails with
  // the outOfRange text. The result is written to out only on success.
  uint64_t v = 0;
  if (!exsup::ScanUInt64(value, &v)) {
    Trace(8, notNumber);
    return RESULT_PROTOCOL_ERROR;
  }
  if ((!zeroAllowed && v == 0) || v > limit) {
    Trace(8, outOfRange);
    return RESULT_PROTOCOL_ERROR;
  }
  *out = v;
  return RESULT_OK;
}

// Strips spaces and the characters tab through carriage return from both ends, so "  1234\r"
// becomes "1234" before it is scanned.
std::u16string Trimmed(std::u16string_view t) {
  auto blank = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return std::u16string(t);
}
}  // namespace

KelvaneReceiveFileEntityExecutor::KelvaneReceiveFileEntityExecutor() { messageTextId_ = 1405; }

KelvaneReceiveFileEntityExecutor::~KelvaneReceiveFileEntityExecutor() = default;

const char16_t* KelvaneReceiveFileEntityExecutor::GetFilePathToWrite() const {
  return TextOrNull(filePath_);
}
const char16_t* KelvaneReceiveFileEntityExecutor::GetFileRelativePathInResponse() const {
  return TextOrNull(relativePath_);
}
const char16_t* KelvaneReceiveFileEntityExecutor::GetFolderName() const {
  return TextOrNull(folderName_);
}
const char16_t* KelvaneReceiveFileEntityExecutor::GetFileName() const {
  return TextOrNull(fileName_);
}

// A value that fails to decode yields empty text rather than an error, so callers store an empty
// name and never see the failure.
std::u16string KelvaneReceiveFileEntityExecutor::Decoded(const KelvaneStringParameter& pair) {
  std::u16string text;
  if (!exsup::DecodeString(pair.GetValue(), &text)) text.clear();
  return text;
}

// Every request and result field is reset before the argument is read, so nothing from an earlier
// run survives; if _Init fails, argument_ stays null.
uint16_t KelvaneReceiveFileEntityExecutor::Init(CTessaroExecutorArgument* argument) {
  Trace(1, u"KelvaneReceiveFileEntityExecutor::Init() - IN");
  ResetDataResults();
  argument_ = nullptr;
  sessionId_ = transferKey_ = nullptr;
  saveFolder_.reset();
  relativeFolder_.reset();
  filePath_.reset();
  fileHandle_ = -1;
  requestedEntry_ = requestedInFolder_ = -1;
  requestedOffset_ = 0;
  maximumTransferSize_ = 0;
  newEntry_ = false;
  entryNumber_ = numberInFolder_ = -1;
  folderEntry_ = endOfFolder_ = endOfFile_ = false;
  folderName_.reset();
  relativePath_.reset();
  fileName_.reset();
  receivedOffset_ = 0;
  blockSize_ = 0;

  // The cast assumes the caller passes a receive-file-entity argument; nothing checks the type.
  auto* arg = static_cast<CTessaroReceiveFileEntityArgument*>(argument);
  TransferResultCode rc = _Init(arg->common, arg->stateModifier);
  if (rc != RESULT_OK) return rc;
  argument_ = arg;
  sessionId_ = arg->common.sessionId;
  transferKey_ = arg->common.transferKey;
  requestedEntry_ = arg->entryNumber;
  requestedInFolder_ = arg->entryNumberInFolder;
  requestedOffset_ = arg->fileOffset;
  maximumTransferSize_ = arg->maximumTransferSize;
  Trace(2, Fmt(u"maximumTransferSize=%d", maximumTransferSize_));
  newEntry_ = arg->newEntry != 0;
  // A new entry carries the save and relative folders that OpenLocalFile uses to build the path; a
  // continuing entry instead reuses the path and open handle that an earlier OpenLocalFile stored
  // in the argument.
  if (newEntry_) {
    if (arg->saveFolder) saveFolder_ = std::u16string(arg->saveFolder);
    if (arg->relativeFolder) relativeFolder_ = std::u16string(arg->relativeFolder);
  } else {
    // Values, not borrowed pointers: a retry after this step must not see
    // a freed path.
    filePath_ = arg->filePath;
    fileHandle_ = arg->fileHandle;
  }
  Trace(1, u"KelvaneReceiveFileEntityExecutor::Init() - OUT");
  return RESULT_OK;
}

TransferResultCode KelvaneReceiveFileEntityExecutor::_Exec() {
  Trace(1, u"KelvaneReceiveFileEntityExecutor::_Exec() - IN");
  LogConnecting();
  std::u16string body;
  using kelvane_util::AddRequestParameter;
  AddRequestParameter(body, u"Version", u"1.0.0");
  AddRequestParameter(body, u"Method", u"ReceiveFileEntity");
  AddRequestParameter(body, u"FileTransfer-SessionID", sessionId_);
  AddRequestParameter(body, u"FileTransfer-Key", transferKey_);
  // Sent as "entry.inFolder": entry 3 and in-folder 2 give "3.2".
  AddRequestParameter(body, u"FileEntry-Number",
                      Fmt(u"%d.%d", requestedEntry_, requestedInFolder_));
  AddRequestParameter(body, u"File-Offset", Fmt(u"%lld", requestedOffset_));
  AddRequestParameter(body, u"Maximum-Transfer-Size", Fmt(u"%d", maximumTransferSize_));
  std::string utf8;
  TransferResultCode rc = ToUtf8Body(body, &utf8, 8);
  // The request is sent only if the body converted to UTF-8.
  if (rc == RESULT_OK) rc = SendWithProxyLoop(utf8, true);
  if (rc != RESULT_OK) return rc;

  KelvaneLineReader reader = MakeReader();
  rc = CheckVersion(reader, 8);
  if (rc == RESULT_OK) rc = CheckMethod(reader, 8, false);
  std::u16string code;
  if (rc == RESULT_OK) rc = ReadIFResultCode(reader, &code);
  bool keyError = false;
  // keyError, set here, means the reply must carry a new transfer key; it is acted on only after
  // the next line is read.
  if (rc == RESULT_OK) rc = ReadDataReplyHead(reader, code, 8, &keyError);
  if (rc != RESULT_OK) return rc;

  KelvaneStringParameter pair;
  rc = ParseLine(reader, pair, false);
  if (rc != RESULT_OK) return rc;
  // The next line is either New-Transfer-Key followed by FileEntry-Number, or FileEntry-Number
  // alone. When keyError is set, the new key is still taken before RESULT_TRANSFER_KEY_ERROR is
  // returned.
  if (exsup::EqualsNoCase(pair.GetName(), u"New-Transfer-Key")) {
    rc = TakeNewTransferKey(pair.GetValue(), 8);
    if (rc != RESULT_OK) return rc;
    if (keyError) return RESULT_TRANSFER_KEY_ERROR;
    rc = ParseLine(reader, u"FileEntry-Number", pair);
    if (rc != RESULT_OK) return rc;
  } else if (exsup::EqualsNoCase(pair.GetName(), u"FileEntry-Number")) {
    // A required new key without its line is a protocol error.
    if (keyError) {
      Trace(8, u"New file transfer key parameter is not received.");
      return RESULT_PROTOCOL_ERROR;
    }
  } else {
    Trace(8,
          Fmt(u"The header is neither '%s' nor '%s'.", u"FileEntry-Number", u"New-Transfer-Key"));
    return RESULT_PROTOCOL_ERROR;
  }
  rc = ReadEntry(reader, pair.GetValue());
  Trace(1, Fmt(u"KelvaneReceiveFileEntityExecutor::_Exec() - OUT (%d)", rc));
  return rc;
}

// Splits at dots and drops empty parts: "3.2" gives entry 3 in folder 2; "3" sets only the entry
// number and leaves numberInFolder_ at -1; "..5" gives entry 5; parts after the second are
// ignored.
TransferResultCode KelvaneReceiveFileEntityExecutor::ParseEntryNumber(std::u16string_view value) {
  std::vector<std::u16string_view> parts;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t dot = value.find(u'.', pos);
    std::u16string_view part =
        value.substr(pos, dot == std::u16string_view::npos ? std::u16string_view::npos : dot - pos);
    if (!part.empty()) parts.push_back(part);
    if (dot == std::u16string_view::npos) break;
    pos = dot + 1;
  }
  if (parts.empty()) {
    Trace(8, u"An entry number is not found.");
    return RESULT_PROTOCOL_ERROR;
  }
  uint64_t v = 0;
  // Each number must be in 1..INT32_MAX, so it fits in int32_t.
  TransferResultCode rc = ScanPositive(parts[0], INT32_MAX, false,
                                       u"Entry number parameter is failed to load as a number.",
                                       u"Entry number parameter is out of range.", &v);
  if (rc != RESULT_OK) return rc;
  entryNumber_ = int32_t(v);
  if (parts.size() > 1) {
    rc = ScanPositive(parts[1], INT32_MAX, false,
                      u"Entry number in folder parameter is failed to load as a number.",
                      u"Entry number in folder parameter is out of range.", &v);
    if (rc != RESULT_OK) return rc;
    numberInFolder_ = int32_t(v);
  }
  // The in-folder number is compared with the request only when the response gives one; the entry
  // number itself is not compared.
  if (numberInFolder_ > 0 && numberInFolder_ != requestedInFolder_) {
    Trace(8, u"File entry number in the response is not the same to one in the request.");
    return RESULT_PROTOCOL_ERROR;
  }
  Trace(2, Fmt(u"ENTRY_BUMER:%d.%d", entryNumber_, numberInFolder_));
  return RESULT_OK;
}

TransferResultCode KelvaneReceiveFileEntityExecutor::ReadEntry(KelvaneLineReader& reader,
                                                               std::u16string_view entryValue) {
  TransferResultCode rc = ParseEntryNumber(entryValue);
  if (rc != RESULT_OK) return rc;
  KelvaneStringParameter pair;
  rc = ParseLine(reader, u"Create-Folder", pair);
  if (rc != RESULT_OK) return rc;
  int32_t create = 0;
  // Only the value 1 selects a folder entry; any other integer, such as 0 or 2, is read as a file
  // entry, and a non-number is a protocol error.
  if (!exsup::ScanInt(pair.GetValue(), &create)) {
    Trace(8, u"Create folder parameter is out of range.");
    return RESULT_PROTOCOL_ERROR;
  }
  if (create == 1) return ReadFolderEntry(reader);
  rc = ReadFileHeader(reader);
  if (rc != RESULT_OK) return rc;
  // The local file is created only for a new entry at offset 0 or less; in every other case the
  // handle copied in Init is written to.
  if (newEntry_ && requestedOffset_ <= 0) {
    rc = OpenLocalFile();
    if (rc != RESULT_OK) return rc;
  }
  return ReceiveBlock(reader);
}

// The End-Of-Folder line is read only for an entry inside a folder (numberInFolder_ > 0). A value
// of 1 sets endOfFolder_; any other value, or an unreadable one, leaves it false without an error.
TransferResultCode KelvaneReceiveFileEntityExecutor::ReadEndOfFolder(KelvaneLineReader& reader) {
  if (numberInFolder_ <= 0) return RESULT_OK;
  KelvaneStringParameter pair;
  TransferResultCode rc = ParseLine(reader, pair, false);
  if (rc != RESULT_OK) return rc;
  if (!exsup::EqualsNoCase(pair.GetName(), u"End-Of-Folder")) {
    Trace(8, Fmt(u"The header is not '%s'.", u"End-Of-Folder"));
    return RESULT_PROTOCOL_ERROR;
  }
  int32_t v = 0;
  endOfFolder_ = exsup::ScanInt(pair.GetValue(), &v) && v == 1;
  return RESULT_OK;
}

TransferResultCode KelvaneReceiveFileEntityExecutor::ReadFolderEntry(KelvaneLineReader& reader) {
  folderEntry_ = true;
  KelvaneStringParameter pair;
  TransferResultCode rc = ParseLine(reader, u"Folder-Name", pair);
  if (rc != RESULT_OK) return rc;
  folderName_ = Decoded(pair);
  Trace(2, Fmt(u"FOLDER_NAME : %s", *folderName_));
  rc = ParseLine(reader, u"File-Relative-Path", pair);
  if (rc != RESULT_OK) return rc;
  relativePath_ = Decoded(pair);
  Trace(2, Fmt(u"FILE_RELATIVE_PATH : %s", *relativePath_));

  // The folder: the engine's local place for the top-level entry (a data
  // path, joined part by part), or the server's folder name; then the
  // relative path inside it.
  TransferResultCode result = RESULT_OK;
  std::vector<std::u16string> parts;
  bool safe = true;
  // With a relative folder, it must split into at least one safe name; otherwise the server's
  // folder name must be one safe name. An empty folder name with no relative folder adds no
  // top-level part, so the relative path goes directly below the save folder.
  if (relativeFolder_) {
    safe = kelvane_path::SplitSafeRelative(*relativeFolder_, &parts) && !parts.empty();
  } else if (!folderName_->empty()) {
    safe = kelvane_path::IsSafeName(*folderName_);
    parts.push_back(*folderName_);
  }
  std::vector<std::u16string> inner;
  // An empty relative path gives no inner parts; relative folder "deep/inner" with relative path
  // "a/b" gives save/deep/inner/a/b.
  safe = safe && kelvane_path::SplitSafeRelative(*relativePath_, &inner);
  parts.insert(parts.end(), inner.begin(), inner.end());
  std::u16string save = saveFolder_.value_or(u"");
  std::u16string path = kelvane_path::Join(save, parts);
  Trace(2, Fmt(u"CREATEING FOLDER : %s", path + u"/ENSURE_FOLDER"));
  // Unsafe names and a missing save folder are reported as RESULT_PATH_TOO_LONG. The End-Of-Folder
  // line below is still read.
  if (!safe || save.empty()) {
    Trace(8, Fmt(u"SKIP CREATION OF FOLDER SINCE THE NAME IS NOT ALLOWED : %s", path));
    result = RESULT_PATH_TOO_LONG;
  } else if (path.size() + 14 >= kelvane_path::kMaxPath) {
    Trace(8, Fmt(u"SKIP CREATION OF FOLDER SINCE OVER MAX_PATH : %s", path));
    result = RESULT_PATH_TOO_LONG;
  } else if (!kelvane_path::EnsureFolders(save, parts)) {
    uint32_t e = platform::GetLastError();
    Trace(8, Fmt(u"ENSURE FOLDER FAILED : %s (e=%d)", path, e));
    // Only the name-too-long error falls through to the rest of the reply; any other failure
    // returns at once, without reading End-Of-Folder.
    if (e != platform::ERROR_FILENAME_EXCED_RANGE) return RESULT_ENSURE_FOLDER_FAILED;
    Trace(8, Fmt(u"SKIP CREATION OF FOLDER SINCE OVER MAX_PATH : %s", path));
    result = RESULT_PATH_TOO_LONG;
  }
  // End-Of-Folder is read even when creation was skipped, so the reply is fully consumed before
  // the stored result is returned; a read failure replaces that result.
  rc = ReadEndOfFolder(reader);
  if (rc != RESULT_OK) return rc;
  // A folder entry has no bytes, so it always counts as the end of its file.
  endOfFile_ = true;
  return result;
}

TransferResultCode KelvaneReceiveFileEntityExecutor::ReadFileHeader(KelvaneLineReader& reader) {
  KelvaneStringParameter pair;
  TransferResultCode rc;
  // The name lines come only with the first block (offset 0 or less); later blocks start at
  // End-Of-Folder or File-Offset.
  if (requestedOffset_ <= 0) {
    rc = ParseLine(reader, pair, false);
    if (rc != RESULT_OK) return rc;
    // File-Name names a top-level file; Folder-Name with File-Relative-Path names a file inside a
    // folder.
    if (exsup::EqualsNoCase(pair.GetName(), u"File-Name")) {
      fileName_ = Decoded(pair);
    } else if (exsup::EqualsNoCase(pair.GetName(), u"Folder-Name")) {
      folderName_ = Decoded(pair);
      rc = ParseLine(reader, pair, false);
      if (rc != RESULT_OK) return rc;
      if (!exsup::EqualsNoCase(pair.GetName(), u"File-Relative-Path")) {
        Trace(8, Fmt(u"The header is not '%s'.", u"File-Relative-Path"));
        return RESULT_PROTOCOL_ERROR;
      }
      relativePath_ = Decoded(pair);
    } else {
      Trace(8, Fmt(u"The header is neither '%s' nor '%s'.", u"Folder-Name", u"File-Name"));
      return RESULT_PROTOCOL_ERROR;
    }
  }
  rc = ReadEndOfFolder(reader);
  if (rc != RESULT_OK) return rc;

  uint64_t v = 0;
  rc = ParseLine(reader, u"File-Offset", pair);
  if (rc == RESULT_OK) {
    // Accepts 0..INT64_MAX, so the cast to int64_t keeps the value.
    rc = ScanPositive(pair.GetValue(), INT64_MAX, true,
                      u"File offset parameter is failed to load as a number.",
                      u"File offset parameter is out of range.", &v);
  }
  if (rc != RESULT_OK) return rc;
  receivedOffset_ = int64_t(v);

  rc = ParseLine(reader, u"End-Of-File", pair);
  if (rc != RESULT_OK) return rc;
  int32_t eof = 0;
  // End-Of-File must be exactly 0 or 1; 2 is a protocol error.
  if (!exsup::ScanInt(pair.GetValue(), &eof) || (eof != 0 && eof != 1)) {
    Trace(8, u"End of file parameter is out of range.");
    return RESULT_PROTOCOL_ERROR;
  }
  endOfFile_ = eof == 1;

  rc = ParseLine(reader, u"Transfer-Size", pair);
  if (rc == RESULT_OK) {
    // Accepts 0..INT32_MAX; this becomes the number of bytes that ReceiveAndCheckBlock reads.
    rc = ScanPositive(pair.GetValue(), INT32_MAX, true,
                      u"Transfer size parameter is failed to load as a number.",
                      u"Transfer size parameter is out of range.", &v);
  }
  if (rc != RESULT_OK) return rc;
  blockSize_ = int32_t(v);
  return RESULT_OK;
}

TransferResultCode KelvaneReceiveFileEntityExecutor::OpenLocalFile() {
  bool hasPath = relativePath_ && !relativePath_->empty();
  // ReadFileHeader sets one of the two on the first block; without either, no path can be built.
  if (!relativePath_ && !fileName_) {
    Trace(8, u"The response includes neither a relative file path nor a file name.");
    return RESULT_NULL_ARGUMENT;
  }
  // The top-level part: the engine's local place (a data path such as
  // "deep/inner", joined part by part), else the server's folder name (with
  // a relative path) or file name, each one safe name; the relative path
  // must stay inside it.
  std::vector<std::u16string> parts;
  std::vector<std::u16string> inner;
  bool safe = true;
  // With a relative folder, its parts followed by any relative-path parts form the path, and the
  // last part is the file to create.
  if (relativeFolder_) {
    safe = kelvane_path::SplitSafeRelative(*relativeFolder_, &parts) && !parts.empty();
    if (hasPath) safe = safe && kelvane_path::SplitSafeRelative(*relativePath_, &inner);
  } else if (relativePath_) {
    // For a file inside a folder, the folder name must be safe and the relative path must give at
    // least one part: folder "docs" with "a/b.txt" gives save/docs/a/b.txt.
    std::u16string folder = folderName_.value_or(u"");
    safe = kelvane_path::IsSafeName(folder) &&
           kelvane_path::SplitSafeRelative(*relativePath_, &inner) && !inner.empty();
    parts.push_back(folder);
  } else {
    safe = kelvane_path::IsSafeName(*fileName_);
    parts.push_back(*fileName_);
  }
  parts.insert(parts.end(), inner.begin(), inner.end());
  std::u16string save = saveFolder_.value_or(u"");
  std::u16string path = kelvane_path::Join(save, parts);
  if (!safe || save.empty()) {
    Trace(8, Fmt(u"SKIP CREATION OF FILE SINCE THE NAME IS NOT ALLOWED : %s", path));
    return RESULT_PATH_TOO_LONG;
  }
  // Unlike the folder check, the file path gets no extra margin: a 259-unit path passes, and a
  // 260-unit path fails.
  if (path.size() >= kelvane_path::kMaxPath) {
    Trace(8, Fmt(u"SKIP CREATION OF FILE SINCE OVER MAX_PATH : %s", path));
    return RESULT_PATH_TOO_LONG;
  }
  Trace(2, Fmt(u"Opening a file (%s) ...", path));
  // The path is stored in the member and the argument before creation, so both hold it even when
  // creation fails.
  filePath_ = path;
  argument_->filePath = path;
  // CreateNewFile never replaces a file, so a name that already exists comes back as
  // ERROR_FILE_EXISTS and becomes RESULT_ALREADY_EXISTS.
  int fd = kelvane_path::CreateNewFile(save, parts);
  if (fd < 0) {
    uint32_t e = platform::GetLastError();
    if (e == platform::ERROR_FILE_EXISTS) {
      Trace(8, Fmt(u"The file to write already exists (path=%s).", path));
      return RESULT_ALREADY_EXISTS;
    }
    Trace(8, Fmt(u"ENSURE FOLDER FAILED : %s (e=%d)", path, e));
    if (e == platform::ERROR_FILENAME_EXCED_RANGE) {
      Trace(8, Fmt(u"SKIP CREATION OF FOLDER SINCE OVER MAX_PATH : %s", path));
      return RESULT_PATH_TOO_LONG;
    }
    // ERROR_DIRECTORY means a path component was a file or a link where a folder belongs.
    return e == platform::ERROR_DIRECTORY ? RESULT_ENSURE_FOLDER_FAILED : RESULT_LOCAL_FILE_ERROR;
  }
  fileHandle_ = fd;
  // Clearing newEntry and storing the handle makes the next Init with this argument take its
  // continuing branch, which reuses this handle.
  argument_->newEntry = 0;
  argument_->fileHandle = fd;
  return RESULT_OK;
}

TransferResultCode KelvaneReceiveFileEntityExecutor::ReceiveBlock(KelvaneLineReader& reader) {
  Trace(2, Fmt(u"FILE HANDLE TO WRITE : %d", fileHandle_));
  // Writing starts at the requested offset, which is also the point the file is cut back to on
  // failure.
  if (!exsup::SeekFile(fileHandle_, requestedOffset_)) {
    Trace(8,
          Fmt(u"Moving the file pointer to write is failed (error=%d).", platform::GetLastError()));
    return RESULT_LOCAL_FILE_ERROR;
  }
  TransferResultCode rc = ReceiveAndCheckBlock(reader);
  // Bytes that were not verified never stay in the file: it is cut back to
  // the block's start, where the next attempt writes the block again.
  if (rc != RESULT_OK && !exsup::CutFile(fileHandle_, requestedOffset_)) {
    // A failed cut is only logged; the receive result is returned unchanged.
    Trace(8, Fmt(u"Cutting the file back to the block's start is failed (error=%d).",
                 platform::GetLastError()));
  }
  return rc;
}

TransferResultCode KelvaneReceiveFileEntityExecutor::ReceiveAndCheckBlock(
    KelvaneLineReader& reader) {
  Trace(2, u"RECEIVING DATA ...");
  std::vector<uint8_t> buffer(kPiece);
  uint32_t crc = 0;
  uint32_t received = 0;
  // blockSize_ is at most INT32_MAX, so it fits in uint32_t.
  auto block = uint32_t(blockSize_);
  while (received < block) {
    uint32_t got = 0;
    TransferResultCode rc = _ReadFile(buffer.data(), std::min(block - received, kPiece), &got);
    if (rc != RESULT_OK) return rc;
    // A read of zero bytes ends the loop early; the trailer is still read, and the CRC covers only
    // the bytes that arrived.
    if (got == 0) break;
    if (!exsup::WriteAll(fileHandle_, buffer.data(), got)) {
      const uint32_t error = platform::GetLastError();
      Trace(8, Fmt(u"Writing is failed or will be done asynchronously (error=%u).", error));
      // A full disk is named in the failure text: the user can make room.
      if (error == platform::ERROR_DISK_FULL) SetErrorMessage(exsup::LoadMessage(kMessageDiskFull));
      // The write error is set again after the message calls, so the caller's last-error value is
      // the write failure.
      platform::SetLastError(error);
      return RESULT_LOCAL_FILE_ERROR;
    }
    // A running CRC, starting at 0, over exactly the bytes written.
    crc = exsup::ComputeCRC(crc, buffer.data(), got);
    Trace(1, Fmt(u"WRITTEN1 : dwWritten=%u / read=%u.", got, got));
    received += got;
  }
  Trace(2, Fmt(u"RECEIVING DATA DONE (read = %u, transferSize = %u).", received, block));

  bool seen = false;
  uint64_t sent = 0;
  // The callback runs for each trailing line. Only the first Transfer-CRC line counts; lines with
  // empty names and other lines are ignored. Its value is trimmed and must be in 0..UINT32_MAX.
  const TransferResultCode rc = ReadTrailingLines(
      reader, u"The trailer after the block", [&](const KelvaneStringParameter& pair) {
        if (pair.GetName().empty() || seen) return RESULT_OK;
        if (!exsup::EqualsNoCase(pair.GetName(), u"Transfer-CRC")) return RESULT_OK;
        seen = true;
        return ScanPositive(Trimmed(pair.GetValue()), UINT32_MAX, true,
                            u"Transfer CRC parameter is failed to load as a number.",
                            u"Transfer CRC parameter is out of range.", &sent);
      });
  if (rc != RESULT_OK) return rc;
  // A missing or mismatched CRC returns RESULT_NETWORK_ERROR, which makes ReceiveBlock cut the
  // file back.
  if (!seen) {
    Trace(8, u"No valid CRC value is received.");
    return RESULT_NETWORK_ERROR;
  }
  if (sent != crc) {
    Trace(8, u"The received CRC value is not the same to the calculated one.");
    return RESULT_NETWORK_ERROR;
  }
  return RESULT_OK;
}
