#pragma once
// One end of the hand-over between a running TessaroQox (the server) and a
// client (a second TessaroQox, or the product's control) that brings it a
// further request. Each side reads its own local datagram endpoint and
// writes to the other's: the server reads "qrtessa_ocx2exe", the client
// "qrtessa_exe2ocx".
//
// A record is one datagram: the UTF-16LE text of eight fields joined by
// single blanks ("%d %s %s %s %d %lu %llu %s": code, name, text 1, text 2,
// integer, unsigned 32-bit value, unsigned 64-bit value, text 3), then one
// zero byte. An empty text travels as "-"; texts hold no white space. A
// reader takes an even or an odd length, and a record that does not hold
// eight fields of the right kinds reads as kMalformed.
//
// How a program uses it: the server opens its read end at start-up and its
// write end on a timer, then ReadMessage on every tick; the client opens
// both ends, sends HELLO, SEND_PARAM, the parameters, PARAM_EXIT and BYE,
// reading the answers in between.
// How a test uses it: Encode and Decode for the bytes; two objects on the
// two sides of real endpoints for the exchange.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class DatagramEndpoint;
class DatagramSender;
}  // namespace platform

// The fields of one record.
struct CkvIpcRecord {
  int32_t code = 0;
  std::u16string name;
  std::u16string text1;
  std::u16string text2;
  int32_t integer = 0;
  uint32_t unsignedValue = 0;
  uint64_t value64 = 0;
  std::u16string text3;
};

class CkvInterProcessMessage {
 public:
  static constexpr char16_t kServerEndpoint[] = u"qrtessa_ocx2exe";
  static constexpr char16_t kClientEndpoint[] = u"qrtessa_exe2ocx";
  static constexpr char16_t kProgramId[] = u"tessaQOX_2.0.2";

  // Message codes.
  static constexpr int32_t kHello = 100;
  static constexpr int32_t kHelloAck = 110;
  static constexpr int32_t kSendParam = 140;
  static constexpr int32_t kParamInt = 141;
  static constexpr int32_t kParamString = 142;
  static constexpr int32_t kKvParamInt = 145;
  static constexpr int32_t kKvParamString = 146;
  static constexpr int32_t kParamExit = 149;
  static constexpr int32_t kParamOk = 150;
  static constexpr int32_t kBye = 180;
  static constexpr int32_t kByeAck = 190;
  // What ReadMessage returns for a record that cannot be read: a code no
  // sender uses, so that the server treats it as an unknown one.
  static constexpr int32_t kMalformed = -2;

  // The longest text field a reader takes, in UTF-16 units.
  static constexpr size_t kMaxFieldUnits = 393216;
  // How long a send waits for room in the receiver's queue.
  static constexpr uint32_t kSendWaitMs = 10000;

  // Parameter names of PARAM_STRING and PARAM_INT.
  static constexpr char16_t kPexServerUrl[] = u"PexServerURL";
  static constexpr char16_t kPexSessionId[] = u"PexSessionID";
  static constexpr char16_t kPexDeliveryId[] = u"PexDeliveryID";
  static constexpr char16_t kPexReceiveId[] = u"PexReceiveID";
  static constexpr char16_t kConnectTimeOut[] = u"ConnectTimeOutSec";
  static constexpr char16_t kSendTimeOut[] = u"SendTimeOutSec";
  static constexpr char16_t kRecvTimeOut[] = u"RecvTimeOutSec";

  CkvInterProcessMessage();
  // Closes both ends.
  virtual ~CkvInterProcessMessage();
  CkvInterProcessMessage(const CkvInterProcessMessage&) = delete;
  CkvInterProcessMessage& operator=(const CkvInterProcessMessage&) = delete;

  // The record's bytes: its UTF-16LE text and one zero byte.
  static std::vector<uint8_t> Encode(const CkvIpcRecord& record);
  // The record in `data`; false when it does not hold eight fields of the
  // right kinds (the fields read so far are left in `record`).
  static bool Decode(const uint8_t* data, size_t size, CkvIpcRecord& record);
  // The record's text as it is logged: the value of a PexSessionID
  // parameter shows its length only.
  static std::u16string LogText(const CkvIpcRecord& record);

  // Binds the own endpoint (the client's when clientSide, else the
  // server's), unless it is open. False, with an ERROR line, when another
  // live endpoint holds the name.
  bool OpenInterProcessReadPipe(bool clientSide);
  // Connects to the other side's endpoint, unless connected. False while
  // the other side has not bound it.
  bool OpenInterProcessWritePipe(bool clientSide);
  void CloseReadPipe();
  void CloseWritePipe();
  bool IsReadOpen() const { return m_pRead != nullptr; }
  bool IsWriteOpen() const { return m_pWrite != nullptr; }

  // Sends one record; false when the write end is closed or the send
  // failed (a record too large, a vanished or full receiver).
  bool WriteMessage(const CkvIpcRecord& record);
  // -1 when the read end is closed or fails; 0 when no record waits;
  // otherwise the next record's code (kMalformed for one that cannot be
  // read), with its fields in `record`.
  int ReadMessage(CkvIpcRecord& record);
  // Whether another record waits: 1, 0, or -1 on failure.
  int Pending() const;

  // The records of the exchange.
  bool SendMsgHello(int32_t pid, uint32_t keepFolder);
  bool SendMsgHelloAck(int32_t pid);
  bool SendMsgParam();
  bool SendMsgParamInt(std::u16string_view name, uint32_t value);
  bool SendMsgParamString(std::u16string_view name, std::u16string_view value);
  // One record per entry, in ascending key order; true when every entry
  // was sent. An entry whose key holds white space cannot travel: it is
  // skipped with a log line and counts as failed.
  bool SendMsgKvParamInt(const std::map<std::u16string, int32_t>& entries);
  // The values travel as Base64 of their UTF-16LE bytes.
  bool SendMsgKvParamString(const std::map<std::u16string, std::u16string>& entries);
  bool SendMsgParamExit();
  bool SendMsgParamOK();
  bool SendMsgBye(int32_t pid);
  bool SendMsgByeAck(int32_t pid);

  // The server's protocol state (0 to 5); unused on the client side.
  int m_nState = 0;
  const std::u16string programId = kProgramId;

 private:
  bool Send(int32_t code, std::u16string_view name, std::u16string_view text1,
            std::u16string_view text2, int32_t integer, uint32_t unsignedValue);
  bool SendNamed(const char16_t* method, int32_t code, std::u16string_view name,
                 std::u16string_view text1, int32_t integer);

  std::unique_ptr<platform::DatagramEndpoint> m_pRead;
  std::unique_ptr<platform::DatagramSender> m_pWrite;
};
