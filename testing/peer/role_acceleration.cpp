// The acceleration role: the transfer server's block protocol. Every request
// carries a scrambled query record in "plov_q"; the reply record goes back in
// the "Server" header (or a "Location" header when asked). Files live under
// the scenario's "root" folder: an upload session writes its blocks into the
// file at their offsets, a download session serves blocks of an existing
// file. Multi-file sessions (role_acceleration_streams.h): a gather session
// takes the files named by the OPEN's child lines from one stream of headed
// pieces, a scatter session serves its children in one such stream, and a
// find session lists a folder's tree, sorted by name, with each file's
// description, from the file and offset that options 34 and 35 name. Names
// that would leave the root are refused.
//
// Scenario section "acceleration":
//   root                 folder of the files (required to move data)
//   maxConnections       connection limit announced in every reply (-1)
//   qosLimit, qosGuarantee   throughput limit and guarantee announced (bit/s)
//   connectionRate       bytes per second one READ body or WRITE body moves
//   totalRate            bytes per second all data bodies move together
//   neverAnswerNop       NOP requests are held until the peer stops
//   readAheadReveals     bytes: a scatter or find session announces no end
//                        at its OPEN; its replies name as the stream's end
//                        only what its READ-AHEAD requests have revealed,
//                        each up to this many bytes past the position it
//                        carries, and mark it the end once that is the
//                        whole stream (a server that makes its stream as
//                        the client asks for it)
//   ignoreShutdown       a client's error signal is never acknowledged
//   recordInLocation     the reply record goes into "Location", not "Server"
//   messages             texts sent to the client: [{"text", "value", "child"}]
//   ackMessageIds        which id a MSG reply names as acknowledged:
//                        "session" (the default: the highest text message
//                        id seen on the session, over all its handles),
//                        "handle" (the highest seen since the session's
//                        last OPEN) or "prefix" (the highest id n such that
//                        every id from 0 to n was taken on the session)
//   faults               a list of {"command", "from", "times", "kind", "value"}:
//                        the command's requests numbered from..from+times-1
//                        (counted from 1 per command over the whole peer) get
//                        the fault; with "fromPosition" P instead of "from"
//                        and "times", every request of the command whose
//                        position is at or past byte P gets it, in whatever
//                        order the requests arrive; with "toPosition" T
//                        as well, only those below byte T (a window that
//                        picks the block at P whatever comes after it).
//                        With "firstSession":
//                        true, only the requests of the first session
//                        (descriptor) the fault selects get it: an upload
//                        that opens a new session is past it. With
//                        "messageId" M (MSG only), only the MSG requests
//                        whose body carries the text message with id M
//                        count, "from" and "times" numbering just those
//                        (the message offered again is carried again);
//                        with "messageText" T instead, those carrying a
//                        text message whose text holds T.
//                        Kinds:
//                        "result" (reply result code =
//                        value), "status" (HTTP status = value: 500 with an
//                        empty body, 407 with a proxy challenge), "delayMs"
//                        (value ms, waited inside the role: the request is
//                        logged only once the wait is over; "held" below
//                        shows it as it arrives), "closeMidBody", "wrongCrc", "shortRecord",
//                        "malformedRecord", "noServerHeader",
//                        "cutAfterRecord" (the reply record goes out, its
//                        announced body is cut before its first byte),
//                        "cutRequestBody" (the connection drops after half
//                        the request body, or `value` bytes, unanswered), and
//                        "held" (the reply waits before its status line
//                        until the file named by the fault's "gate" exists,
//                        a gate the test opens, or the peer stops; without
//                        a "gate", until the peer stops; the request is
//                        logged when it arrives).
//   refuseChildren       a list of texts: a gather child of the engine's
//                        URLs whose relative path is one of them, or ends
//                        with "/" and one of them, is refused at the OPEN
//                        (status 302); the others are taken as usual
//   refuseFiles          the same for a single file of the engine's URLs
//                        (one written alone: a folder's file by its
//                        relative path, a file entry by its name): its
//                        OPEN is refused (status 302)
//   refuseFinds          a list of texts: a find of the engine's URLs whose
//                        entry (its data path's last part) is one of them
//                        is refused at its OPEN (status 302), also when it
//                        goes on the session of the entry before
//   findRenames          {"listed/name": "name sent"}: a find stream
//                        announces these files under another name (one
//                        holding a NUL, or longer than 259 units)
//   shutdown             {"afterBlocks": N, "code": C, "text": T}: once N
//                        data blocks (WRITE, READ) were served, the session
//                        of the next one is shut down by the server with
//                        code C and text T (every later request of it gets
//                        result 305 and the signal); once per peer. With
//                        "atPosition" P instead of "afterBlocks", the
//                        session of the first data block at or past byte P
//                        is shut down, and its data blocks below P are
//                        served as usual, before and after it. With
//                        "gate", not before the file it names exists: the
//                        blocks before are served as usual. With
//                        "holdAck": true, an MSG that acknowledges the
//                        shutdown is held until the peer stops, or, with
//                        "ackGate", until the file it names exists (it is
//                        logged, "ackHeld", when it arrives; its answer is
//                        503). Every data
//                        request (WRITE, READ, READ-ACK, READ-AHEAD) that
//                        arrives after the first shutdown reply went out
//                        is numbered in its log note as
//                        "dataAfterShutdown" (1, 2, ...)
//
// Without a root, the engine's URLs, tied to the transfer role's sessions
// (the OPEN's open text must be a live FileTransfer-SessionID):
//   <path>acc/io/<n>[/<entry path>]       find: entry n of the download,
//                                         its items named "<entry>/..."
//   <path>acc/io/<n>/<size>/<offset>[/<relative path>]
//                                         write (one file or a gather
//                                         child): stored as the transfer
//                                         role stores uploads, from offset
//                                         on, the bytes before it kept
//   <path>acc/cf/<n>                      write: lines
//                                         "CREATE_FOLDER:<n>:<relative>"
//                                         make folders, as do text messages
//                                         of that form on any such session

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include "platform/crc32.h"
#include "plov/wire/plov_codec.h"
#include "plov/wire/plov_net_record.h"
#include "testing/peer/peer.h"
#include "testing/peer/peer_sessions.h"
#include "testing/peer/role_acceleration_streams.h"

