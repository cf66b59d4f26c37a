/*
 * Fixture for tests that run the library against a peer process playing the acceleration role.
 * SetUp starts the library and sets its logging and session options; StartPeer writes a scenario
 * file and launches the peer; Url builds addresses on the peer's port. Uploads go OpenGather, then
 * WriteAndConfirm, then CloseHandle; downloads go through FindInto, which calls ReadFound for each
 * file. Every call goes through api_, which starts as the linked exports and can be replaced by a
 * module table's slots.
 */
#pragma once
// The library started against the test peer's acceleration role, with the
// steps a caller takes to move a folder tree up by gather and down by
// find.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/safejoin.h"
#include "platform/text.h"
#include "plov/api/plov_api_init.h"
#include "plov/context/plov_ctx.h"
#include "plov/context/plov_ctx_sys.h"
#include "plov/net/plov_net.h"
#include "plov/plov_api.h"
#include "plov_api/plov_module.h"
#include "support/test_env.h"
#include "testing/peer/harness/peer_process.h"

namespace plovgs {

namespace fs = std::filesystem;
using nlohmann::json;

// What a find record said about one item.
struct Found {
  // Copied from the record's dwFileAttributes; directories are compared against
  // FILE_ATTRIBUTE_DIRECTORY exactly.
  uint32_t attributes = 0;
  uint64_t size = 0;
  // The record's ftLastWriteTime, high and low words joined into one 64-bit value.
  uint64_t writeTime = 0;
};

// Gives a local file's modification time in the same 100-nanosecond units as a find record's write
// time, so the two can be compared directly.
inline uint64_t FileTimeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // Seconds become 100 ns ticks and nanoseconds are divided by 100; for example, 2 s and 350 ns
  // give 20000003 plus the fixed offset.
  return 116444736000000000ull + uint64_t(st.st_mtim.tv_sec) * 10000000ull +
         uint64_t(st.st_mtim.tv_nsec) / 100;
}

// The functions the helpers call: the exports linked in, or the slots of
// a module table.
struct Api {
  // Each default binds the export linked into the test, so a default-built Api calls the library
  // directly.
  decltype(&PLOVCreateFilesGather) CreateFilesGather = PLOVCreateFilesGather;
  decltype(&PLOVWriteFilesGather) WriteFilesGather = PLOVWriteFilesGather;
  decltype(&PLOVEndFilesGather) EndFilesGather = PLOVEndFilesGather;
  decltype(&PLOVQueryGatherStatus) QueryGatherStatus = PLOVQueryGatherStatus;
  decltype(&PLOVFindFirstFileScatter) FindFirstFileScatter = PLOVFindFirstFileScatter;
  decltype(&PLOVFindNextFileScatter) FindNextFileScatter = PLOVFindNextFileScatter;
  decltype(&PLOVCreateFindFileScatter) CreateFindFileScatter = PLOVCreateFindFileScatter;
  decltype(&PLOVReadFilesScatter) ReadFilesScatter = PLOVReadFilesScatter;
  decltype(&PLOVCloseHandle) CloseHandle = PLOVCloseHandle;

  // Replaces every slot with the function the loaded module's table holds, so the helpers exercise
  // the table rather than the linked exports.
  static Api FromTable(const plovtest::PlovModule& m) {
    Api a;
    a.CreateFilesGather = m.Get<decltype(&PLOVCreateFilesGather)>(PLOVSlotCreateFilesGather);
    a.WriteFilesGather = m.Get<decltype(&PLOVWriteFilesGather)>(PLOVSlotWriteFilesGather);
    a.EndFilesGather = m.Get<decltype(&PLOVEndFilesGather)>(PLOVSlotEndFilesGather);
    a.QueryGatherStatus = m.Get<decltype(&PLOVQueryGatherStatus)>(PLOVSlotQueryGatherStatus);
    a.FindFirstFileScatter =
        m.Get<decltype(&PLOVFindFirstFileScatter)>(PLOVSlotFindFirstFileScatter);
    a.FindNextFileScatter = m.Get<decltype(&PLOVFindNextFileScatter)>(PLOVSlotFindNextFileScatter);
    a.CreateFindFileScatter =
        m.Get<decltype(&PLOVCreateFindFileScatter)>(PLOVSlotCreateFindFileScatter);
    a.ReadFilesScatter = m.Get<decltype(&PLOVReadFilesScatter)>(PLOVSlotReadFilesScatter);
    a.CloseHandle = m.Get<decltype(&PLOVCloseHandle)>(PLOVSlotCloseHandle);
    return a;
  }
};

class PeerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Startup has to come first; every option below is set with a null handle on the library as a
    // whole.
    ASSERT_TRUE(PLOVStartup());
    // The library log at its most detailed level, where the programs keep
    // it; the session text of option 33 is a secret it must never hold.
    const std::u16string plovLog = (testenv::LogFolder() / "plov.log").u16string();
    ASSERT_TRUE(
        PLOVSetOption(nullptr, PLOVOptionLogFile, plovLog.c_str(), uint32_t(plovLog.size())));
    const uint32_t mostDetailed = 1;
    ASSERT_TRUE(PLOVSetOption(nullptr, PLOVOptionLogLevel, &mostDetailed, 4));
    const std::u16string session = u"FTSID0gsSessionText0123456789abcdefghijklmnop";
    ASSERT_TRUE(
        PLOVSetOption(nullptr, PLOVOptionOpenText, session.c_str(), uint32_t(session.size())));
    testenv::RegisterSecret("FileTransfer-SessionID (option 33)", session);
    // A fresh folder that StartPeer hands to the peer as its root; tests check uploaded files
    // here.
    root_ = testenv::MakeDir("peer-root");
    log_ = testenv::Root() / "peer-log.jsonl";
  }
  void TearDown() override {
    // The library is cleaned up before the peer stops, so its connections end while the peer is
    // still there.
    PLOVCleanup();
    peer_.Stop();
  }

  void StartPeer(json section = json::object()) {
    // Any root given in the section is overwritten, so the peer always serves root_.
    section["root"] = root_.string();
    json scenario = {{"acceleration", section}};
    fs::path file = testenv::Root() / "scenario.json";
    testenv::WriteFile(file, scenario.dump());
    // Port 0 leaves the choice to the peer; Url later reads the chosen port back from peer_.
    ASSERT_TRUE(peer_.Start({"--roles", "acceleration", "--port", "0", "--scenario", file.string(),
                             "--log", log_.string()}))
        << peer_.error();
  }

  std::u16string Url(const std::string& path) const {
    return platform::Utf8ToUtf16("plov://127.0.0.1:" + std::to_string(peer_.port()) + "/" + path);
  }

  bool CloseHandle(HANDLE handle) { return api_.CloseHandle(handle) != FALSE; }

  // children is resized to one null slot per URL, which the call fills; accepted receives how many
  // it took. The pointers in list stay valid only while urls lives.
  HANDLE OpenGather(const std::vector<std::u16string>& urls, std::vector<HANDLE>* children,
                    uint32_t* accepted) {
    std::vector<const char16_t*> list;
    for (const auto& u : urls) list.push_back(u.c_str());
    children->assign(urls.size(), nullptr);
    return api_.CreateFilesGather(uint32_t(list.size()), list.data(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL,
                                  nullptr, accepted, children->data(), nullptr);
  }

  // Writes each accepted child's bytes in pieces and ends it (abandoned
  // where asked), then waits until the server confirmed every child.
  void WriteAndConfirm(HANDLE handle, const std::vector<HANDLE>& children, uint32_t accepted,
                       const std::vector<std::string>& contents,
                       const std::vector<bool>& abandon = {}) {
    // contents and children need at least accepted entries; an empty content writes nothing, but
    // its child is still ended.
    for (uint32_t i = 0; i < accepted; ++i) {
      const std::string& data = contents[i];
      for (size_t at = 0; at < data.size();) {
        // Pieces are at most 64 KiB; for example, 3 MiB + 1 bytes go out as 48 full pieces and one
        // piece of 1 byte.
        uint32_t piece = uint32_t(std::min<size_t>(data.size() - at, 65536));
        uint32_t written = 0;
        ASSERT_TRUE(
            api_.WriteFilesGather(handle, children[i], data.data() + at, piece, &written, nullptr))
            << platform::GetLastError();
        ASSERT_EQ(written, piece);
        at += piece;
      }
      HANDLE child = children[i];
      // Children beyond the end of abandon are ended normally.
      bool drop = i < abandon.size() && abandon[i];
      ASSERT_TRUE(api_.EndFilesGather(handle, &child, drop ? TRUE : FALSE))
          << platform::GetLastError();
      // EndFilesGather writes the next child into child; after the last one it gives null.
      EXPECT_EQ(child, i + 1 < accepted ? children[i + 1] : nullptr);
    }
    // A single 60-second deadline covers all children together, not each child separately.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (uint32_t i = 0; i < accepted; ++i) {
      uint32_t status = 0;
      // Polling stops when the status reaches 256, when the query fails, or when the deadline
      // passes; only 256 passes the assertion below.
      while (api_.QueryGatherStatus(handle, children[i], &status) && status != 256 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
      ASSERT_EQ(status, 256u) << "child " << i;
    }
  }

  // Reads the current found file whole.
  bool ReadFound(HANDLE find, uint64_t size, std::string* out) {
    // Opens the item the find handle currently points at. A size of 0 returns true without reading
    // anything.
    HANDLE child = api_.CreateFindFileScatter(find);
    if (child == INVALID_HANDLE_VALUE) return false;
    out->clear();
    char buffer[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A short read keeps looping until the deadline; the result is false unless exactly size bytes
    // arrived.
    while (out->size() < size && std::chrono::steady_clock::now() < deadline) {
      uint32_t want = uint32_t(std::min<uint64_t>(size - out->size(), sizeof buffer));
      uint32_t read = 0;
      if (!api_.ReadFilesScatter(find, child, buffer, want, &read, nullptr)) return false;
      out->append(buffer, read);
    }
    return out->size() == size;
  }

  // Downloads what the find of url lists into dest, each name joined with
  // the safe-join helper; the records go into found by relative name.
  void FindInto(const std::u16string& url, const fs::path& dest,
                std::map<std::string, Found>* found) {
    PLOVFindData record{};
    // The first record arrives with FindFirst, so the do-while handles it before asking for the
    // next one.
    HANDLE find = api_.FindFirstFileScatter(url.c_str(), &record, nullptr);
    ASSERT_NE(find, INVALID_HANDLE_VALUE) << platform::GetLastError();
    do {
      std::u16string name(record.cFileName);
      uint64_t size = (uint64_t(record.nFileSizeHigh) << 32) | record.nFileSizeLow;
      std::u16string joined;
      // Names that would leave dest or exceed 4096 characters fail this check and stop the helper.
      ASSERT_EQ(platform::SafeJoin(platform::Utf8ToUtf16(dest.string()), name, joined, 4096),
                platform::SafeName::kOk);
      fs::path local = platform::Utf16ToUtf8(joined);
      uint64_t write = (uint64_t(record.ftLastWriteTime.dwHighDateTime) << 32) |
                       record.ftLastWriteTime.dwLowDateTime;
      (*found)[platform::Utf16ToUtf8(name)] = {record.dwFileAttributes, size, write};
      // Folders are only created locally; nothing is read from them.
      if (record.dwFileAttributes == FILE_ATTRIBUTE_DIRECTORY) {
        fs::create_directories(local);
        continue;
      }
      std::string data;
      ASSERT_TRUE(ReadFound(find, size, &data)) << platform::Utf16ToUtf8(name);
      // The parent is created in case a file is listed before its folder.
      fs::create_directories(local.parent_path());
      testenv::WriteFile(local, data);
    } while (api_.FindNextFileScatter(find, &record));
    // The loop ends on any FindNext failure; only ERROR_NO_MORE_FILES counts as the listing ending
    // normally.
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_MORE_FILES);
    EXPECT_TRUE(CloseHandle(find));
  }

  std::vector<json> Log() { return peer_harness::ReadLog(log_); }

  // Where the library's log ends now.
  static std::streamoff LogEnd() {
    std::error_code ec;
    const auto size = fs::file_size(testenv::LogFolder() / "plov.log", ec);
    return ec ? 0 : std::streamoff(size);
  }

  // Whether the library's log (most detailed) holds `code` after its
  // first `from` bytes.
  static bool Logged(const std::string& code, std::streamoff from) {
    std::ifstream in(testenv::LogFolder() / "plov.log");
    // Searching starts at an offset taken earlier from LogEnd, so only lines written after that
    // point are checked.
    in.seekg(from);
    for (std::string line; std::getline(in, line);) {
      if (line.find(code) != std::string::npos) return true;
    }
    return false;
  }

  // Starts as the linked exports; tests that load the module assign Api::FromTable here before
  // calling any helper.
  Api api_;
  fs::path root_;
  fs::path log_;
  peer_harness::PeerProcess peer_;
};

}  // namespace plovgs
