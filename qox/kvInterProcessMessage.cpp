/*
 * Turns a CkvIpcRecord into the blank-separated UTF-16LE text of its eight fields and back, and
 * moves such datagrams through two platform endpoints, one bound for reading and one connected for
 * writing. Each SendMsg method builds a record and goes through Send and WriteMessage, which
 * encode it and log it through LogText; ReadMessage receives one datagram, resets the record,
 * decodes it and logs it the same way. The read end has to be open before ReadMessage reads
 * anything, and the write end before any send returns true.
 */
#include "qox/kvInterProcessMessage.h"

#include "common/KelvaneUtility.h"
#include "common/kvLog.h"
#include "platform/datagram.h"
#include "platform/error.h"
#include "platform/mask.h"
#include "platform/numbers.h"
#include "platform/text.h"

namespace {

constexpr char16_t kClass[] = u"CkvInterProcessMessage";
// Stands in for an empty text so that every field still yields a token and Decode finds eight.
constexpr char16_t kNothing[] = u"-";
constexpr size_t kFieldCount = 8;

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

bool HoldsBlank(std::u16string_view text) {
  for (char16_t c : text) {
    if (IsBlank(c)) return true;
  }
  return false;
}

std::u16string_view OrNothing(std::u16string_view text) { return text.empty() ? kNothing : text; }

// Builds the digits by inserting at the front: 305 gives "5", then "05", then "305"; the do-while
// makes 0 yield "0" rather than nothing.
std::u16string Decimal(uint64_t value, bool negative = false) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  if (negative) digits.insert(digits.begin(), u'-');
  return digits;
}

std::u16string Signed(int32_t value) {
  // Widened before negating so that -2147483648 turns into 2147483648 without overflowing int32_t.
  const int64_t wide = value;
  return Decimal(static_cast<uint64_t>(wide < 0 ? -wide : wide), wide < 0);
}

// A whole token as a number of the C runtime's form; false for anything
// else.
template <typename T, typename Parse>
bool Number(std::u16string_view token, Parse parse, T& out) {
  // Success needs at least one character parsed, the end at the token's end and no overflow
  // reported by `parse`: "12x" stops at 2 of 3 and fails.
  size_t end = 0;
  bool overflow = false;
  out = parse(token, &end, 10, &overflow);
  return end != 0 && end == token.size() && !overflow;
}

std::u16string_view MessageName(int32_t code) {
  switch (code) {
    case CkvInterProcessMessage::kHello:
      return u"HELLO";
    case CkvInterProcessMessage::kHelloAck:
      return u"HELLO_ACK";
    case CkvInterProcessMessage::kSendParam:
      return u"SEND_PARAM";
    case CkvInterProcessMessage::kParamInt:
      return u"PARAM_INT";
    case CkvInterProcessMessage::kParamString:
      return u"PARAM_STRING";
    case CkvInterProcessMessage::kKvParamInt:
      return u"KVPARAM_INT";
    case CkvInterProcessMessage::kKvParamString:
      return u"KVPARAM_STRING";
    case CkvInterProcessMessage::kParamExit:
      return u"PARAM_EXIT";
    case CkvInterProcessMessage::kParamOk:
      return u"PARAM_OK";
    case CkvInterProcessMessage::kBye:
      return u"BYE";
    case CkvInterProcessMessage::kByeAck:
      return u"BYE_ACK";
    default:
      return u"UNKNOWN";
  }
}

std::u16string Text(const CkvIpcRecord& r, std::u16string_view text2) {
  // Example: code 141, name PARAM_INT, text1 ConnectTimeOutSec, empty text2, integer 0, unsigned
  // 30 gives "141 PARAM_INT ConnectTimeOutSec - 0 30 0 -". text2 comes as a separate argument so
  // that LogText can put a masked value in its place.
  std::u16string text = Signed(r.code);
  for (std::u16string_view field :
       {std::u16string_view(r.name), std::u16string_view(r.text1), text2}) {
    text += u' ';
    text += OrNothing(field);
  }
  text += u' ';
  text += Signed(r.integer);
  text += u' ';
  text += Decimal(r.unsignedValue);
  text += u' ';
  text += Decimal(r.value64);
  text += u' ';
  text += OrNothing(r.text3);
  return text;
}

}  // namespace

CkvInterProcessMessage::CkvInterProcessMessage() = default;

CkvInterProcessMessage::~CkvInterProcessMessage() = default;

std::vector<uint8_t> CkvInterProcessMessage::Encode(const CkvIpcRecord& record) {
  const std::u16string text = Text(record, record.text2);
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() * 2 + 1);
  for (char16_t c : text) {
    // Low byte first, which makes the bytes UTF-16LE.
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  return bytes;
}