namespace peer {
namespace {

using plov::codec::Message;
using namespace plov::net;

constexpr uint32_t kOpenRead = 1u << 8;
constexpr uint32_t kOpenWrite = 1u << 9;
constexpr uint32_t kOpenMultiFile = 1u << 2;
constexpr uint32_t kOpenFind = 1u << 3;
constexpr int32_t kResultMore = 1;
constexpr int32_t kResultBadData = 2;
constexpr int32_t kResultRefused = 302;
constexpr int32_t kResultReset = 400;
constexpr int32_t kResultShutdown = 305;

const char* CommandName(uint32_t command) {
  switch (command) {
    case kCommandNop:
      return "NOP";
    case kCommandOpen:
      return "OPEN";
    case kCommandWrite:
      return "WRITE";
    case kCommandRead:
      return "READ";
    case kCommandReadAck:
      return "READ-ACK";
    case kCommandSetFilePointer:
      return "SET-FILE-POINTER";
    case kCommandMsg:
      return "MSG";
    case kCommandReadAhead:
      return "READ-AHEAD";
    case kCommandClose:
      return "CLOSE";
    default:
      return "?";
  }
}

struct Fault {
  std::string command;  // a command name or "*"
  int64_t from = 1;
  int64_t times = 1;
  int64_t fromPosition = -1;  // set: selects by position, not by number
  int64_t toPosition = -1;    // set (with fromPosition): only positions below it
  bool firstSession = false;
  int32_t session = 0;      // firstSession: the descriptor it chose, once it has
  int64_t messageId = -1;   // set: only MSG requests carrying this message id
  std::string messageText;  // set: only MSG requests carrying a text holding it
  int64_t carried = 0;      // messageId, messageText: such requests met so far
  std::string kind;
  int64_t value = 0;
  std::string gate;
};

struct OutMessage {
  std::string text;
  uint32_t value = 0;
  int32_t child = -1;
};

// Byte ranges received by an upload session (start -> end).
class RangeSet {
 public:
  void Add(uint64_t start, uint64_t end) {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= start) {
        start = prev->first;
        end = std::max(end, prev->second);
        it = ranges_.erase(prev);
      }
    }
    while (it != ranges_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = ranges_.erase(it);
    }
    ranges_[start] = end;
  }
  // The end of the bytes that arrived whole from 0.
  uint64_t Prefix() const {
    auto it = ranges_.find(0);
    return it == ranges_.end() ? 0 : it->second;
  }
  // Whether [0, end) arrived whole.
  bool Covers(uint64_t end) const {
    if (end == 0) return true;
    auto it = ranges_.find(0);
    return it != ranges_.end() && it->second >= end;
  }

 private:
  std::map<uint64_t, uint64_t> ranges_;
};

struct Session {
  int32_t descriptor = 0;
  uint8_t key[kKeySize] = {};
  uint32_t openMode = 0;
  std::string path;  // the object path as requested
  int fd = -1;
  uint64_t fileSize = 0;
  uint64_t filePointer = 0;
  uint64_t acknowledged = 0;
  RangeSet received;
  std::vector<Message> inbound;  // text messages and signals from the client
  uint32_t lastInboundId = 0xFFFFFFFFu;
  uint32_t handleLastInboundId = 0xFFFFFFFFu;  // since the session's last OPEN
  std::set<uint32_t> takenIds;
  std::vector<OutMessage> outbound;
  size_t outboundSent = 0;
  bool closed = false;
  uint64_t afterClose = 0;  // requests other than CLOSE that came once it was confirmed
  // Multi-file sessions: the gather stream parsed from WRITE blocks, or
  // the scatter or find stream that READ blocks are cut from.
  std::shared_ptr<streams::GatherStream> gather;
  std::shared_ptr<streams::ScatterStream> scatter;
  // Sessions of the engine's URLs: the transfer session they belong to,
  // and for writes the file (entry, relative path, announced size, file
  // offset of stream position 0); a gather's children each have theirs.
  struct Stored {
    int64_t entry = 0;
    std::string relative;
    uint64_t size = 0;
    uint64_t base = 0;
  };
  std::string transferId;
  Stored stored;
  std::map<uint32_t, Stored> storedChildren;
  bool createFolders = false;
  std::string folderLines;
  bool shutDown = false;
  // A scatter or find session under readAheadReveals: the stream's bytes
  // its READ-AHEAD requests have revealed so far.
  bool revealing = false;
  uint64_t revealed = 0;
  // An OPEN of the next set replaces the fields above while late requests
  // of the previous set may still arrive: it holds this exclusively, every
  // other command holds it shared (taken before the role's mutex).
  std::shared_mutex stateMutex;
  ~Session() {
    if (fd >= 0) ::close(fd);
  }
};

// Paces bytes to a rate shared by its users.
class Pacer {
 public:
  void SetRate(int64_t bytesPerSecond) { rate_ = bytesPerSecond; }
  // Sleeps until n more bytes fit under the rate.
  void Take(uint64_t n) {
    if (rate_ <= 0) return;
    std::chrono::steady_clock::time_point due;
    {
      std::lock_guard lock(mutex_);
      auto now = std::chrono::steady_clock::now();
      if (next_ < now) next_ = now;
      next_ += std::chrono::microseconds(n * 1000000 / uint64_t(rate_));
      due = next_;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        due - std::chrono::steady_clock::now());
    if (wait.count() > 0) SleepUnlessStopping(int(wait.count()));
  }

 private:
  std::mutex mutex_;
  int64_t rate_ = 0;
  std::chrono::steady_clock::time_point next_{};
};

