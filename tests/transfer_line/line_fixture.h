#pragma once
// What the line-protocol transfer tests share: the English texts and a DEBUG
// log, the test peer playing the transfer server, canned start replies on
// it, and readers of the peer's request log.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/text.h"
#include "support/test_env.h"
#include "testing/engine/engine_harness.h"
#include "testing/peer/harness/peer_process.h"
#include "transfer_engine/engine_fixture.h"

namespace linetest {

namespace fs = std::filesystem;
using engine_harness::Outcome;
using engine_harness::RunOptions;
using engine_harness::RunRow;
using engine_harness::WritePatternFile;
using enginetest::Narrow;
using enginetest::Text;
using enginetest::Wide;

inline std::u16string W(const fs::path& p) { return Wide(p.string()); }

// Names a server may give an item below an entry, and where each must land
// whichever way the entry is downloaded: refused (saved null), that is
// never written and listed after text 1415, or saved below the entry under
// the path given.
struct HostileName {
  const char* sent;
  const char* saved;
};
inline constexpr HostileName kHostileNames[] = {
    {"../x", nullptr},
    {"..\\x", nullptr},
    {"a/../../x", nullptr},
    {"\\\\server\\share\\x", nullptr},
    {"C:\\x", nullptr},
    {"evil/C:\\x", nullptr},
    {"/x/escape.txt", "x/escape.txt"},
};

class LineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (peer_) peer_->Stop();
  }

  // Starts the peer with the transfer role's section; the session cookie of
  // the harness rows is required on every request, and blocks are not
  // capped below 1 MiB unless the section says so.
  void StartPeer(nlohmann::json transfer) { StartPeerWith(std::move(transfer), nullptr); }

  // The same with the acceleration role granted and serving beside it
  // (with its own section), on the server path "/transfer/" whose "acc/"
  // URLs the engine builds.
  void StartAcceleratedPeer(nlohmann::json transfer,
                            const nlohmann::json& acceleration = nlohmann::json::object()) {
    transfer["acceleration"] = true;
    transfer["path"] = "/transfer/";
    serverPath_ = "/transfer/";
    StartPeerWith(std::move(transfer), acceleration);
  }

  void StartPeerWith(nlohmann::json transfer, const nlohmann::json& acceleration) {
    if (!transfer.contains("transferAvailable")) transfer["transferAvailable"] = 1 << 20;
    const fs::path dir = testenv::MakeDir("peer");
    const fs::path scenario = dir / "scenario.json";
    log_ = dir / "requests.jsonl";
    if (!transfer.contains("cookie")) transfer["cookie"] = "PexSession";
    nlohmann::json sections = {{"transfer", transfer}};
    if (!acceleration.is_null()) sections["acceleration"] = acceleration;
    std::ofstream(scenario) << sections.dump();
    peer_ = std::make_unique<peer_harness::PeerProcess>();
    std::vector<std::string> args = {
        "--roles",       acceleration.is_null() ? "transfer" : "transfer,acceleration",
        "--port",        "0",
        "--scenario",    scenario.string(),
        "--log",         log_.string(),
        "--max-seconds", "300"};
    if (tls_) args.insert(args.end(), {"--tls", tls_->cert.string(), tls_->key.string()});
    ASSERT_TRUE(peer_->Start(args)) << peer_->error();
  }

  // A fresh peer can take seconds over its first request on an
  // instrumented build; a test that runs with a short receive time-out
  // sends it this throwaway request first (any answer will do).
  void WarmUpPeer() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const timeval bound{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(peer_->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request =
        "GET /warm-up HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }

  std::string Url() const { return Url(serverPath_); }
  std::string Url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(peer_->port()) +
           path;
  }

  // The settings every canned reply carries; `extra` overrides them.
  nlohmann::json Settings(const nlohmann::json& extra) const {
    nlohmann::json e = {{"type", "resp"},          {"result", 0},
                        {"serverUrl", Url()},      {"connectTimeOutSec", 5},
                        {"sendTimeOutSec", 10},    {"recvTimeOutSec", 10},
                        {"transferRetryCount", 3}, {"transferRetryIntervalSec", 1}};
    for (const auto& [key, value] : extra.items()) e[key] = value;
    return e;
  }

  // A StartDownload reply for one message: with data paths ([{"path",
  // "fileCount", "size"}]) a single message, without them a whole message of
  // `size` bytes.
  nlohmann::json DownloadReply(const std::string& messageId, uint64_t size,
                               const std::vector<nlohmann::json>& dataPaths = {},
                               const nlohmann::json& extra = nlohmann::json::object()) const {
    nlohmann::json e = Settings(extra);
    e["commandName"] = "StartDownload";
    if (!e.contains("recvDivSize")) e["recvDivSize"] = 65536;
    nlohmann::json message = {{"messageId", messageId},
                              {"from", "from@example"},
                              {"subject", "subject"},
                              {"decryptionMethod", -1},
                              {"decryptionPassword", ""}};
    if (dataPaths.empty()) {
      message["fileCount"] = 1;
      message["size"] = size;
      e["multipleMessageIds"] = nlohmann::json::array({message});
    } else {
      message["dataPaths"] = nlohmann::json::array();
      for (const nlohmann::json& d : dataPaths) message["dataPaths"].push_back(d);
      e["singleMessageId"] = message;
    }
    return e;
  }

  // A StartUpload reply naming the files (path, type "f" or "d", size).
  nlohmann::json UploadReply(const std::vector<nlohmann::json>& files,
                             const nlohmann::json& extra = nlohmann::json::object()) const {
    nlohmann::json e = Settings(extra);
    e["commandName"] = "StartUpload";
    if (!e.contains("sendDivSize")) e["sendDivSize"] = 102400;
    e["files"] = nlohmann::json::array();
    for (const nlohmann::json& f : files) e["files"].push_back(f);
    return e;
  }

  static nlohmann::json File(const fs::path& path, const char* type, uint64_t size,
                             uint32_t count = 1) {
    return {{"path", path.string()},
            {"name", path.filename().string()},
            {"size", size},
            {"numFiles", count},
            {"type", type}};
  }

  // The logged requests of a line-protocol method, in order.
  std::vector<nlohmann::json> Requests(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& e : peer_harness::ReadLog(log_)) {
      if (e.contains("note") && e["note"].is_object() && e["note"].value("method", "") == method) {
        out.push_back(e);
      }
    }
    return out;
  }

  // The value of a line of a logged request body; empty when absent.
  static std::string Line(const nlohmann::json& request, const std::string& name) {
    const std::string body = request.value("body", "");
    const std::string key = "\r\n" + name + ":";
    size_t at = ("\r\n" + body).find(key);
    if (at == std::string::npos) return {};
    at += key.size() - 2;
    const size_t end = body.find("\r\n", at);
    return body.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  static bool HasLine(const nlohmann::json& request, const std::string& name) {
    return ("\r\n" + request.value("body", "")).find("\r\n" + name + ":") != std::string::npos;
  }

  // Runs the row and sets it DELETING once a request of the method was
  // logged (the row then waits out a long retry pause); the milliseconds
  // from the deletion to the end of the run, and the row's last status.
  int64_t DeleteDuringThePause(CTransportFileEntry& row, const std::string& method, int* status) {
    std::chrono::steady_clock::time_point deleted{};
    engine_harness::RunOptions options;
    options.onTick = [&](CTransportFileEntry& r) {
      if (deleted == std::chrono::steady_clock::time_point{} && !Requests(method).empty()) {
        r.SetStatus(DELETING);
        deleted = std::chrono::steady_clock::now();
      }
    };
    *status = engine_harness::RunRow(row, options).status;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 deleted)
        .count();
  }

  // The entry "E" that the hostile names are given to: file n of it (in
  // name order, from 1) goes out as the n-th name of the table.
  static void WriteHostileEntry(const fs::path& source) {
    for (size_t n = 1; n <= std::size(kHostileNames); ++n) {
      WritePatternFile(source / "E" / ('f' + std::to_string(n) + ".bin"), 100 + n, uint32_t(n));
    }
  }
  static uint64_t HostileEntrySize() {
    uint64_t size = 0;
    for (size_t n = 1; n <= std::size(kHostileNames); ++n) size += 100 + n;
    return size;
  }

  // How a download of the hostile entry below root/"base" must have ended.
  static void ExpectHostileNamesHeld(const Outcome& out, const fs::path& root,
                                     const fs::path& source) {
    EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string local = fs::relative(e.path(), root).string();
      EXPECT_EQ(local.rfind("base", 0), 0u) << local;
    }
    const std::string warning = Narrow(out.warning);
    EXPECT_NE(warning.find(Narrow(Text(1415)) + "\n\n"), std::string::npos) << warning;
    // Listed below the folder the user finds, not the "(Temp)" one it was
    // received into.
    const std::string listedBelow = (root / "base" / "M" / "E").string() + "/";
    EXPECT_EQ(warning.find("(Temp)"), std::string::npos) << warning;
    size_t n = 0;
    for (const HostileName& h : kHostileNames) {
      SCOPED_TRACE(h.sent);
      const fs::path original = source / "E" / ('f' + std::to_string(++n) + ".bin");
      EXPECT_FALSE(fs::exists(root / "base" / "M" / "E" / original.filename()));
      if (h.saved == nullptr) {
        EXPECT_NE(warning.find(listedBelow + h.sent), std::string::npos) << warning;
      } else {
        EXPECT_EQ(testenv::ReadFile(root / "base" / "M" / "E" / h.saved),
                  testenv::ReadFile(original));
        EXPECT_EQ(warning.find(h.sent), std::string::npos) << warning;
      }
    }
  }

  // The Base64 form of a text on the wire (UTF-16LE).
  static std::string Encoded(const std::string& utf8) {
    return platform::Base64Encode(platform::ToUtf16LE(platform::Utf8ToUtf16(utf8)));
  }

  enginetest::EngineEnvironment env_;
  std::unique_ptr<peer_harness::PeerProcess> peer_;
  fs::path log_;
  std::string serverPath_ = "/transfer";
  // Set before the peer starts: it serves HTTPS with this certificate.
  std::optional<peer_harness::TestCerts> tls_;
};

}  // namespace linetest