bool CkvInterProcessMessage::Decode(const uint8_t* data, size_t size, CkvIpcRecord& record) {
  // An odd length ends in the writer's zero byte; the text ends at the
  // first zero unit in any case.
  std::u16string text;
  text.reserve(size / 2);
  // Pairs bytes while two remain, so a trailing odd byte is dropped.
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  std::vector<std::u16string_view> tokens;
  const std::u16string_view all(text);
  size_t at = 0;
  // Splits at runs of blanks and collects at most eight tokens.
  while (tokens.size() < kFieldCount) {
    while (at < all.size() && IsBlank(all[at])) ++at;
    if (at == all.size()) break;
    size_t end = at;
    while (end < all.size() && !IsBlank(all[end])) ++end;
    tokens.push_back(all.substr(at, end - at));
    at = end;
  }
  if (tokens.size() < kFieldCount) return false;
  for (std::u16string_view token : tokens) {
    // A single token longer than kMaxFieldUnits makes the whole record unreadable.
    if (token.size() > kMaxFieldUnits) return false;
  }
  // "-" maps back to empty for the three text fields; the name is taken as it stands.
  auto textOf = [](std::u16string_view token) {
    return token == kNothing ? std::u16string() : std::u16string(token);
  };
  // Fields are stored in order, so a failing number returns false with the earlier fields already
  // in `record`.
  if (!Number(tokens[0], platform::Wcstol, record.code)) return false;
  record.name = std::u16string(tokens[1]);
  record.text1 = textOf(tokens[2]);
  record.text2 = textOf(tokens[3]);
  if (!Number(tokens[4], platform::Wcstol, record.integer)) return false;
  if (!Number(tokens[5], platform::Wcstoul, record.unsignedValue)) return false;
  if (!Number(tokens[6], platform::Wcstoui64, record.value64)) return false;
  record.text3 = textOf(tokens[7]);
  return true;
}

std::u16string CkvInterProcessMessage::LogText(const CkvIpcRecord& record) {
  // Only a PARAM_STRING whose parameter name is PexSessionID has its value passed through
  // MaskSecret for the log.
  if (record.code == kParamString && record.text1 == kPexSessionId) {
    return Text(record, platform::MaskSecret(record.text2));
  }
  return Text(record, record.text2);
}

bool CkvInterProcessMessage::OpenInterProcessReadPipe(bool clientSide) {
  if (m_pRead) return true;
  // Each side binds its own name and connects to the other's: the client binds kClientEndpoint and
  // writes to kServerEndpoint, the server the reverse.
  m_pRead = platform::DatagramEndpoint::Bind(clientSide ? kClientEndpoint : kServerEndpoint);
  if (m_pRead) return true;
  WriteLog(CkvLog::kError, kClass, u"OpenInterProcessReadPipe", __LINE__,
           u"Could Not Read Open Mail Slot");
  return false;
}

bool CkvInterProcessMessage::OpenInterProcessWritePipe(bool clientSide) {
  if (m_pWrite) return true;
  m_pWrite = platform::DatagramSender::Open(clientSide ? kServerEndpoint : kClientEndpoint);
  // A failure is not logged, as it is expected while the other side has not bound its endpoint.
  return m_pWrite != nullptr;
}

void CkvInterProcessMessage::CloseReadPipe() { m_pRead.reset(); }

void CkvInterProcessMessage::CloseWritePipe() { m_pWrite.reset(); }

bool CkvInterProcessMessage::WriteMessage(const CkvIpcRecord& record) {
  if (!m_pWrite) return false;
  const std::vector<uint8_t> bytes = Encode(record);
  const std::u16string logged = LogText(record);
  // The logged length leaves out the trailing zero byte.
  WriteLog(CkvLog::kInfo, kClass, u"WriteMessage", __LINE__,
           u"WriteMessage() length:%dbyte message:%s", static_cast<int>(bytes.size() - 1), logged);
  if (m_pWrite->Send(bytes.data(), bytes.size(), kSendWaitMs)) return true;
  WriteLog(CkvLog::kWarning, kClass, u"WriteMessage", __LINE__,
           u"The record could not be sent (LastError=%u).", platform::GetLastError());
  return false;
}

int CkvInterProcessMessage::ReadMessage(CkvIpcRecord& record) {
  if (!m_pRead) return -1;
  std::vector<uint8_t> data;
  const int got = m_pRead->Receive(data);
  // No record (0) and failure (negative) pass straight through without touching `record`.
  if (got <= 0) return got;
  // Reset first so that fields of an earlier record cannot remain after a partial decode.
  record = CkvIpcRecord();
  const bool read = Decode(data.data(), data.size(), record);
  // Logged before the check, so a malformed record still shows whatever fields were read.
  const std::u16string logged = LogText(record);
  WriteLog(CkvLog::kInfo, kClass, u"ReadMessage", __LINE__,
           u"ReadMessage() length:%dbyte message:%s", static_cast<int>(data.size()), logged);
  if (!read) {
    WriteLog(CkvLog::kWarning, kClass, u"ReadMessage", __LINE__,
             u"A record of %d bytes does not hold its eight fields.",
             static_cast<int>(data.size()));
    // -2 stays apart from -1 (closed or failed) and 0 (nothing waiting).
    return kMalformed;
  }
  WriteLog(CkvLog::kInfo, kClass, u"ReadMessage", __LINE__,
           u"_stscanf_s() length:%dbyte message:%s", static_cast<int>(record.text3.size()),
           record.text3);
  return record.code;
}