// The path of a request as the library encoded it ("+" for a blank, "%XX"
// for other bytes), decoded from the raw target.
std::string DecodedPath(const httplib::Request& request) {
  const std::string& target = request.target.empty() ? request.path : request.target;
  const std::string raw = target.substr(0, target.find('?'));
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out += ' ';
    } else if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(uint8_t(raw[i + 1])) &&
               std::isxdigit(uint8_t(raw[i + 2]))) {
      out += char(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// An engine URL's path: "...acc/io/<n>[/<rest>]" or "...acc/cf/<n>".
struct EngineUrl {
  bool createFolders = false;
  int64_t entry = 0;
  std::string rest;  // after "<n>/"
  // Writes: "<size>/<offset>[/<relative>]".
  bool ParseWrite(uint64_t* size, uint64_t* offset, std::string* relative) const {
    size_t a = rest.find('/');
    if (a == std::string::npos || a == 0) return false;
    size_t b = rest.find('/', a + 1);
    std::string sizeText = rest.substr(0, a);
    std::string offsetText = rest.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    if (offsetText.empty() || sizeText.find_first_not_of("0123456789") != std::string::npos ||
        offsetText.find_first_not_of("0123456789") != std::string::npos)
      return false;
    *size = std::stoull(sizeText);
    *offset = std::stoull(offsetText);
    *relative = b == std::string::npos ? std::string() : rest.substr(b + 1);
    return true;
  }
};

std::optional<EngineUrl> ParseEngineUrl(const std::string& path) {
  EngineUrl url;
  size_t at = path.find("acc/io/");
  if (at == std::string::npos) {
    at = path.find("acc/cf/");
    if (at == std::string::npos) return std::nullopt;
    url.createFolders = true;
  }
  at += 7;
  size_t end = path.find('/', at);
  std::string number = path.substr(at, end == std::string::npos ? end : end - at);
  if (number.empty() || number.size() > 9 ||
      number.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  url.entry = std::stoll(number);
  if (end != std::string::npos) url.rest = path.substr(end + 1);
  return url;
}

// Makes the folder of a "CREATE_FOLDER:<n>:<relative>" text; false when the
// text is not one or names no place of the session.
bool MakeFolderOf(const std::string& transferId, const std::string& text) {
  static const std::string kPrefix = "CREATE_FOLDER:";
  if (text.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  size_t colon = text.find(':', kPrefix.size());
  if (colon == std::string::npos) return false;
  std::string number = text.substr(kPrefix.size(), colon - kPrefix.size());
  if (number.empty() || number.size() > 9 ||
      number.find_first_not_of("0123456789") != std::string::npos)
    return false;
  std::filesystem::path folder =
      sessions::UploadTarget(transferId, std::stoll(number), text.substr(colon + 1));
  if (folder.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return !ec;
}

class AccelerationRole : public Role {
 public:
  std::vector<std::string> Knobs() const override {
    return {"root",           "maxConnections",   "qosLimit",       "qosGuarantee",
            "connectionRate", "totalRate",        "neverAnswerNop", "ignoreShutdown",
            "messages",       "recordInLocation", "faults",         "findRenames",
            "shutdown",       "refuseChildren",   "refuseFiles",    "refuseFinds",
            "ackMessageIds",  "readAheadReveals"};
  }

  void Configure(const Json& section, const Environment& env) override {
    const std::string where = "acceleration";
    if (section.is_null()) return;
    CheckKnobs(section, Knobs(), where);
    root_ = KnobText(section, "root", "", where);
    maxConnections_ = uint32_t(KnobInt(section, "maxConnections", -1, where));
    qosLimit_ = uint64_t(KnobInt(section, "qosLimit", -1, where));
    qosGuarantee_ = uint64_t(KnobInt(section, "qosGuarantee", -1, where));
    connectionRate_ = KnobInt(section, "connectionRate", 0, where);
    int64_t totalRate = KnobInt(section, "totalRate", 0, where);
    total_.SetRate(totalRate);
    totalRateSet_ = totalRate > 0;
    neverAnswerNop_ = KnobBool(section, "neverAnswerNop", false, where);
    readAheadReveals_ = KnobInt(section, "readAheadReveals", 0, where);
    if (readAheadReveals_ < 0) throw ScenarioError(where + ".readAheadReveals: a byte count");
    ignoreShutdown_ = KnobBool(section, "ignoreShutdown", false, where);
    recordInLocation_ = KnobBool(section, "recordInLocation", false, where);
    const std::string ackIds = KnobText(section, "ackMessageIds", "session", where);
    if (ackIds == "session")
      ackIds_ = AckIds::kSession;
    else if (ackIds == "handle")
      ackIds_ = AckIds::kHandle;
    else if (ackIds == "prefix")
      ackIds_ = AckIds::kPrefix;
    else
      throw ScenarioError(where + ".ackMessageIds: session, handle or prefix");
    if (section.contains("findRenames")) {
      const Json& renames = section["findRenames"];
      if (!renames.is_object()) throw ScenarioError(where + ".findRenames: expected an object");
      for (const auto& [listed, sent] : renames.items()) {
        if (!sent.is_string())
          throw ScenarioError(where + ".findRenames." + listed + ": expected a text");
        findRenames_[listed] = sent.get<std::string>();
      }
    }
    refuseChildren_ = NameList(section, "refuseChildren", where);
    refuseFiles_ = NameList(section, "refuseFiles", where);
    refuseFinds_ = NameList(section, "refuseFinds", where);
    if (section.contains("shutdown")) {
      const std::string at = where + ".shutdown";
      CheckKnobs(section["shutdown"],
                 {"afterBlocks", "atPosition", "code", "text", "holdAck", "ackGate", "gate"}, at);
      if (section["shutdown"].contains("afterBlocks") && section["shutdown"].contains("atPosition"))
        throw ScenarioError(at + ": afterBlocks and atPosition exclude each other");
      shutdownAtPosition_ = KnobInt(section["shutdown"], "atPosition", -1, at);
      if (section["shutdown"].contains("atPosition") && shutdownAtPosition_ < 0)
        throw ScenarioError(at + ".atPosition: a byte position");
      shutdownGate_ = KnobText(section["shutdown"], "gate", "", at);
      shutdownHoldAck_ = KnobBool(section["shutdown"], "holdAck", false, at);
      shutdownAckGate_ = KnobText(section["shutdown"], "ackGate", "", at);
      shutdownAfterBlocks_ = KnobInt(section["shutdown"], "afterBlocks", 0, at);
      shutdownCode_ = uint32_t(KnobInt(section["shutdown"], "code", 0, at));
      shutdownText_ = KnobText(section["shutdown"], "text", "", at);
      shutdownSet_ = true;
    }
    if (section.contains("messages")) {
      const Json& list = section["messages"];
      if (!list.is_array()) throw ScenarioError(where + ".messages: expected a list");
      for (size_t i = 0; i < list.size(); ++i) {
        std::string at = where + ".messages[" + std::to_string(i) + "]";
        CheckKnobs(list[i], {"text", "value", "child"}, at);
        messages_.push_back({KnobText(list[i], "text", "", at),
                             uint32_t(KnobInt(list[i], "value", 0, at)),
                             int32_t(KnobInt(list[i], "child", -1, at))});
      }
    }
    if (section.contains("faults")) {
      const Json& list = section["faults"];
      if (!list.is_array()) throw ScenarioError(where + ".faults: expected a list");
      static const std::vector<std::string> kinds = {
          "result",      "status",          "delayMs",        "closeMidBody",   "wrongCrc",
          "shortRecord", "malformedRecord", "noServerHeader", "cutAfterRecord", "cutRequestBody",
          "held"};
      for (size_t i = 0; i < list.size(); ++i) {
        std::string at = where + ".faults[" + std::to_string(i) + "]";
        CheckKnobs(list[i],
                   {"command", "from", "times", "fromPosition", "toPosition", "firstSession",
                    "kind", "value", "gate", "messageId", "messageText"},
                   at);
        Fault f;
        f.command = KnobText(list[i], "command", "*", at);
        f.from = KnobInt(list[i], "from", 1, at);
        f.times = KnobInt(list[i], "times", 1, at);
        f.fromPosition = KnobInt(list[i], "fromPosition", -1, at);
        if (list[i].contains("fromPosition") &&
            (list[i].contains("from") || list[i].contains("times") || f.fromPosition < 0))
          throw ScenarioError(at + ".fromPosition: a byte position, without from and times");
        f.toPosition = KnobInt(list[i], "toPosition", -1, at);
        if (list[i].contains("toPosition") &&
            (!list[i].contains("fromPosition") || f.toPosition <= f.fromPosition))
          throw ScenarioError(at + ".toPosition: a byte position past fromPosition");
        f.firstSession = KnobBool(list[i], "firstSession", false, at);
        f.kind = KnobText(list[i], "kind", "", at);
        f.value = KnobInt(list[i], "value", 0, at);
        f.gate = KnobText(list[i], "gate", "", at);
        f.messageId = KnobInt(list[i], "messageId", -1, at);
        if (list[i].contains("messageId") &&
            (f.messageId < 0 || f.command != "MSG" || list[i].contains("fromPosition")))
          throw ScenarioError(at + ".messageId: a message id, for MSG, without fromPosition");
        f.messageText = KnobText(list[i], "messageText", "", at);
        if (list[i].contains("messageText") &&
            (f.messageText.empty() || f.command != "MSG" || list[i].contains("fromPosition") ||
             list[i].contains("messageId")))
          throw ScenarioError(at +
                              ".messageText: a text, for MSG, without fromPosition or messageId");
        if (std::find(kinds.begin(), kinds.end(), f.kind) == kinds.end())
          throw ScenarioError(at + ".kind: unknown fault \"" + f.kind + "\"");
        bool known = f.command == "*";
        for (uint32_t c : {0u, 1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u})
          known = known || f.command == CommandName(c);
        if (!known) throw ScenarioError(at + ".command: unknown command \"" + f.command + "\"");
        faults_.push_back(f);
      }
    }
    (void)env;
  }

  std::vector<Route> Routes() override {
    Route route{"*", std::regex(".*"), [this](Exchange& e) { return Serve(e); }};
    if (std::any_of(faults_.begin(), faults_.end(),
                    [](const Fault& f) { return f.kind == "cutRequestBody"; })) {
      route.cutBody = [this](const httplib::Request& request, std::string_view head, Json& note) {
        return CutBody(request, head, note);
      };
    }
    return {route};
  }

 private:
  using SessionPtr = std::shared_ptr<Session>;

  // "cutRequestBody" numbers the requests of its command as they arrive,
  // before their bodies are read; the connection drops after half the
  // announced body (or `value` bytes when above 0), and the request never
  // reaches the other faults.
  std::optional<uint64_t> CutBody(const httplib::Request& request, std::string_view head,
                                  Json& note) {
    QueryRecord q;
    if (!request.has_param("plov_q") || !DecodeQuery(request.get_param_value("plov_q"), q))
      return std::nullopt;
    const Carried carried = CarriedMessages(q, std::string(head));
    std::lock_guard lock(mutex_);
    const int64_t n = ++arrived_[q.command];
    for (auto& f : faults_) {
      if (f.kind != "cutRequestBody" || !Selects(f, q, n, carried)) continue;
      note = {{"command", CommandName(q.command)}, {"position", q.position}, {"length", q.length}};
      if (f.value > 0) return uint64_t(f.value);
      return std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10) / 2;
    }
    return std::nullopt;
  }

  // The text messages a MSG request carries (in the body's lines, or the
  // part of them read so far): their ids and texts.
  struct Carried {
    std::vector<uint32_t> ids;
    std::vector<std::string> texts;
  };
  static Carried CarriedMessages(const QueryRecord& q, const std::string& body) {
    Carried carried;
    if (q.command != kCommandMsg) return carried;
    for (const Message& m : BodyMessages(body)) {
      if (m.type != plov::codec::kMessageTypeText || m.payload.size() < 16) continue;
      carried.ids.push_back(
          plov::codec::GetU32(reinterpret_cast<const uint8_t*>(m.payload.data())));
      carried.texts.push_back(m.payload.substr(16));
    }
    return carried;
  }

  // Whether the fault is for this request, the `n`th of its command (a
  // fault of the first session takes the session of the first request it
  // selects; a fault of a message id or text numbers only the requests
  // carrying that message). Under mutex_.
  static bool Selects(Fault& f, const QueryRecord& q, int64_t n, const Carried& carried) {
    if (f.command != "*" && f.command != CommandName(q.command)) return false;
    if (f.firstSession && f.session != 0 && f.session != q.descriptor) return false;
    if (f.messageId >= 0) {
      const auto& ids = carried.ids;
      if (std::find(ids.begin(), ids.end(), uint32_t(f.messageId)) == ids.end()) return false;
      n = ++f.carried;
    }
    if (!f.messageText.empty()) {
      const auto& texts = carried.texts;
      if (std::none_of(texts.begin(), texts.end(), [&](const std::string& t) {
            return t.find(f.messageText) != std::string::npos;
          }))
        return false;
      n = ++f.carried;
    }
    const bool selects = f.fromPosition >= 0
                             ? q.position >= uint64_t(f.fromPosition) &&
                                   (f.toPosition < 0 || q.position < uint64_t(f.toPosition))
                             : n >= f.from && n < f.from + f.times;
    if (selects && f.firstSession) f.session = q.descriptor;
    return selects;
  }

  // The faults of this request (its command's count is taken here).
  std::vector<Fault> FaultsFor(const QueryRecord& q, const std::string& body) {
    const Carried carried = CarriedMessages(q, body);
    std::lock_guard lock(mutex_);
    int64_t n = ++counts_[q.command];
    std::vector<Fault> out;
    for (auto& f : faults_)
      if (f.kind != "cutRequestBody" && Selects(f, q, n, carried)) out.push_back(f);
    return out;
  }

  static const Fault* Find(const std::vector<Fault>& faults, const char* kind) {
    for (const auto& f : faults)
      if (f.kind == kind) return &f;
    return nullptr;
  }

  std::optional<Reply> Serve(Exchange& exchange) {
    const auto& request = exchange.request;
    if (!request.has_param("plov_q")) return std::nullopt;
    QueryRecord q;
    if (!DecodeQuery(request.get_param_value("plov_q"), q)) {
      exchange.note = {{"error", "query record does not decode"}};
      Reply bad;
      bad.status = 400;
      return bad;
    }
    std::vector<Fault> faults = FaultsFor(q, request.body);
    // Requests of its kind being served at once, this one included.
    // A paced READ's body is served after this returns: its count is handed
    // over to the body's stream (`handedOver`), which ends it.
    struct InFlight {
      std::atomic<int>& n;
      int now;
      bool handedOver = false;
      explicit InFlight(std::atomic<int>& count) : n(count), now(++count) {}
      ~InFlight() {
        if (!handedOver) --n;
      }
    } inFlight(q.command == kCommandWrite || q.command == kCommandRead ? dataInFlight_
                                                                       : controlInFlight_);
    // Taken before this request's own reply can be the first shutdown.
    const bool afterShutdown = shutdownReplied_.load();
    exchange.note = {{"command", CommandName(q.command)},
                     {"descriptor", q.descriptor},
                     {"position", q.position},
                     {"length", q.length},
                     {"sequence", q.sequence},
                     {"rtt", q.rtt},
                     {"threads", q.threads},
                     {"inboundId", q.inboundId},
                     {"inFlight", inFlight.now}};
    if (afterShutdown && IsDataCommand(q.command))
      exchange.note["dataAfterShutdown"] = ++dataAfterShutdown_;
    if (const Fault* f = Find(faults, "status")) {
      Reply r;
      r.status = int(f->value);
      if (r.status == 407) r.SetHeader("Proxy-Authenticate", "Basic realm=\"tessaro-peer\"");
      return r;
    }
    if (q.command == kCommandNop && neverAnswerNop_) {
      while (SleepUnlessStopping(100)) {
      }
      Reply r;
      r.status = 503;
      return r;
    }
    ReplyRecord reply;
    reply.maxConnections = maxConnections_;
    reply.qosLimit = qosLimit_;
    reply.qosGuarantee = qosGuarantee_;
    Reply out;
    std::string body;
    SessionPtr session;
    if (q.command == kCommandOpen) {
      session = Open(q, request, reply, body, exchange);
    } else {
      session = Lookup(q);
      if (!session) {
        reply.result = kResultReset;
        exchange.note["error"] = "unknown session or wrong key";
      } else {
        reply.descriptor = session->descriptor;
        if (shutdownHoldAck_ && q.command == kCommandMsg && (q.flags & kQueryFlagAckRemoteError) &&
            ShutDownNow(q, session)) {
          // The acknowledgement of the server's shutdown gets no answer
          // until the gate opens or the peer stops.
          exchange.note["ackHeld"] = true;
          Reply r;
          r.status = 503;
          r.holdUntil = shutdownAckGate_;
          return r;
        }
        if (ShutDownNow(q, session)) {
          reply.result = kResultShutdown;
          body = ShutdownLine();
          exchange.note["shutdown"] = shutdownCode_;
          shutdownReplied_ = true;
        } else {
          Dispatch(q, request, session, reply, body, out, exchange);
        }
      }
    }
    if (const Fault* f = Find(faults, "result")) reply.result = int32_t(f->value);
    if (Find(faults, "wrongCrc")) reply.dataCrc ^= 0x5A5A5A5Au;
    // The delay is served while the request counts as in flight.
    if (const Fault* f = Find(faults, "delayMs")) SleepUnlessStopping(int(f->value));
    if (Find(faults, "closeMidBody")) {
      uint64_t length = out.stream ? out.streamLength : body.size();
      out.closeAfterBytes = length / 2;
      if (!out.stream) {
        out.body = body;
        body.clear();
      }
    }
    if (Find(faults, "cutAfterRecord") && !out.stream) {
      // The record (in a header) is whole; the body it announces never comes.
      out.body = body.empty() ? std::string("\r\n") : body;
      body.clear();
      out.closeAfterBytes = 0;
    }
    if (!out.stream && out.body.empty()) out.body = std::move(body);
    std::string text;
    if (Find(faults, "shortRecord")) {
      uint8_t b[kReplyRecordSize];
      ReplyBytes(reply, b);
      text = EncodeRecord(b, kReplyRecordSize - 8, Seed());
    } else if (Find(faults, "malformedRecord")) {
      text = std::string(160, '*');
    } else {
      text = EncodeReply(reply, Seed());
    }
    if (!Find(faults, "noServerHeader")) {
      if (recordInLocation_) {
        out.SetHeader("Server", "tessaro-peer");
        out.SetHeader("Location", "http://127.0.0.1/reply?plov_q=" + text);
      } else {
        out.SetHeader("Server", std::string(kServerMarker) + " " + text);
      }
    }
    if (!out.stream && out.closeAfterBytes && out.body.empty()) out.closeAfterBytes.reset();
    out.SetHeader("Content-Type", "application/octet-stream");
    if (const Fault* f = Find(faults, "held")) out.holdUntil = f->gate;
    if (out.stream) inFlight.handedOver = true;
    return out;
  }

  // Whether the server has shut this session down (the knob picks the
  // session of the data block after the first N, once its gate is open).
  bool ShutDownNow(const QueryRecord& q, const SessionPtr& session) {
    std::lock_guard lock(mutex_);
    const bool data = q.command == kCommandWrite || q.command == kCommandRead;
    const bool byPosition = shutdownAtPosition_ >= 0;
    const bool belowCut = byPosition && q.position < uint64_t(shutdownAtPosition_);
    if (shutdownSet_ && !shutdownUsed_ && data &&
        (byPosition ? !belowCut : ++dataBlocks_ > shutdownAfterBlocks_) &&
        (shutdownGate_.empty() || GateOpen(shutdownGate_))) {
      shutdownUsed_ = true;
      session->shutDown = true;
    }
    // Cut at a position, the session's blocks before it are taken.
    if (data && belowCut) return false;
    return session->shutDown;
  }

  static bool IsDataCommand(uint32_t command) {
    return command == kCommandWrite || command == kCommandRead || command == kCommandReadAck ||
           command == kCommandReadAhead;
  }

  // The server's error signal: its code and text.
  std::string ShutdownLine() {
    Message m;
    m.type = plov::codec::kMessageTypeErrorSignal;
    m.word = shutdownCode_;
    m.payload = shutdownText_;
    return plov::codec::EncodeMessage(m, Seed()) + "\r\n";
  }

  uint32_t Seed() {
    std::lock_guard lock(mutex_);
    return uint32_t(random_());
  }

  // The message id a MSG reply names as acknowledged (the role's mutex held).
  uint32_t AcknowledgedId(const Session& s) const {
    switch (ackIds_) {
      case AckIds::kHandle:
        return s.handleLastInboundId;
      case AckIds::kPrefix: {
        uint32_t n = 0xFFFFFFFFu;
        for (uint32_t id : s.takenIds) {
          if (id != n + 1) break;
          n = id;
        }
        return n;
      }
      case AckIds::kSession:
        break;
    }
    return s.lastInboundId;
  }

  SessionPtr Lookup(const QueryRecord& q) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(q.descriptor);
    if (it == sessions_.end()) return nullptr;
    if (std::memcmp(it->second->key, q.key, kKeySize) != 0) return nullptr;
    return it->second;
  }

  // The file of an object path under the root, or empty for a path that
  // would leave it.
  std::filesystem::path FileOf(const std::string& object) const {
    return streams::FileUnder(root_, object);
  }

  static std::vector<Message> BodyMessages(const std::string& body) {
    std::vector<Message> out;
    size_t at = 0;
    while (at < body.size()) {
      size_t end = body.find("\r\n", at);
      std::string_view line(body.data() + at, (end == std::string::npos ? body.size() : end) - at);
      at = end == std::string::npos ? body.size() : end + 2;
      if (line.empty()) continue;
      Message m;
      if (plov::codec::DecodeMessage(line, m)) out.push_back(std::move(m));
    }
    return out;
  }

  SessionPtr Open(const QueryRecord& q, const httplib::Request& request, ReplyRecord& reply,
                  std::string& body, Exchange& exchange) {
    SessionPtr session;
    std::unique_lock<std::shared_mutex> state;
    if (q.descriptor > 0) {
      session = Lookup(q);
      if (!session) {
        reply.result = kResultReset;
        return nullptr;
      }
      state = std::unique_lock(session->stateMutex);
      std::lock_guard lock(mutex_);
      if (session->fd >= 0) ::close(session->fd);
      session->fd = -1;
      session->received = RangeSet();
      session->filePointer = session->acknowledged = 0;
      session->handleLastInboundId = 0xFFFFFFFFu;
    } else {
      session = std::make_shared<Session>();
      std::lock_guard lock(mutex_);
      session->descriptor = nextDescriptor_++;
      for (auto& b : session->key) b = uint8_t(random_());
      session->outbound = messages_;
    }
    // A create-folder session that the next open of its descriptor
    // replaces makes its folders as a close would.
    MakeFoldersOfLines(*session, exchange);
    session->openMode = q.openMode;
    session->path = request.path;
    session->gather.reset();
    session->scatter.reset();
    session->transferId.clear();
    session->stored = {};
    session->storedChildren.clear();
    session->createFolders = false;
    session->folderLines.clear();
    uint64_t startOffset = 0;
    std::string resumePath;
    std::string openText;
    std::map<uint32_t, std::string> children;
    for (const Message& m : BodyMessages(request.body)) {
      if (m.type == plov::codec::kMessageTypeOpenNumber && m.payload.size() >= 8) {
        startOffset = plov::codec::GetU64(reinterpret_cast<const uint8_t*>(m.payload.data()));
        resumePath = m.payload.substr(8);
      }
      if (m.type == plov::codec::kMessageTypeOpenText) openText = m.payload;
      if (m.type == plov::codec::kMessageTypeChild) children[m.word] = m.payload;
    }
    if (startOffset != 0 || !resumePath.empty())
      exchange.note["openNumber"] = {{"offset", startOffset}, {"text", resumePath}};
    Where where{root_, request.path, nullptr};
    // Without a root of its own the role serves the engine's URLs.
    std::optional<EngineUrl> engine;
    if (root_.empty()) engine = ParseEngineUrl(DecodedPath(request));
    if (engine) {
      // The engine's URLs serve and store only for a live transfer session.
      exchange.note["engineUrl"] = true;
      if (!sessions::IsLive(openText)) {
        reply.result = kResultRefused;
        exchange.note["error"] = "the open text is not a live transfer session";
        return nullptr;
      }
      session->transferId = openText;
      session->stored.entry = engine->entry;
      if (q.openMode & kOpenFind) {
        std::filesystem::path entry = sessions::DownloadEntry(openText, engine->entry);
        if (entry.empty()) {
          reply.result = kResultReset;
          exchange.note["error"] = "no such entry";
          return nullptr;
        }
        if (Refuses(refuseFinds_, entry.filename().string())) {
          reply.result = kResultRefused;
          exchange.note["error"] = "find refused";
          return nullptr;
        }
        where.root = entry.parent_path().string();
        where.path = entry.filename().string();
      } else if (q.openMode & kOpenMultiFile) {
        for (const auto& [index, name] : children) {
          Session::Stored stored;
          std::filesystem::path file;
          if (EngineChild(openText, name, &stored, &file)) session->storedChildren[index] = stored;
        }
        where.resolve =
            [openText, refused = refuseChildren_](
                const std::string& name) -> std::optional<streams::GatherStream::Target> {
          Session::Stored stored;
          std::filesystem::path file;
          if (!EngineChild(openText, name, &stored, &file) || Refuses(refused, stored.relative))
            return std::nullopt;
          return streams::GatherStream::Target{file, stored.base};
        };
      }
    }
    if (q.openMode & (kOpenMultiFile | kOpenFind))
      return OpenStreams(q, request, session, where, children, resumePath, startOffset, reply, body,
                         exchange);
    if (engine) return OpenEngineWrite(q, *engine, session, reply, exchange);
    std::filesystem::path file = FileOf(request.path);
    if (file.empty()) {
      reply.result = kResultRefused;
      exchange.note["error"] = "path refused";
      return nullptr;
    }
    if (q.openMode & kOpenWrite) {
      std::error_code ec;
      std::filesystem::create_directories(file.parent_path(), ec);
      session->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    } else {
      session->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (session->fd < 0) {
      reply.result = kResultReset;
      exchange.note["error"] = "cannot open " + file.string();
      return nullptr;
    }
    struct stat st {};
    ::fstat(session->fd, &st);
    session->fileSize = uint64_t(st.st_size);
    session->filePointer = startOffset;
    Accept(session, reply);
    if (q.openMode & kOpenRead) {
      reply.flags |= kReplyFlagEndSequence;
      reply.endSequence = session->fileSize;
    }
    if (PendingOut(*session)) reply.flags |= kReplyFlagMessages;
    (void)body;
    return session;
  }

  // Makes the folders that a create-folder session's lines name, when it
  // is one, and notes them.
  static void MakeFoldersOfLines(const Session& s, Exchange& exchange) {
    if (!s.createFolders) return;
    Json made = Json::array();
    size_t at = 0;
    while (at < s.folderLines.size()) {
      size_t end = s.folderLines.find('\n', at);
      if (end == std::string::npos) end = s.folderLines.size();
      std::string line = s.folderLines.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty())
        made.push_back({{"line", line}, {"made", MakeFolderOf(s.transferId, line)}});
      at = end + 1;
    }
    exchange.note["folders"] = made;
  }

  // Opens a gather, scatter or find session; the child statuses (and
  // scatter sizes) go back as body lines.
  // Where a multi-file session's files are: a find lists `path` below
  // `root`; a gather's children land below `root`, or where `resolve` says.
  struct Where {
    std::string root;
    std::string path;
    streams::GatherStream::Resolver resolve;
  };

  // A knob's list of relative paths, each a non-empty text.
  static std::vector<std::string> NameList(const Json& section, const char* knob,
                                           const std::string& where) {
    std::vector<std::string> out;
    if (!section.contains(knob)) return out;
    const Json& list = section[knob];
    const std::string at = where + "." + knob;
    if (!list.is_array()) throw ScenarioError(at + ": expected a list");
    for (const Json& name : list) {
      if (!name.is_string() || name.get<std::string>().empty())
        throw ScenarioError(at + ": expected texts");
      out.push_back(name.get<std::string>());
    }
    return out;
  }

  // Whether a gather child or file of this relative path is refused by the
  // scenario.
  static bool Refuses(const std::vector<std::string>& refused, const std::string& relative) {
    for (const std::string& name : refused) {
      if (relative == name ||
          (relative.size() > name.size() &&
           relative.compare(relative.size() - name.size(), name.size(), name) == 0 &&
           relative[relative.size() - name.size() - 1] == '/'))
        return true;
    }
    return false;
  }

  // A gather child of the engine: its URL names entry, size, offset and
  // relative path; the file is the upload's place for it.
  static bool EngineChild(const std::string& transferId, const std::string& name,
                          Session::Stored* stored, std::filesystem::path* file) {
    std::optional<EngineUrl> url = ParseEngineUrl(name);
    if (!url || url->createFolders ||
        !url->ParseWrite(&stored->size, &stored->base, &stored->relative))
      return false;
    stored->entry = url->entry;
    *file = sessions::UploadTarget(transferId, url->entry, stored->relative);
    return !file->empty();
  }

  // A write of the engine: one file from its offset, or create-folder lines.
  SessionPtr OpenEngineWrite(const QueryRecord& q, const EngineUrl& url, const SessionPtr& session,
                             ReplyRecord& reply, Exchange& exchange) {
    if (!(q.openMode & kOpenWrite)) {
      reply.result = kResultRefused;
      exchange.note["error"] = "the engine's URLs are read by find only";
      return nullptr;
    }
    session->fileSize = 0;
    session->filePointer = 0;
    if (url.createFolders) {
      session->createFolders = true;
      Accept(session, reply);
      return session;
    }
    Session::Stored& stored = session->stored;
    std::filesystem::path file;
    if (url.ParseWrite(&stored.size, &stored.base, &stored.relative))
      file = sessions::UploadTarget(session->transferId, url.entry, stored.relative);
    // A file entry's URL holds no relative path: its name stands for it.
    if (!file.empty() &&
        Refuses(refuseFiles_, stored.relative.empty() ? file.filename().string() : stored.relative))
      file.clear();
    if (file.empty()) {
      reply.result = kResultRefused;
      exchange.note["error"] = "no place for the file";
      return nullptr;
    }
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    session->fd =
        ::open(file.c_str(),
               O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (stored.base ? 0 : O_TRUNC), 0600);
    if (session->fd >= 0 && stored.base > 0 && ::ftruncate(session->fd, off_t(stored.base)) != 0) {
      ::close(session->fd);
      session->fd = -1;
    }
    if (session->fd < 0) {
      reply.result = kResultReset;
      exchange.note["error"] = "cannot open " + file.string();
      return nullptr;
    }
    exchange.note["target"] = file.string();
    exchange.note["base"] = stored.base;
    sessions::NoteFile(session->transferId, stored.entry, stored.relative, stored.size,
                       stored.base);
    Accept(session, reply);
    if (PendingOut(*session)) reply.flags |= kReplyFlagMessages;
    return session;
  }

  // Tells the transfer role what a gather of the engine holds now.
  static void NoteGather(const Session& s) {
    if (!s.gather || s.transferId.empty()) return;
    std::vector<streams::GatherStream::Progress> progress = s.gather->ChildProgress();
    const auto& children = s.gather->children();
    for (const auto& [index, stored] : s.storedChildren) {
      if (index >= progress.size() || index >= children.size() ||
          children[index].status != streams::kChildAccepted)
        continue;
      if (progress[index].abandoned)
        sessions::NoteAbandoned(s.transferId, stored.entry, stored.relative);
      else
        sessions::NoteFile(s.transferId, stored.entry, stored.relative, stored.size,
                           stored.base + progress[index].bytes);
    }
  }

  SessionPtr OpenStreams(const QueryRecord& q, const httplib::Request& request,
                         const SessionPtr& session, const Where& where,
                         const std::map<uint32_t, std::string>& children,
                         const std::string& resumePath, uint64_t startOffset, ReplyRecord& reply,
                         std::string& body, Exchange& exchange) {
    (void)request;
    auto line = [this](uint32_t index, uint32_t status, const uint64_t* size) {
      Message m;
      m.type = plov::codec::kMessageTypeChild;
      m.word = index;
      m.payload.assign(size ? 12 : 4, '\0');
      auto* p = reinterpret_cast<uint8_t*>(m.payload.data());
      plov::codec::PutU32(p, status);
      if (size) plov::codec::PutU64(p + 4, *size);
      return plov::codec::EncodeMessage(m, Seed()) + "\r\n";
    };
    Json statuses = Json::array();
    if (q.openMode & kOpenWrite) {
      auto gather = std::make_shared<streams::GatherStream>();
      if (where.resolve)
        gather->Open(children, where.resolve);
      else
        gather->Open(where.root, children);
      for (const auto& [index, name] : children) {
        uint32_t status = gather->children()[index].status;
        body += line(index, status, nullptr);
        statuses.push_back({{"index", index}, {"name", name}, {"status", status}});
      }
      session->gather = gather;
      session->fileSize = 0;
      NoteGather(*session);
    } else {
      auto scatter = std::make_shared<streams::ScatterStream>();
      if (q.openMode & kOpenFind) {
        const std::string& path = where.path;
        if (!scatter->LayOutFind(where.root, path, resumePath, startOffset, findRenames_)) {
          reply.result = kResultReset;
          exchange.note["error"] = "nothing to find at " + path;
          return nullptr;
        }
        statuses = scatter->items().size();
      } else {
        scatter->LayOutScatter(where.root, children);
        for (const auto& [index, name] : children) {
          const auto& item = scatter->items()[index];
          body += line(index, item.status, &item.size);
          statuses.push_back({{"index", index}, {"name", name}, {"status", item.status}});
        }
      }
      session->scatter = scatter;
      session->fileSize = scatter->total();
      session->revealing = readAheadReveals_ > 0;
      session->revealed = 0;
      AnnounceEnd(*session, reply);
    }
    exchange.note["children"] = statuses;
    session->filePointer = 0;
    Accept(session, reply);
    if (PendingOut(*session)) reply.flags |= kReplyFlagMessages;
    return session;
  }

  // Registers an opened session and fills the reply's session fields.
  void Accept(const SessionPtr& session, ReplyRecord& reply) {
    {
      std::lock_guard lock(mutex_);
      sessions_[session->descriptor] = session;
    }
    reply.result = 0;
    reply.descriptor = session->descriptor;
    reply.fileSize = session->fileSize;
    std::memcpy(reply.key, session->key, kKeySize);
  }

  // The stream's end as a reading session's replies name it: the whole
  // stream, or under readAheadReveals what has been revealed of it, marked
  // the end only once that is all of it.
  void AnnounceEnd(const Session& s, ReplyRecord& reply) {
    std::lock_guard lock(mutex_);
    const uint64_t end = s.revealing ? s.revealed : s.fileSize;
    reply.endSequence = end;
    if (end >= s.fileSize)
      reply.flags |= kReplyFlagEndSequence;
    else
      reply.flags &= ~kReplyFlagEndSequence;
  }

  bool PendingOut(const Session& s) {
    std::lock_guard lock(mutex_);
    return s.outboundSent < s.outbound.size();
  }

  // The next message for the client as one body line, when one is waiting.
  std::string NextOutLine(Session& s) {
    std::lock_guard lock(mutex_);
    if (s.outboundSent >= s.outbound.size()) return {};
    const OutMessage& o = s.outbound[s.outboundSent];
    Message m;
    m.type = plov::codec::kMessageTypeText;
    m.flags = 0x80000000u;
    std::string payload(16, '\0');
    auto* p = reinterpret_cast<uint8_t*>(payload.data());
    plov::codec::PutU32(p, uint32_t(s.outboundSent));
    plov::codec::PutU32(p + 4, uint32_t(o.child));
    plov::codec::PutU32(p + 8, o.value);
    m.payload = payload + o.text;
    ++s.outboundSent;
    return plov::codec::EncodeMessage(m, uint32_t(random_())) + "\r\n";
  }

  void Dispatch(const QueryRecord& q, const httplib::Request& request, const SessionPtr& s,
                ReplyRecord& reply, std::string& body, Reply& out, Exchange& exchange) {
    std::shared_lock state(s->stateMutex);
    reply.result = 0;
    {
      std::lock_guard lock(mutex_);
      if (s->closed) {
        if (q.command != kCommandClose) {
          reply.result = kResultReset;
          exchange.note["error"] = "session closed";
          exchange.note["afterClose"] = ++s->afterClose;
        }
        return;
      }
    }
    bool reading = (s->openMode & kOpenRead) != 0;
    if (reading) AnnounceEnd(*s, reply);
    switch (q.command) {
      case kCommandNop:
        break;
      case kCommandWrite: {
        const std::string& data = request.body;
        uint32_t crc = platform::ComputeCrc32(0, data.data(), data.size());
        if (data.size() != q.length || crc != q.crc || reading) {
          reply.result = kResultBadData;
          exchange.note["error"] = "length or CRC mismatch";
          break;
        }
        Pace(data.size());
        if (s->gather) {
          std::string error;
          if (!s->gather->Add(q.position, data, &error)) {
            reply.result = kResultReset;
            exchange.note["error"] = error;
            break;
          }
          Json ends = Json::array();
          for (auto [index, abandoned] : s->gather->TakeEnds())
            ends.push_back({{"child", index}, {"abandoned", abandoned}});
          if (!ends.empty()) exchange.note["childEnds"] = ends;
          NoteGather(*s);
        } else if (s->createFolders) {
          std::lock_guard lock(mutex_);
          if (s->folderLines.size() < q.position + data.size())
            s->folderLines.resize(q.position + data.size());
          s->folderLines.replace(q.position, data.size(), data);
        } else if (::pwrite(s->fd, data.data(), data.size(), off_t(s->stored.base + q.position)) !=
                   ssize_t(data.size())) {
          reply.result = kResultBadData;
          break;
        }
        std::lock_guard lock(mutex_);
        s->received.Add(q.position, q.position + data.size());
        s->fileSize = std::max(s->fileSize, q.position + data.size());
        reply.sequence = q.position + data.size();
        if (!s->transferId.empty() && !s->gather && !s->createFolders)
          sessions::NoteFile(s->transferId, s->stored.entry, s->stored.relative, s->stored.size,
                             s->stored.base + s->received.Prefix());
        break;
      }
      case kCommandRead: {
        uint64_t end = std::min<uint64_t>(q.position + q.length, s->fileSize);
        uint64_t n = q.position < end ? end - q.position : 0;
        std::string data(s->scatter ? 0 : n, '\0');
        if (s->scatter ? !s->scatter->Read(q.position, n, &data)
                       : n && ::pread(s->fd, data.data(), n, off_t(q.position)) != ssize_t(n)) {
          reply.result = kResultBadData;
          break;
        }
        reply.dataCrc = platform::ComputeCrc32(0, data.data(), data.size());
        // The position a READ carries is taken as acknowledged, as a READ-ACK's.
        {
          std::lock_guard lock(mutex_);
          s->acknowledged = std::max(s->acknowledged, q.sequence);
        }
        reply.flags |= kReplyFlagReadAck;
        if (connectionRate_ > 0 || totalPaced()) {
          auto shared = std::make_shared<std::string>(std::move(data));
          int64_t rate = connectionRate_;
          auto started = std::make_shared<std::chrono::steady_clock::time_point>(
              std::chrono::steady_clock::now());
          out.streamLength = shared->size();
          // A paced READ is served until its body has gone, after the
          // handler returns: it counts as in flight (the handler's count,
          // handed over) until its last piece is handed out, before the
          // client can have it, so that a request the client sends once it
          // has the whole body never finds this one still counted; or until
          // the stream is dropped unfinished.
          auto counted = std::make_shared<std::atomic<bool>>(true);
          auto done = [this, counted] {
            if (counted->exchange(false)) --dataInFlight_;
          };
          auto serving = std::shared_ptr<void>(nullptr, [done](void*) { done(); });
          out.stream = [this, shared, rate, started, serving, done](uint64_t offset, char* buffer,
                                                                    size_t size) {
            size = std::min<size_t>({size, shared->size() - offset, 16384});
            if (rate > 0) {
              auto due =
                  *started + std::chrono::microseconds((offset + size) * 1000000 / uint64_t(rate));
              auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                  due - std::chrono::steady_clock::now());
              if (wait.count() > 0 && !SleepUnlessStopping(int(wait.count()))) return size_t(0);
            }
            total_.Take(size);
            std::memcpy(buffer, shared->data() + offset, size);
            if (offset + size >= shared->size()) done();
            return size;
          };
        } else {
          body = std::move(data);
        }
        return;  // the body is the data; no message line
      }
      case kCommandReadAck: {
        std::lock_guard lock(mutex_);
        s->acknowledged = std::max(s->acknowledged, q.sequence);
        exchange.note["acknowledged"] = s->acknowledged;
        break;
      }
      case kCommandReadAhead:
        if (s->revealing) {
          {
            std::lock_guard lock(mutex_);
            s->revealed = std::min(s->fileSize,
                                   std::max(s->revealed, q.position + uint64_t(readAheadReveals_)));
            exchange.note["revealed"] = s->revealed;
          }
          AnnounceEnd(*s, reply);
        }
        break;
      case kCommandSetFilePointer: {
        std::lock_guard lock(mutex_);
        s->filePointer = q.position;
        reply.sequence = q.position;
        break;
      }
      case kCommandMsg: {
        bool signalled = false;
        Json texts = Json::array();
        for (Message& m : BodyMessages(request.body)) {
          std::lock_guard lock(mutex_);
          if (m.type == plov::codec::kMessageTypeText && m.payload.size() >= 16) {
            uint32_t id = plov::codec::GetU32(reinterpret_cast<const uint8_t*>(m.payload.data()));
            if (s->lastInboundId == 0xFFFFFFFFu || id > s->lastInboundId) s->lastInboundId = id;
            if (s->handleLastInboundId == 0xFFFFFFFFu || id > s->handleLastInboundId)
              s->handleLastInboundId = id;
            s->takenIds.insert(id);
            texts.push_back(m.payload.substr(16));
            if (!s->transferId.empty()) MakeFolderOf(s->transferId, m.payload.substr(16));
          }
          if (m.type == plov::codec::kMessageTypeErrorSignal) signalled = true;
          s->inbound.push_back(std::move(m));
        }
        {
          // Another MSG of the session (a message offered again) may be
          // adding to the list meanwhile.
          std::lock_guard lock(mutex_);
          exchange.note["inbound"] = s->inbound.size();
        }
        exchange.note["texts"] = texts;
        if (signalled && ignoreShutdown_) {
          reply.result = kResultMore;
          return;
        }
        std::lock_guard lock(mutex_);
        reply.ackMessageId = AcknowledgedId(*s);
        break;
      }
      case kCommandClose: {
        std::lock_guard lock(mutex_);
        if ((s->openMode & kOpenWrite) &&
            (!s->received.Covers(q.position) || (s->gather && !s->gather->Complete(q.position)))) {
          reply.result = kResultMore;
          exchange.note["waiting"] = true;
          return;
        }
        if (s->fd >= 0) ::fsync(s->fd);
        MakeFoldersOfLines(*s, exchange);
        // A closed session stays known, so that a CLOSE whose reply was lost
        // is confirmed again; other commands on it are refused.
        s->closed = true;
        return;
      }
      default:
        reply.result = kResultRefused;
        return;
    }
    if (q.command == kCommandWrite || q.command == kCommandReadAck ||
        q.command == kCommandReadAhead || q.command == kCommandMsg ||
        q.command == kCommandSetFilePointer)
      body = NextOutLine(*s);
    if (PendingOut(*s)) reply.flags |= kReplyFlagMessages;
  }

  bool totalPaced() const { return totalRateSet_; }

  // Holds a WRITE's reply until its bytes fit under the rates.
  void Pace(uint64_t n) {
    auto start = std::chrono::steady_clock::now();
    total_.Take(n);
    if (connectionRate_ > 0) {
      auto due = start + std::chrono::microseconds(n * 1000000 / uint64_t(connectionRate_));
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          due - std::chrono::steady_clock::now());
      if (wait.count() > 0) SleepUnlessStopping(int(wait.count()));
    }
  }

  // Data requests (WRITE, READ) and the others being served at once.
  std::atomic<int> dataInFlight_{0};
  std::atomic<int> controlInFlight_{0};
  std::mutex mutex_;
  std::mt19937_64 random_{std::random_device{}()};
  std::map<int32_t, SessionPtr> sessions_;
  std::map<uint32_t, int64_t> counts_;
  int32_t nextDescriptor_ = 1;
  std::string root_;
  uint32_t maxConnections_ = 0xFFFFFFFFu;
  uint64_t qosLimit_ = ~0ull;
  uint64_t qosGuarantee_ = ~0ull;
  int64_t connectionRate_ = 0;
  bool totalRateSet_ = false;
  Pacer total_;
  bool neverAnswerNop_ = false;
  int64_t readAheadReveals_ = 0;
  bool ignoreShutdown_ = false;
  bool recordInLocation_ = false;
  enum class AckIds { kSession, kHandle, kPrefix } ackIds_ = AckIds::kSession;
  std::vector<OutMessage> messages_;
  std::vector<Fault> faults_;
  std::map<uint32_t, int64_t> arrived_;  // per command, counted before the body is read
  std::map<std::string, std::string> findRenames_;
  std::vector<std::string> refuseChildren_;
  std::vector<std::string> refuseFiles_;
  std::vector<std::string> refuseFinds_;
  bool shutdownSet_ = false;
  bool shutdownUsed_ = false;
  int64_t shutdownAfterBlocks_ = 0;
  int64_t shutdownAtPosition_ = -1;
  bool shutdownHoldAck_ = false;
  std::string shutdownAckGate_;
  std::string shutdownGate_;
  int64_t dataBlocks_ = 0;
  std::atomic<bool> shutdownReplied_{false};
  std::atomic<int64_t> dataAfterShutdown_{0};
  uint32_t shutdownCode_ = 0;
  std::string shutdownText_;
};

std::unique_ptr<Role> MakeAccelerationRole() { return std::make_unique<AccelerationRole>(); }

}  // namespace
}  // namespace peer

TESSARO_PEER_ROLE("acceleration", peer::MakeAccelerationRole);
