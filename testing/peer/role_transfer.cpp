// The transfer-server role: the line protocol over HTTP POST. Request bodies
// are "Name:value" lines (SendFileEntity adds a raw block and its CRC-32
// trailer); replies are lines in the exact orders the client reads, followed
// by raw data for ReceiveFileEntity. Uploaded trees land in "uploadDir";
// downloads are served from the entries of "downloadDir" (sorted by name).
// Faults are scripted per method; see README.md.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>

#include "platform/base64.h"
#include "platform/crc32.h"
#include "platform/safejoin.h"
#include "platform/text.h"
#include "testing/peer/peer.h"
#include "testing/peer/peer_sessions.h"

namespace peer {
namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::pair<std::string, std::string>>;

// The trailer is always 28 bytes: a leading CRLF (2), the "Transfer-CRC:" line padded to 24, and a
// closing CRLF (2). ReceiveEntity relies on this fixed size to find where the block ends.
constexpr size_t kTrailerBytes = 28;

// Base64 of the UTF-16LE bytes of a UTF-8 text, and back.
std::string EncodeText(const std::string& utf8) {
  // Goes from UTF-8 to UTF-16 code units, then to little-endian bytes, then to Base64. Names,
  // paths, ExitCode and ExitMessage travel in this form.
  return platform::Base64Encode(platform::ToUtf16LE(platform::Utf8ToUtf16(utf8)));
}
// Invalid Base64 gives an empty string rather than an error, so a damaged name reaches the callers
// as empty text.
std::string DecodeText(const std::string& base64) {
  std::string bytes;
  if (!platform::Base64Decode(std::string_view(base64), platform::kBase64, bytes)) return {};
  return platform::Utf16ToUtf8(platform::FromUtf16LE(bytes));
}

// The CRC is always computed from a starting value of 0, on both the receiving and the sending
// path, so the client must use the same seed.
uint32_t Crc(const char* data, size_t size) { return platform::ComputeCrc32(0, data, size); }

// Padding to 24 keeps the trailer at kTrailerBytes for any CRC. "Transfer-CRC:" is 13 characters
// and a uint32 has at most 10 digits, so the line is never cut. For example, CRC 7 gives
// "Transfer-CRC:7" followed by 10 spaces.
std::string Trailer(uint32_t crc) {
  std::string line = "Transfer-CRC:" + std::to_string(crc);
  line.resize(24, ' ');
  return "\r\n" + line + "\r\n";
}

// Writes "Name:value\r\n" pairs in the vector's order, which is the order the client reads them.
// Values are written as they are, so encoded text must already be Base64.
std::string Join(const Lines& lines) {
  std::string out;
  for (const auto& [name, value] : lines) out += name + ":" + value + "\r\n";
  return out;
}

// The request's lines up to `limit` lines or the end; *end is the offset
// after the last line read.
struct RequestLines {
  // Holds one value per name: when a name repeats, the later line overwrites the earlier one.
  std::map<std::string, std::string> values;  // lower-case name -> value
  // Keeps every name in arrival order, in its original case and with repeats.
  std::vector<std::string> order;
  // The offset of the first byte after the last line consumed. For SendFileEntity this is where
  // the raw block starts.
  size_t end = 0;

