#pragma once
// A harness that plays the transfer manager's part for the engine, for tests
// and benchmarks: it makes rows from canned start replies the way the start
// handling does (settings fill, registered-uploads check, file entries),
// gets each row's transfer from CTessaroTransferFactory and schedules it:
// every 50 ms a WAITING row becomes RUNNING (one accelerated row at a
// time), a TEMPORARY_ERROR row becomes RUNNING again after a chosen delay,
// a DELETING row's calls into the acceleration library are cancelled,
// throughputs are updated, and a transfer is deleted once its row is
// COMPLETED, CRITICAL_ERROR or COLLECTION. Every wait is bounded.
//
//   auto row = engine_harness::MakeDownloadRow(reply, saveFolder);
//   engine_harness::Outcome out = engine_harness::RunRow(*row);
//   EXPECT_EQ(out.status, COMPLETED);
//
// Rows of concurrent sessions talk to their own server paths (the session
// cookie lives in one store per process): give each its own serverUrl.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "transfer/engine/CTransportFileEntry.h"

namespace engine_harness {

// The session cookie text every harness row carries as its Pex session id.
inline constexpr std::u16string_view kPexSession = u"PexSession=harness-session";

// A download row from the result element of a StartDownload reply, saving
// below saveFolder: its "singleMessageId" (with the data paths), else the
// first of its "multipleMessageIds" (a whole message with its size). Null
// (with the reason in *error) when the element is not such a reply. The
// row's line-protocol and exchange requests go through `network` (null:
// the system's); the acceleration library always uses the system's.
std::unique_ptr<CTransportFileEntry> MakeDownloadRow(const nlohmann::json& element,
                                                     const std::u16string& saveFolder,
                                                     std::string* error = nullptr,
                                                     platform::http::Internet* network = nullptr);

// An upload row for the delivery from the result element of a StartUpload
// reply: its "files" become entries only where they are registered
// (RegisterUploads); the others are the row's refused paths.
std::unique_ptr<CTransportFileEntry> MakeUploadRow(const nlohmann::json& element,
                                                   const std::u16string& deliveryId,
                                                   std::string* error = nullptr);

// Registers paths for a delivery as the attachment panel does: (path, 'f'
// or 'd').
bool RegisterUploads(const std::u16string& deliveryId,
                     const std::vector<std::pair<std::u16string, char16_t>>& paths);

struct RunOptions {
  // How long a row stays TEMPORARY_ERROR before it runs again.
  std::chrono::milliseconds temporaryErrorDelay{200};
  // The bound of the whole run; rows still running then are deleted.
  std::chrono::milliseconds timeout{120000};
  // Called on every tick with the row (under no lock), for tests that act
  // in the middle of a run.
  std::function<void(CTransportFileEntry&)> onTick;
  // Asked on every tick: true deletes the row's transfer at once, whatever
  // its status, as the transfer manager does when it quits.
  std::function<bool(CTransportFileEntry&)> deleteWhen;
};

// What a row came to.
struct Outcome {
  int status = PREPARATION;
  std::u16string error;
  std::u16string warning;
  std::u16string storeFolder;
  uint64_t doneBytes = 0;
  uint64_t declaredBytes = 0;
  int temporaryErrors = 0;  // times the row went TEMPORARY_ERROR
  bool transferMade = false;
  bool timedOut = false;
  // How long the row took from its start to the deletion of its transfer,
  // and how long the deletion itself took.
  std::chrono::milliseconds elapsed{0};
  std::chrono::milliseconds deletion{0};
};

// Schedules the rows together until each has ended. The rows stay the
// caller's; their transfers are gone afterwards.
std::vector<Outcome> RunRows(const std::vector<CTransportFileEntry*>& rows,
                             const RunOptions& options = {});
Outcome RunRow(CTransportFileEntry& row, const RunOptions& options = {});

// Compares two trees (names, kinds, file bytes; links as what they point
// at). Empty when they are the same, else one line per difference.
std::string CompareTrees(const std::filesystem::path& expected,
                         const std::filesystem::path& actual);

// Writes `size` bytes of a pattern seeded by `seed` to a new file.
void WritePatternFile(const std::filesystem::path& path, size_t size, uint32_t seed);

}  // namespace engine_harness
