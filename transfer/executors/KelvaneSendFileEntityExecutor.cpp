/*
 * Sends one SendFileEntity request in a single request whose full length is known before the first
 * byte goes out. It holds a header of request lines and, for a file, the block of its bytes and a
 * CRC trailer. Init copies the entry's settings and open file handle from the argument. _Exec
 * builds the header, computes the total and hands the sending to RunProxyLoop.
 * _SendRequestExAndGetStatusCode writes the parts in order, and ReadReply checks the reply and any
 * new transfer key.
 */
#include "transfer/executors/KelvaneSendFileEntityExecutor.h"

#include <algorithm>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"
#include "transfer/executors/CTessaroExecutorArgument.h"
#include "transfer/executors/ExecutorSupport.h"

using exsup::Fmt;
using exsup::Trace;

namespace {
// Largest number of file bytes read and written per step.
constexpr uint32_t kPiece = 65536;
// Two CR LF pairs around the 24-character CRC line, matching MakeTrailer.
constexpr uint32_t kTrailerBytes = 28;
}  // namespace

KelvaneSendFileEntityExecutor::KelvaneSendFileEntityExecutor() { messageTextId_ = 1402; }

KelvaneSendFileEntityExecutor::~KelvaneSendFileEntityExecutor() = default;

std::string KelvaneSendFileEntityExecutor::MakeTrailer(uint32_t crc) {
  std::string line = "Transfer-CRC:" + std::to_string(crc);
  // "Transfer-CRC:" plus at most 10 digits is at most 23 characters, so this always pads and never
  // cuts. A CRC of 123 gives 16 characters and 8 blanks.
  line.resize(24, ' ');
  return "\r\n" + line + "\r\n";
}

uint16_t KelvaneSendFileEntityExecutor::Init(CTessaroExecutorArgument* argument) {
  Trace(1, u"KelvaneSendFileEntityExecutor::Init() - IN");
  ResetDataResults();
  fileHandle_ = -1;
  sessionId_ = transferKey_ = relativePath_ = nullptr;
  fileEntryNumber_ = -1;
  createFolder_ = false;
  fileLength_ = fileOffset_ = 0;
  transferSize_ = 0;
  auto* arg = static_cast<CTessaroSendFileEntityArgument*>(argument);
  TransferResultCode rc = _Init(arg->common, arg->stateModifier);
  if (rc != RESULT_OK) return rc;
  sessionId_ = arg->common.sessionId;
  transferKey_ = arg->common.transferKey;
  fileEntryNumber_ = arg->fileEntryNumber;
  createFolder_ = arg->createFolder;
  relativePath_ = arg->relativePath;
  fileLength_ = arg->fileLength;
  fileOffset_ = arg->fileOffset;
  transferSize_ = arg->transferSize;
  fileHandle_ = arg->fileHandle;
  Trace(1, u"KelvaneSendFileEntityExecutor::Init() - OUT");
  return RESULT_OK;
}

TransferResultCode KelvaneSendFileEntityExecutor::_Exec() {
  Trace(1, u"KelvaneSendFileEntityExecutor::_Exec() - IN");
  LogConnecting();
  std::u16string header;
  using kelvane_util::AddRequestParameter;
  AddRequestParameter(header, u"Version", u"1.0.0");
  AddRequestParameter(header, u"Method", u"SendFileEntity");
  AddRequestParameter(header, u"FileTransfer-SessionID", sessionId_);
  AddRequestParameter(header, u"FileTransfer-Key", transferKey_);
  AddRequestParameter(header, u"FileEntry-Number", Fmt(u"%d", fileEntryNumber_));
  AddRequestParameter(header, u"Create-Folder", createFolder_ ? u"1" : u"0");
  if (relativePath_) {
    AddRequestParameter(header, u"File-Relative-Path", exsup::EncodeString(relativePath_));
  }
  if (!createFolder_) {
    // File-Length goes only with the block at offset 0, and a folder sends neither length, offset
    // nor size.
    if (fileOffset_ == 0) AddRequestParameter(header, u"File-Length", Fmt(u"%lld", fileLength_));
    AddRequestParameter(header, u"File-Offset", Fmt(u"%lld", fileOffset_));
    AddRequestParameter(header, u"Transfer-Size", Fmt(u"%d", transferSize_));
  }
  std::string utf8;
  TransferResultCode rc = ToUtf8Body(header, &utf8, 2);
  if (rc == RESULT_OK) {
    // A zero or negative size sends no file bytes. With a header of 300 bytes and a size of 65536,
    // total is 300 + 65536 + 28 = 65864, and a folder adds no trailer.
    uint64_t block = transferSize_ > 0 ? uint64_t(transferSize_) : 0;
    uint64_t total = utf8.size() + block + (createFolder_ ? 0 : kTrailerBytes);
    rc = RunProxyLoop(
        [&](int* status) {
          return _SendRequestExAndGetStatusCode(reinterpret_cast<const uint8_t*>(utf8.data()),
                                                uint32_t(utf8.size()), total, status);
        },
        true);
  }
  if (rc == RESULT_OK) rc = ReadReply();
  Trace(1, Fmt(u"KelvaneSendFileEntityExecutor::_Exec() - OUT (%d)", rc));
  return rc;
}