  // The lookup ignores case. The returned pointer points into `values` and is valid only while
  // this object lives.
  const std::string* Find(const std::string& name) const {
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  }
  // A missing name and an empty value both give "", so callers that must tell them apart use Find.
  std::string Get(const std::string& name) const {
    const std::string* v = Find(name);
    return v ? *v : std::string();
  }
};

// Reads lines until `stopAfter` (a name, any case) has been read or the body
// ends.
RequestLines ReadLines(const std::string& body, const std::string& stopAfter = "") {
  RequestLines r;
  size_t pos = 0;
  // A final line without '\n' runs to the end of the body. Each line is stripped of a trailing
  // '\r', so LF and CRLF endings both work.
  while (pos < body.size()) {
    size_t eol = body.find('\n', pos);
    size_t next = eol == std::string::npos ? body.size() : eol + 1;
    std::string line = body.substr(pos, (eol == std::string::npos ? body.size() : eol) - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = next;
    size_t colon = line.find(':');
    // A line without a colon is stored with the whole line as both its name and its value.
    std::string name = colon == std::string::npos ? line : line.substr(0, colon);
    std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    r.values[key] = value;
    r.order.push_back(name);
    // Stopping here keeps the raw block after Transfer-Size from being parsed as lines. For
    // "Method:X\r\nTransfer-Size:3\r\nabc", with stopAfter "Transfer-Size", end becomes 10+17=27,
    // the offset of "abc".
    if (!stopAfter.empty() && EqualsNoCase(name, stopAfter)) break;
  }
  r.end = pos;
  return r;
}

// Makes 44 characters from a 62-character alphabet, used for session ids and transfer keys. The
// static generator is shared, and every caller runs under mutex_ inside Serve.
std::string NewToken() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937_64 rng(std::random_device{}());
  std::string t(44, 'A');
  for (char& c : t) c = kChars[rng() % 62];
  return t;
}

// `skip` is the number of matching requests let through before the fault fires. `times` is how
// many requests it then hits, and `used` counts those hits. `code` is the scripted result code.
// `closeAfterBytes` -1 means half of the body. `lineBytes` is the length of the longLine filler.
// `gate` names the hold for "held".
struct Fault {
  std::string method;
  std::string kind;
  int64_t skip = 0;
  int64_t times = 1;
  int64_t used = 0;
  int64_t code = 999;
  int64_t delayMs = 0;
  int64_t available = 0;
  int64_t closeAfterBytes = -1;
  int64_t lineBytes = 70000;
  std::optional<std::string> fileName, folderName, relativePath;
  std::string gate;
};

// One line of an endless trailer: 20 bytes, "X-Trailer:" and a counter.
constexpr size_t kEndlessLineBytes = 20;
void EndlessLines(uint64_t offset, char* buffer, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const uint64_t at = offset + i;
    const uint64_t line = at / kEndlessLineBytes;
    const size_t col = size_t(at % kEndlessLineBytes);
    static const char kName[] = "X-Trailer:";
    char c;
    if (col < 10) {
      c = kName[col];
    } else if (col < 18) {
      uint64_t v = line;
      // Divides by 10^(17-col) so that column 17 takes the units digit and column 10 takes the
      // 10^7 digit. Numbers from 10^8 up wrap to their low 8 digits.
      for (size_t k = 17; k > col; --k) v /= 10;
      c = char('0' + v % 10);
    } else {
      c = col == 18 ? '\r' : '\n';
    }
    buffer[i] = c;
  }
}

// One item of a download entry: a folder (relative "" is the entry itself)
// or a file inside it.
struct Item {
  // True for a folder item, which is sent with Create-Folder 1 and no data block.
  bool folder = false;
  std::string relative;  // inside the top-level folder, "/" separated
  fs::path path;
};

// Per-session state, kept in sessions_ under the session id. `key` is the current transfer key,
// replaced on a keyRotation fault. An empty path in `entries` keeps the 1-based numbering aligned
// for a path that was refused.
struct Session {
  std::string key;
  bool upload = false;
  std::vector<std::string> topNames;  // upload: announced names by entry number
  std::vector<bool> topFolders;       // upload: the entry is a folder
  std::vector<fs::path> entries;      // download: the entries (empty: refused path)
  // download: a folder entry's items, listed again at each request for its
  // first item (a pass over the entry), so that a large tree is not walked
  // once per item.
  std::map<int64_t, std::vector<Item>> items;
};

class TransferRole : public Role {
 public:
  // CheckKnobs checks the transfer section against this list, so any other key is a scenario
  // error.
  std::vector<std::string> Knobs() const override {
    return {"path",   "uploadDir", "downloadDir", "transferAvailable", "timeoutSec", "acceleration",
            "cookie", "resume",    "faults",      "entryCountDelta"};
  }