int CkvInterProcessMessage::Pending() const { return m_pRead ? m_pRead->Pending() : -1; }

bool CkvInterProcessMessage::Send(int32_t code, std::u16string_view name, std::u16string_view text1,
                                  std::u16string_view text2, int32_t integer,
                                  uint32_t unsignedValue) {
  // value64 and text3 keep their defaults, 0 and empty, in each record Send builds.
  CkvIpcRecord record;
  record.code = code;
  record.name = name;
  record.text1 = text1;
  record.text2 = text2;
  record.integer = integer;
  record.unsignedValue = unsignedValue;
  return WriteMessage(record);
}

bool CkvInterProcessMessage::SendNamed(const char16_t* method, int32_t code,
                                       std::u16string_view name, std::u16string_view text1,
                                       int32_t integer) {
  // Logs the record's name under the caller's method name before sending it.
  WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"WriteMessage() message:<SEND:%ls>", name);
  return Send(code, name, text1, u"", integer, 0);
}

bool CkvInterProcessMessage::SendMsgHello(int32_t pid, uint32_t keepFolder) {
  WriteLog(CkvLog::kInfo, kClass, u"SendMsgHello", __LINE__,
           u"WriteMessage() message:<SEND:HELLO>");
  // HELLO carries the pid in the integer field and keepFolder in the unsigned one.
  return Send(kHello, MessageName(kHello), u"", u"", pid, keepFolder);
}

bool CkvInterProcessMessage::SendMsgHelloAck(int32_t pid) {
  // HELLO_ACK, like BYE, carries programId as text1 and the pid as integer.
  return SendNamed(u"SendMsgHelloAck", kHelloAck, MessageName(kHelloAck), programId, pid);
}

bool CkvInterProcessMessage::SendMsgParam() {
  return SendNamed(u"SendMsgParam", kSendParam, MessageName(kSendParam), u"", 0);
}

bool CkvInterProcessMessage::SendMsgParamInt(std::u16string_view name, uint32_t value) {
  // Refused without a log line, unlike the string variant; the value travels in the unsigned
  // field.
  if (name.empty() || HoldsBlank(name)) return false;
  return Send(kParamInt, MessageName(kParamInt), name, u"", 0, value);
}

bool CkvInterProcessMessage::SendMsgParamString(std::u16string_view name,
                                                std::u16string_view value) {
  // A blank would split the record's fields.
  if (name.empty() || HoldsBlank(name) || HoldsBlank(value)) {
    WriteLog(CkvLog::kWarning, kClass, u"SendMsgParamString", __LINE__,
             u"The parameter %ls cannot be handed over: it holds white space.", name);
    return false;
  }
  return Send(kParamString, MessageName(kParamString), name, value, 0, 0);
}

bool CkvInterProcessMessage::SendMsgKvParamInt(const std::map<std::u16string, int32_t>& entries) {
  bool all = true;
  // std::map yields its keys in ascending order, so the records go out in that order.
  for (const auto& [key, value] : entries) {
    if (key.empty() || HoldsBlank(key)) {
      WriteLog(CkvLog::kWarning, kClass, u"SendMsgKvParamInt", __LINE__,
               u"The entry \"%ls\" is skipped: its key holds white space.", key);
      continue;
    }
    if (!Send(kKvParamInt, MessageName(kKvParamInt), key, u"", value, 0)) all = false;
  }
  // False when a send failed; the loop still tries every later entry.
  return all;
}

bool CkvInterProcessMessage::SendMsgKvParamString(
    const std::map<std::u16string, std::u16string>& entries) {
  bool all = true;
  for (const auto& [key, value] : entries) {
    if (key.empty() || HoldsBlank(key)) {
      WriteLog(CkvLog::kWarning, kClass, u"SendMsgKvParamString", __LINE__,
               u"The entry \"%ls\" is skipped: its key holds white space.", key);
      continue;
    }
    std::u16string encoded;
    // Base64 lets a value that holds blanks travel as one token.
    EncodeBase64(value, encoded);
    if (!Send(kKvParamString, MessageName(kKvParamString), key, encoded, 0, 0)) all = false;
  }
  return all;
}

bool CkvInterProcessMessage::SendMsgParamExit() {
  return SendNamed(u"SendMsgParamExit", kParamExit, MessageName(kParamExit), u"", 0);
}

bool CkvInterProcessMessage::SendMsgParamOK() {
  return SendNamed(u"SendMsgParamOK", kParamOk, MessageName(kParamOk), u"", 0);
}

bool CkvInterProcessMessage::SendMsgBye(int32_t pid) {
  return SendNamed(u"SendMsgBye", kBye, MessageName(kBye), programId, pid);
}

bool CkvInterProcessMessage::SendMsgByeAck(int32_t pid) {
  return SendNamed(u"SendMsgByeAck", kByeAck, MessageName(kByeAck), u"", pid);
}