TransferResultCode KelvaneSendFileEntityExecutor::_SendRequestExAndGetStatusCode(
    const uint8_t* header, uint32_t headerBytes, uint64_t total, int* status) {
  TransferResultCode rc = _SendRequestEx(total);
  if (rc != RESULT_OK) return rc;
  rc = _WriteFile(header, headerBytes, nullptr);
  if (rc != RESULT_OK) return rc;
  if (!createFolder_) {
    // The seek happens on each call, so every attempt starts at the block's first byte.
    if (!exsup::SeekFile(fileHandle_, fileOffset_)) {
      Trace(2, u"Moving the file pointer is failed.");
      return RESULT_LOCAL_FILE_ERROR;
    }
    std::vector<uint8_t> buffer(kPiece);
    uint32_t crc = 0;
    uint64_t sent = 0;
    uint64_t block = transferSize_ > 0 ? uint64_t(transferSize_) : 0;
    // The CRC starts at 0 and is updated only with bytes actually written, so it covers exactly
    // the block.
    while (sent < block) {
      size_t want = size_t(std::min<uint64_t>(block - sent, kPiece));
      size_t got = 0;
      if (!exsup::ReadSome(fileHandle_, buffer.data(), want, &got)) {
        Trace(2, u"Reading data from the file pointer is failed.");
        return RESULT_LOCAL_FILE_ERROR;
      }
      if (got == 0) {
        // The file is shorter than the announced block: the request is
        // abandoned rather than padded or cut short on the wire.
        Trace(8, Fmt(u"The file ended before the block (%llu of %llu bytes).", sent, block));
        return RESULT_LOCAL_FILE_ERROR;
      }
      rc = _WriteFile(buffer.data(), uint32_t(got), nullptr);
      if (rc != RESULT_OK) return rc;
      crc = exsup::ComputeCRC(crc, buffer.data(), got);
      sent += got;
    }
    std::string trailer = MakeTrailer(crc);
    // Logs the trailer's full length (28), its length without the leading CR LF (26), and that
    // text.
    Trace(2, Fmt(u"HEADERS(%d, %d):\r\n%s", int(trailer.size()), int(trailer.size() - 2),
                 platform::Widen(trailer.substr(2))));
    rc = _WriteFile(reinterpret_cast<const uint8_t*>(trailer.data()), uint32_t(trailer.size()),
                    nullptr);
    if (rc != RESULT_OK) return rc;
  }
  rc = _EndRequest();
  if (rc == RESULT_OK) rc = _GetStatusCode(status);
  return rc;
}

TransferResultCode KelvaneSendFileEntityExecutor::ReadReply() {
  KelvaneLineReader reader = MakeReader();
  TransferResultCode rc = CheckVersion(reader, 2);
  if (rc == RESULT_OK) rc = CheckMethod(reader, 2, true);
  std::u16string code;
  if (rc == RESULT_OK) rc = ReadIFResultCode(reader, &code);
  if (rc != RESULT_OK) return rc;
  bool keyError = false;
  // ReadDataReplyHead may set keyError instead of failing, so the key line below is still read.
  rc = ReadDataReplyHead(reader, code, 2, &keyError);
  if (rc != RESULT_OK) return rc;
  KelvaneStringParameter pair;
  // A following line is optional, but if present it has to be New-Transfer-Key, or the reply is a
  // protocol error.
  if (ParseLine(reader, pair, true) == RESULT_OK) {
    if (!exsup::EqualsNoCase(pair.GetName(), u"New-Transfer-Key")) {
      SetErrorMessage(exsup::LoadMessage(1407));
      return RESULT_PROTOCOL_ERROR;
    }
    rc = TakeNewTransferKey(pair.GetValue(), 2);
    if (rc != RESULT_OK) return rc;
  }
  if (keyError) {
    // A key error without any new key is a protocol error. With a new key it gives
    // RESULT_TRANSFER_KEY_ERROR, a code of the 0x3xxx class.
    if (!GetNewTransferKey()) {
      Trace(2, u"New file transfer key parameter is not received.");
      return RESULT_PROTOCOL_ERROR;
    }
    return RESULT_TRANSFER_KEY_ERROR;
  }
  return RESULT_OK;
}