  // A null section keeps every default. Otherwise the knobs that are not given are reset to empty,
  // false or 0, except path, transferAvailable and timeoutSec, which keep their current values.
  void Configure(const Json& s, const Environment& env) override {
    (void)env;
    if (s.is_null()) return;
    CheckKnobs(s, Knobs(), "transfer");
    path_ = KnobText(s, "path", path_, "transfer");
    uploadDir_ = KnobText(s, "uploadDir", "", "transfer");
    downloadDir_ = KnobText(s, "downloadDir", "", "transfer");
    available_ = KnobInt(s, "transferAvailable", available_, "transfer");
    timeoutSec_ = KnobInt(s, "timeoutSec", timeoutSec_, "transfer");
    acceleration_ = KnobBool(s, "acceleration", false, "transfer");
    cookie_ = KnobText(s, "cookie", "", "transfer");
    entryCountDelta_ = KnobInt(s, "entryCountDelta", 0, "transfer");
    // Once a resume block is given, Resume answers with this fixed point for every request,
    // whatever the session. The entry defaults to 1 and the length to 0.
    if (s.contains("resume")) {
      const Json& r = s["resume"];
      CheckKnobs(r, {"entry", "path", "length"}, "transfer.resume");
      resumeEntry_ = KnobInt(r, "entry", 1, "transfer.resume");
      if (r.contains("path")) resumePath_ = KnobText(r, "path", "", "transfer.resume");
      resumeLength_ = KnobInt(r, "length", 0, "transfer.resume");
      resume_ = true;
    }
    if (s.contains("faults")) {
      const Json& list = s["faults"];
      if (!list.is_array()) throw ScenarioError("transfer.faults: expected a list");
      for (size_t i = 0; i < list.size(); ++i) {
        std::string where = "transfer.faults[" + std::to_string(i) + "]";
        const Json& f = list[i];
        CheckKnobs(
            f,
            {"method", "kind", "skip", "times", "code", "delayMs", "available", "closeAfterBytes",
             "lineBytes", "fileName", "folderName", "relativePath", "gate"},
            where);
        Fault fault;
        fault.method = KnobText(f, "method", "", where);
        fault.kind = KnobText(f, "kind", "", where);
        static const std::vector<std::string> kinds = {
            "http500",     "closeMidBody",   "delay",          "ifCode",
            "keyRotation", "shortError",     "wrongCrc",       "missingTrailer",
            "available",   "name",           "damagedBlock",   "stallMidBody",
            "longLine",    "endlessTrailer", "cutRequestBody", "held"};
        // An unknown kind is rejected here, so Serve can compare kinds by string without a
        // fallback.
        if (std::find(kinds.begin(), kinds.end(), fault.kind) == kinds.end())
          throw ScenarioError(where + ".kind: unknown fault \"" + fault.kind + "\"");
        // A method is required because faults are matched by method name, ignoring case. A fault
        // without a method could never fire.
        if (fault.method.empty()) throw ScenarioError(where + ".method: required");
        fault.skip = KnobInt(f, "skip", 0, where);
        fault.times = KnobInt(f, "times", 1, where);
        fault.code = KnobInt(f, "code", 999, where);
        fault.delayMs = KnobInt(f, "delayMs", 0, where);
        fault.available = KnobInt(f, "available", 0, where);
        fault.closeAfterBytes = KnobInt(f, "closeAfterBytes", -1, where);
        fault.lineBytes = KnobInt(f, "lineBytes", 70000, where);
        // A negative length is rejected because it is later cast to size_t to build the filler
        // line.
        if (fault.lineBytes < 0) throw ScenarioError(where + ".lineBytes: negative");
        if (f.contains("fileName")) fault.fileName = KnobText(f, "fileName", "", where);
        if (f.contains("folderName")) fault.folderName = KnobText(f, "folderName", "", where);
        if (f.contains("relativePath")) fault.relativePath = KnobText(f, "relativePath", "", where);
        fault.gate = KnobText(f, "gate", "", where);
        faults_.push_back(fault);
      }
    }
  }

  // Only POST requests whose path matches path_, used as a regex, reach Serve. The cutBody hook is
  // attached only when some fault can use it.
  std::vector<Route> Routes() override {
    Route route{"POST", std::regex(path_), [this](Exchange& e) { return Serve(e); }, {}};
    const bool cuts = std::any_of(faults_.begin(), faults_.end(),
                                  [](const Fault& f) { return f.kind == "cutRequestBody"; });
    if (cuts) {
      route.cutBody = [this](const httplib::Request& request, std::string_view head, Json& note) {
        return CutBody(request, head, note);
      };
    }
    return {route};
  }

 private:
  // A cutRequestBody fault counts every request of its method that arrives;
  // a request it cuts never reaches the other faults. The connection drops
  // after `closeAfterBytes` body bytes (default half the announced body).
  std::optional<uint64_t> CutBody(const httplib::Request& request, std::string_view head,
                                  Json& note) {
    // Takes the same mutex as Serve, so the fault counters and `used` stay consistent between the
    // two paths.
    std::lock_guard lock(mutex_);
    const std::string method = ReadLines(std::string(head), "Method").Get("Method");
    // arrived_ is counted apart from seen_, so a cut fault's `skip` counts every arriving request,
    // including requests that another cut has dropped.
    const int64_t arrived = ++arrived_[method];
    for (Fault& f : faults_) {
      if (f.kind != "cutRequestBody" || !EqualsNoCase(f.method, method) || arrived <= f.skip ||
          f.used >= f.times)
        continue;
      ++f.used;
      note = {{"method", method}, {"fault", f.kind}};
      if (f.closeAfterBytes >= 0) return uint64_t(f.closeAfterBytes);
      // With no Content-Length, the header text is empty and strtoull gives 0, so the cut happens
      // before any body byte.
      return std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10) / 2;
    }
    return std::nullopt;
  }

  std::optional<Reply> Serve(Exchange& exchange) {
    const httplib::Request& request = exchange.request;
    std::lock_guard lock(mutex_);
    // Parsing stops at the Method line, so a raw data block is not scanned just to learn the
    // method.
    RequestLines head = ReadLines(request.body, "Method");
    std::string method = head.Get("Method");
    // seen_ is keyed by the method text exactly as sent, while faults match it ignoring case.
    int64_t seen = ++seen_[method];
    Fault* fault = nullptr;
    // At most one fault applies per request: the first one in list order that has passed its skip
    // and still has uses left. With skip 2 and times 1, only the third request of that method is
    // hit.
    for (Fault& f : faults_) {
      if (f.kind != "cutRequestBody" && EqualsNoCase(f.method, method) && seen > f.skip &&
          f.used < f.times) {
        fault = &f;
        ++f.used;
        break;
      }
    }
    exchange.note = {{"method", method}, {"fault", fault ? fault->kind : ""}};

    Reply reply;
    // The cookie is checked after a fault was chosen, so a rejected request still uses up that
    // fault.
    if (!cookie_.empty() &&
        request.get_header_value("Cookie").find(cookie_ + "=") == std::string::npos) {
      exchange.note["cookieMissing"] = true;
      reply.status = 403;
      return reply;
    }
    // http500 and ifCode answer before any session work, so no session is created or changed.
    if (fault && fault->kind == "http500") {
      reply.status = 500;
      return reply;
    }
    if (fault && fault->kind == "ifCode") {
      reply.body = Join({{"Version", "1.0.0"},
                         {"Method", method},
                         {"IFResult-Code", std::to_string(fault->code)},
                         {"IFResult-Description", "scripted failure"}});
      return reply;
    }
    // The full parse runs to the end of the body. ReceiveEntity parses the body itself, because it
    // must stop before the binary block.
    RequestLines all = ReadLines(request.body);
    if (method == "RequestSending" || method == "RequestReceiving") {
      reply.body = OpenSession(method, all, fault);
    } else if (method == "SendFileEntity") {
      reply.body = ReceiveEntity(request.body, fault, exchange);
    } else if (method == "ReceiveFileEntity") {
      reply.body = SendEntity(all, fault, exchange, reply);
    } else if (method == "Send" || method == "NotifyReceivingResult") {
      // Send and NotifyReceivingResult need only a known session id. The transfer key is not
      // checked for them.
      if (!SessionOf(all)) {
        reply.body = Failure(method, 999, "unknown session");
      } else {
        reply.body = Join({{"Version", "1.0.0"},
                           {"Method", method},
                           {"IFResult-Code", "0"},
                           {"APIVersion", "1.0.0"},
                           {"ExitCode", EncodeText("0")},
                           {"ExitMessage", ""}});
        exchange.note["receivingResult"] = all.Get("ReceivingResult");
      }
    } else if (method == "RequestResumeSending") {
      reply.body = Resume(all);
    } else {
      reply.body = Failure(method, 999, "unknown method");
    }
    // Applied after the reply is built, so it also cuts failure replies. A 200-byte body with the
    // default setting closes after 100 bytes.
    if (fault && fault->kind == "closeMidBody") {
      reply.closeAfterBytes =
          fault->closeAfterBytes >= 0 ? uint64_t(fault->closeAfterBytes) : reply.body.size() / 2;
    }
    if (fault && fault->kind == "delay") reply.delayBeforeHeadersMs = int(fault->delayMs);
    if (fault && fault->kind == "held") reply.holdUntil = fault->gate;
    // For ReceiveFileEntity, SendEntity adds the long line itself, after the data and trailer.
    if (fault && fault->kind == "longLine" && method != "ReceiveFileEntity") {
      reply.body += "X-Long:" + std::string(size_t(fault->lineBytes), 'L') + "\r\n";
    }
    if (fault && fault->kind == "endlessTrailer") {
      // The reply announces a gigabyte and sends trailer lines without end
      // after its own bytes, until the client gives up.
      auto head = std::make_shared<std::string>(std::move(reply.body));
      reply.body.clear();
      // Announces the head's length plus 2^30 bytes (1073741824).
      reply.streamLength = head->size() + (uint64_t(1) << 30);
      // Copies the remaining head bytes, then fills the rest from the endless lines. Their offset,
      // offset+n-head->size(), is 0 at the first trailer byte. The whole buffer is always filled.
      reply.stream = [head](uint64_t offset, char* buffer, size_t size) {
        size_t n = 0;
        if (offset < head->size()) {
          n = std::min(size, size_t(head->size() - offset));
          std::memcpy(buffer, head->data() + offset, n);
        }
        if (n < size) EndlessLines(offset + n - head->size(), buffer + n, size - n);
        return size;
      };
    }
    return reply;
  }

  static std::string Failure(const std::string& method, int64_t code, const std::string& text) {
    return Join({{"Version", "1.0.0"},
                 {"Method", method},
                 {"IFResult-Code", std::to_string(code)},
                 {"IFResult-Description", text}});
  }

  Session* SessionOf(const RequestLines& lines) {
    auto it = sessions_.find(lines.Get("FileTransfer-SessionID"));
    return it == sessions_.end() ? nullptr : &it->second;
  }

  // An "available" fault replaces the configured Transfer-Available for the request it hits.
  int64_t Available(const Fault* fault) const {
    return fault && fault->kind == "available" ? fault->available : available_;
  }

  std::string OpenSession(const std::string& method, const RequestLines& lines,
                          const Fault* fault) {
    // IFResult-Code 1 is the success shape. A shortError keeps it but adds only a non-zero Base64
    // ExitCode, with no session fields.
    Lines out = {{"Version", "1.0.0"}, {"Method", method}, {"IFResult-Code", "1"}};
    if (fault && fault->kind == "shortError") {
      out.insert(out.end(), {{"APIVersion", "1.0.0"},
                             {"ExitCode", EncodeText(std::to_string(fault->code))},
                             {"ExitMessage", EncodeText("scripted error")}});
      return Join(out);
    }
    Session session;
    session.key = NewToken();
    session.upload = method == "RequestSending";
    if (session.upload) {
      // Upload entries are numbered from 1 and read until the first number with neither a File nor
      // a Folder name, so a gap ends the list. If both names are present for a number, File wins.
      for (int n = 1;; ++n) {
        const std::string* name = lines.Find("File" + std::to_string(n) + "-Name");
        const bool folder = name == nullptr;
        if (!name) name = lines.Find("Folder" + std::to_string(n) + "-Name");
        if (!name) break;
        session.topNames.push_back(DecodeText(*name));
        session.topFolders.push_back(folder);
      }
    } else if (lines.Find("File1-Path")) {
      // The data paths asked for, in request order, below downloadDir; a
      // path that would leave it is an entry that cannot be served.
      for (int n = 1;; ++n) {
        const std::string* path = lines.Find("File" + std::to_string(n) + "-Path");
        if (!path) break;
        std::u16string joined;
        if (!downloadDir_.empty() && platform::SafeJoin(platform::Utf8ToUtf16(downloadDir_),
                                                        platform::Utf8ToUtf16(DecodeText(*path)),
                                                        joined, 4096) == platform::SafeName::kOk) {
          session.entries.push_back(platform::Utf16ToUtf8(joined));
        } else {
          session.entries.push_back(fs::path());
        }
      }
    } else if (!downloadDir_.empty()) {
      // A listing error is ignored and leaves no entries. Sorting makes the entry numbers follow
      // name order.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(downloadDir_, ec)) {
        session.entries.push_back(e.path());
      }
      std::sort(session.entries.begin(), session.entries.end());
    }
    // The session id and the transfer key are separate tokens. Only the key can change later.
    std::string id = NewToken();
    out.insert(out.end(), {{"FileTransfer-SessionID", id},
                           {"FileTransfer-Key", session.key},
                           {"FileTransfer-Timeout", std::to_string(timeoutSec_)},
                           {"FileTransfer-Available", std::to_string(Available(fault))}});
    if (!session.upload) {
      // entryCountDelta_ lets the announced count differ from the real one. For example, 3 entries
      // with a delta of -1 announce 2.
      out.push_back(
          {"Number-Of-Entry", std::to_string(int64_t(session.entries.size()) + entryCountDelta_)});
    }
    out.insert(out.end(), {{"APIVersion", "1.0.0"},
                           {"ExitCode", EncodeText("0")},
                           {"ExitMessage", ""},
                           {"AccelerationAvailable", acceleration_ ? "1" : "0"}});
    // The acceleration role serves and stores for the session too.
    if (session.upload) {
      // The shared registry is filled from the session's fields here, before the session is moved
      // into sessions_.
      sessions::AddUpload(id, uploadDir_, session.topNames, session.topFolders);
    } else {
      sessions::AddDownload(id, session.entries);
    }
    sessions_[id] = std::move(session);
    return Join(out);
  }

  // Checks session and key; on a key rotation fault, rotates and answers
  // 204. Returns the reply when the request ends here.
  std::optional<std::string> CheckKey(const std::string& method, const RequestLines& lines,
                                      const Fault* fault, Session** session) {
    *session = SessionOf(lines);
    // The key is checked against the current key, so after a rotation the old key gets "wrong
    // transfer key".
    if (!*session) return Failure(method, 999, "unknown session");
    if (lines.Get("FileTransfer-Key") != (*session)->key) {
      return Failure(method, 999, "wrong transfer key");
    }
    // On a rotation the request's own work is not done. The client must retry with
    // New-Transfer-Key.
    if (fault && fault->kind == "keyRotation") {
      (*session)->key = NewToken();
      return Join({{"Version", "1.0.0"},
                   {"Method", method},
                   {"IFResult-Code", "204"},
                   {"IFResult-Description", "transfer key expired"},
                   {"Transfer-Available", std::to_string(Available(fault))},
                   {"New-Transfer-Key", (*session)->key}});
    }
    return std::nullopt;
  }

  std::string ReceiveEntity(const std::string& body, const Fault* fault, Exchange& exchange) {
    const std::string method = "SendFileEntity";
    // A first short parse decides the shape. A file is parsed only up to Transfer-Size, so
    // lines.end marks where its block starts; a folder is parsed to the end.
    bool folder = ReadLines(body, "Create-Folder").Get("Create-Folder") == "1";
    RequestLines lines = ReadLines(body, folder ? "" : "Transfer-Size");
    Session* session = nullptr;
    if (auto early = CheckKey(method, lines, fault, &session)) return *early;
    // Stored by entry: a file entry as uploadDir/<its name>, the items of a
    // folder entry below uploadDir/<its name>/ at their relative paths.
    int64_t entry = std::atoll(lines.Get("FileEntry-Number").c_str());
    if (entry < 1 || size_t(entry) > session->topNames.size()) {
      return Failure(method, 999, "no such entry");
    }
    std::string relative = session->topNames[size_t(entry - 1)];
    // Only folder entries add File-Relative-Path. For a file entry the entry's own name is the
    // target.
    if (session->topFolders[size_t(entry - 1)]) {
      if (const std::string* r = lines.Find("File-Relative-Path")) {
        relative += "/" + DecodeText(*r);
      }
    }
    std::u16string joined;
    // SafeJoin keeps the target inside uploadDir. A missing uploadDir refuses every entry.
    if (uploadDir_.empty() ||
        platform::SafeJoin(platform::Utf8ToUtf16(uploadDir_), platform::Utf8ToUtf16(relative),
                           joined, 4096) != platform::SafeName::kOk) {
      return Failure(method, 999, "no place for the entry");
    }
    fs::path target = platform::Utf16ToUtf8(joined);
    exchange.note["target"] = relative;
    std::error_code ec;
    if (folder) {
      fs::create_directories(target, ec);
    } else {
      int64_t offset = std::atoll(lines.Get("File-Offset").c_str());
      size_t size = size_t(std::atoll(lines.Get("Transfer-Size").c_str()));
      // The body must be exactly lines, block and the 28-byte trailer. With end 120 and
      // Transfer-Size 1000, the body must be 1148 bytes.
      if (body.size() != lines.end + size + kTrailerBytes) {
        return Failure(method, 101, "body length does not match");
      }
      const char* block = body.data() + lines.end;
      std::string trailer = body.substr(lines.end + size);
      // Skips the trailer's leading CRLF before reading the Transfer-CRC line. The CRLF itself is
      // checked just below.
      RequestLines crcLine = ReadLines(trailer.substr(2));
      std::string sent = crcLine.Get("Transfer-CRC");
      uint32_t crc = Crc(block, size);
      exchange.note["crcOk"] = std::strtoull(sent.c_str(), nullptr, 10) == crc;
      if (trailer.compare(0, 2, "\r\n") != 0 || !exchange.note["crcOk"].get<bool>()) {
        return Failure(method, 101, "CRC mismatch");
      }
      fs::create_directories(target.parent_path(), ec);
      // Opened without truncation and written at File-Offset, so blocks of a resumed or split file
      // land in place and later bytes stay.
      int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      bool ok = fd >= 0 && pwrite(fd, block, size, off_t(offset)) == ssize_t(size);
      if (fd >= 0) close(fd);
      if (!ok) return Failure(method, 999, "cannot store");
    }
    return Join({{"Version", "1.0.0"},
                 {"Method", method},
                 {"IFResult-Code", "1"},
                 {"Transfer-Available", std::to_string(Available(fault))}});
  }

  // The items of a top-level folder: itself, then its contents in name
  // order, depth first.
  static void Walk(const fs::path& dir, const std::string& relative, std::vector<Item>& items) {
    std::vector<fs::path> children;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) children.push_back(e.path());
    std::sort(children.begin(), children.end());
    for (const fs::path& c : children) {
      std::string rel =
          relative.empty() ? c.filename().string() : relative + "/" + c.filename().string();
      if (fs::is_directory(c)) {
        items.push_back({true, rel, c});
        Walk(c, rel, items);
      } else {
        items.push_back({false, rel, c});
      }
    }
  }

  std::string SendEntity(const RequestLines& lines, const Fault* fault, Exchange& exchange,
                         Reply& out_reply) {
    const std::string method = "ReceiveFileEntity";
    Session* session = nullptr;
    if (auto early = CheckKey(method, lines, fault, &session)) return *early;
    std::string number = lines.Get("FileEntry-Number");
    // "3.2" means entry 3, item 2: atoll stops at the dot, and the item number comes from after
    // it. A plain "3" gives m = 0.
    int64_t n = std::atoll(number.c_str());
    size_t dot = number.find('.');
    int64_t m = dot == std::string::npos ? 0 : std::atoll(number.c_str() + dot + 1);
    int64_t offset = std::atoll(lines.Get("File-Offset").c_str());
    int64_t maximum = std::atoll(lines.Get("Maximum-Transfer-Size").c_str());
    if (n < 1 || size_t(n) > session->entries.size() || session->entries[size_t(n - 1)].empty()) {
      return Failure(method, 999, "no such entry");
    }
    const fs::path& top = session->entries[size_t(n - 1)];
    Lines out = {{"Version", "1.0.0"},
                 {"Method", method},
                 {"IFResult-Code", "1"},
                 {"Transfer-Available", std::to_string(Available(fault))}};
    std::string topName = top.filename().string();
    bool hostile = fault && fault->kind == "name";
    fs::path file;
    if (fs::is_directory(top)) {
      std::vector<Item>& items = session->items[n];
      // The walk is redone when item 1 is asked for or when nothing is cached. Later items reuse
      // the list from that walk.
      if (m == 1 || items.empty()) {
        items = {{true, "", top}};
        Walk(top, "", items);
      }
      // A folder entry needs an item number from 1 to the item count, so a plain number without
      // ".m" is refused.
      if (m < 1 || size_t(m) > items.size()) return Failure(method, 999, "no such item");
      const Item& item = items[size_t(m - 1)];
      std::string folderName = hostile && fault->folderName ? *fault->folderName : topName;
      std::string relative = hostile && fault->relativePath ? *fault->relativePath : item.relative;
      // End-Of-Folder is "1" only on the last item of the walk.
      std::string last = size_t(m) == items.size() ? "1" : "0";
      out.push_back({"FileEntry-Number", std::to_string(n) + "." + std::to_string(m)});
      exchange.note["item"] = item.relative;
      if (item.folder) {
        out.insert(out.end(), {{"Create-Folder", "1"},
                               {"Folder-Name", EncodeText(folderName)},
                               {"File-Relative-Path", EncodeText(relative)},
                               {"End-Of-Folder", last}});
        return Join(out);
      }
      out.push_back({"Create-Folder", "0"});
      // Names are sent only with the first block of a file. Continuation blocks at a positive
      // offset leave them out.
      if (offset <= 0) {
        out.insert(out.end(), {{"Folder-Name", EncodeText(folderName)},
                               {"File-Relative-Path", EncodeText(relative)}});
      }
      out.push_back({"End-Of-Folder", last});
      file = item.path;
    } else {
      out.insert(out.end(), {{"FileEntry-Number", std::to_string(n)}, {"Create-Folder", "0"}});
      if (offset <= 0) {
        out.push_back(
            {"File-Name", EncodeText(hostile && fault->fileName ? *fault->fileName : topName)});
      }
      file = top;
    }
    std::error_code ec;
    int64_t fileSize = int64_t(fs::file_size(file, ec));
    int64_t start = std::max<int64_t>(offset, 0);
    // The block is the smallest of the request's maximum and what remains from the start. With a
    // size of 10000, offset 8000 and maximum 4096, it is 2000 bytes and End-Of-File is "1". With
    // no Maximum-Transfer-Size the block is empty.
    int64_t size = std::max<int64_t>(0, std::min(maximum, fileSize - start));
    out.insert(out.end(), {{"File-Offset", std::to_string(start)},
                           {"End-Of-File", start + size >= fileSize ? "1" : "0"},
                           {"Transfer-Size", std::to_string(size)}});
    std::string block(size_t(size), '\0');
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && pread(fd, block.data(), block.size(), off_t(start)) == ssize_t(size);
    if (fd >= 0) close(fd);
    if (!ok) return Failure(method, 999, "cannot read");
    uint32_t crc = Crc(block.data(), block.size());
    // The trailer then carries a CRC that does not match the block that was sent.
    if (fault && fault->kind == "wrongCrc") crc ^= 0x5A5A5A5A;
    // The block's bytes are damaged on the way; the trailer keeps the CRC of
    // the original bytes.
    if (fault && fault->kind == "damagedBlock") {
      // Changes one byte every 4096 bytes, starting at the middle. A 10000-byte block has bytes
      // 5000 and 9096 changed, and an empty block is left as it is.
      for (size_t i = block.size() / 2; i < block.size(); i += 4096) block[i] ^= 0x55;
    }
    std::string head = Join(out);
    std::string reply = head + block;
    if (!(fault && fault->kind == "missingTrailer")) reply += Trailer(crc);
    if (fault && fault->kind == "longLine") {
      reply += "X-Long:" + std::string(size_t(fault->lineBytes), 'L') + "\r\n";
    }
    // The reply stalls in the middle of the block: the client's receive
    // time-out ends it, with half the block read.
    if (fault && fault->kind == "stallMidBody") {
      // The stall point counts the header lines plus half the block. A 300-byte head with a
      // 4000-byte block stalls after 2300 bytes.
      out_reply.stallAfterBytes = head.size() + block.size() / 2;
      out_reply.stallMs = int(fault->delayMs);
    }
    return reply;
  }

  // Where an upload goes on: the scripted point, else what the
  // acceleration role stored of the session (IF 2 when nothing or for an
  // unknown session).
  std::string Resume(const RequestLines& lines) {
    const std::string method = "RequestResumeSending";
    Lines out = {{"Version", "1.0.0"}, {"Method", method}, {"IFResult-Code", "1"}};
    if (resume_) {
      out.push_back({"FileEntry-Number", std::to_string(resumeEntry_)});
      if (resumePath_) out.push_back({"File-Relative-Path", EncodeText(*resumePath_)});
      out.push_back({"File-Length", std::to_string(resumeLength_)});
      return Join(out);
    }
    std::optional<sessions::ResumePoint> point;
    if (SessionOf(lines)) point = sessions::Resume(lines.Get("FileTransfer-SessionID"));
    // IFResult-Code 2 means there is no point to resume from: the session is unknown or the
    // registry has nothing stored for it.
    if (!point) return Join({{"Version", "1.0.0"}, {"Method", method}, {"IFResult-Code", "2"}});
    out.push_back({"FileEntry-Number", std::to_string(point->entry)});
    if (!point->relative.empty()) {
      out.push_back({"File-Relative-Path", EncodeText(point->relative)});
    }
    out.push_back({"File-Length", std::to_string(point->held)});
    return Join(out);
  }

  // Serve and CutBody both take this lock, and it guards every field below, including the fault
  // counters and sessions_.
  std::mutex mutex_;
  std::string path_ = "/transfer";
  std::string uploadDir_;
  std::string downloadDir_;
  int64_t available_ = 65536;
  int64_t timeoutSec_ = 600;
  bool acceleration_ = false;
  std::string cookie_;
  int64_t entryCountDelta_ = 0;
  bool resume_ = false;
  int64_t resumeEntry_ = 0;
  std::optional<std::string> resumePath_;
  int64_t resumeLength_ = 0;
  std::vector<Fault> faults_;
  // Counts served requests per method and is compared with each fault's skip. arrived_ does the
  // same for cut faults.
  std::map<std::string, int64_t> seen_;
  std::map<std::string, int64_t> arrived_;  // counted before the body is read
  // Keyed by the session id sent in FileTransfer-SessionID. Sessions are never removed.
  std::map<std::string, Session> sessions_;
};

std::unique_ptr<Role> MakeTransferRole() { return std::make_unique<TransferRole>(); }

}  // namespace
}  // namespace peer

TESSARO_PEER_ROLE("transfer", peer::MakeTransferRole);
