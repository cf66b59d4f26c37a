/*
 * Builds transfer rows from canned start-reply JSON and drives their transfers on a polling loop,
 * in place of the transfer manager. MakeDownloadRow and MakeUploadRow parse the element into a
 * reply, attach a new parameter object and a filled CTransportSetting, and add the row's file
 * entries. RunRows then gets each row's transfer from the factory and starts it. On every tick it
 * moves WAITING and retried TEMPORARY_ERROR rows to RUNNING, updates throughputs, and deletes a
 * transfer once its row has ended, deleteWhen picks it, or the run passes its timeout.
 * CompareTrees and WritePatternFile prepare and check the files on disk around a run.
 */
#include "testing/engine/engine_harness.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "common/kvRegisteredUploads.h"
#include "pex/TessaroPexStartDownloadResponse.h"
#include "pex/TessaroPexStartUploadResponse.h"
#include "platform/text.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTessaroRegisteredUploadCheck.h"
#include "transfer/engine/CTessaroTransfer.h"
#include "transfer/engine/CTessaroTransferFactory.h"
#include "transfer/engine/CTransportSetting.h"
#include "transfer/engine/TransportRowFill.h"
#include "transfer/engine/TransportSettingFill.h"

namespace engine_harness {
namespace {

namespace fs = std::filesystem;

// Pause between scheduling passes. The timeout is only checked at the start of a pass, so a late
// row is deleted up to about one tick after the bound.
constexpr std::chrono::milliseconds kTick{50};

// Deleter that lets a unique_ptr free reply commands through releaseAndDelete instead of plain
// delete.
struct ReleaseCommand {
  void operator()(CTessaroPexCommand* command) const {
    CTessaroPexCommand::releaseAndDelete(command);
  }
};

// Fills only the id field that matches the direction: the delivery id for uploads, the receive id
// for downloads, and neither for any other value. Every timeout is set to 30 seconds.
CPexTransportParam* MakeParam(int direction, const std::u16string& id) {
  auto* param = new CPexTransportParam();
  param->m_strServerUrl = u"http://127.0.0.1:1/pex/";
  param->m_strSessionId = std::u16string(kPexSession);
  if (direction == TRANSPORT_UPLOAD) param->m_strDeliveryId = id;
  if (direction == TRANSPORT_DOWNLOAD) param->m_strReceiveId = id;
  param->m_nConnectTimeoutSec = 30;
  param->m_nSendTimeoutSec = 30;
  param->m_nRecvTimeoutSec = 30;
  param->m_strClientDescription = u"Tessaro(2.0.2.0)";
  param->m_strLanguage = u"en";
  return param;
}

// Parses a reply element the way the exchange's response factory does.
template <typename Reply>
std::unique_ptr<Reply, ReleaseCommand> Parse(const nlohmann::json& element, std::string* error) {
  // If deserialize throws, the half-built reply is freed through ReleaseCommand, null is returned,
  // and the exception text goes to *error when a pointer is given.
  std::unique_ptr<Reply, ReleaseCommand> reply(Reply::create());
  try {
    reply->deserialize(element, u"", u"", u"");
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return nullptr;
  }
  return reply;
}

// Upload rows report the upload total. Every other direction reports the download total.
uint64_t DeclaredBytes(const CTransportFileEntry& row) {
  return row.m_nDirection == TRANSPORT_UPLOAD ? row.m_ullUploadTotalBytes
                                              : row.m_ullDownloadTotalBytes;
}

// The only statuses the run loop treats as finished. A row in any other status keeps the loop
// going.
bool Ended(int status) {
  return status == COMPLETED || status == CRITICAL_ERROR || status == COLLECTION;
}

// One row on the harness's schedule.
struct Slot {
  // Borrowed from the caller's vector and never deleted here.
  CTransportFileEntry* row = nullptr;
  Outcome outcome;
  // Set only by Finish. Once it is set, later passes skip the slot.
  bool done = false;
  bool counted = false;  // the current TEMPORARY_ERROR was counted
  // Stamped on the pass that first counts a TEMPORARY_ERROR, then compared with
  // temporaryErrorDelay.
  std::chrono::steady_clock::time_point temporarySince;
  // Every slot gets the same run start, so elapsed is measured from the start of the run, not from
  // the row's own Exec.
  std::chrono::steady_clock::time_point started;
};

// Deletes the transfer before taking the snapshot, so status, messages and byte counts are read
// after the worker has stopped. When the factory made no transfer, delete of null does nothing and
// deletion stays near zero.
void Finish(Slot& slot) {
  CTransportFileEntry& row = *slot.row;
  const auto deleting = std::chrono::steady_clock::now();
  delete row.m_pTransfer;  // joins its worker
  row.m_pTransfer = nullptr;
  slot.outcome.deletion = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - deleting);
  slot.outcome.status = row.GetStatus();
  slot.outcome.error = row.GetErrorMessage();
  slot.outcome.warning = row.GetWarningMessage();
  slot.outcome.storeFolder = row.GetStoreFolder();
  slot.outcome.doneBytes = row.m_ullDoneBytes.load();
  slot.outcome.declaredBytes = DeclaredBytes(row);
  slot.outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - slot.started);
  slot.done = true;
}

// Maps each path, relative to root, to its file bytes or a kind marker. Errors land in ec and are
// not reported, so an unreadable root gives an empty map. The iterator does not descend into
// directory links by default.
void Collect(const fs::path& root, std::map<std::string, std::string>& out) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root, ec).string();
    if (it->is_directory(ec)) {
      out[rel] = "<folder>";
    } else if (it->is_regular_file(ec)) {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      out[rel] = "<other>";
    }
  }
}

}  // namespace

std::unique_ptr<CTransportFileEntry> MakeDownloadRow(const nlohmann::json& element,
                                                     const std::u16string& saveFolder,
                                                     std::string* error,
                                                     platform::http::Internet* network) {
  // On a parse failure *error has already been set by Parse.
  auto reply = Parse<CTessaroPexStartDownloadResponse>(element, error);
  if (!reply) return nullptr;
  // At least one message is required. singleMessageId wins, and of multipleMessageIds only the
  // first is used.
  if (!reply->singleMessageId && reply->multipleMessageIds.empty()) {
    if (error != nullptr) *error = "the reply names no message";
    return nullptr;
  }
  auto row =
      std::make_unique<CTransportFileEntry>(MakeParam(TRANSPORT_DOWNLOAD, u"RECV1"), network);
  row->m_nDirection = TRANSPORT_DOWNLOAD;
  row->m_pSetting = new CTransportSetting();
  // The platform and language strings are fixed, so every harness row carries the same values.
  FillTransportSetting(*row->m_pSetting, *reply, *row->m_pParam, u"Linux", u"English");
  if (reply->singleMessageId) {
    FillSingleMessageDownload(*row, *reply->singleMessageId, saveFolder);
  } else {
    FillMultipleMessageDownload(*row, reply->multipleMessageIds.front(), saveFolder);
  }
  return row;
}

std::unique_ptr<CTransportFileEntry> MakeUploadRow(const nlohmann::json& element,
                                                   const std::u16string& deliveryId,
                                                   std::string* error) {
  auto reply = Parse<CTessaroPexStartUploadResponse>(element, error);
  if (!reply) return nullptr;
  // Built without a network argument.
  auto row = std::make_unique<CTransportFileEntry>(MakeParam(TRANSPORT_UPLOAD, deliveryId));
  row->m_nDirection = TRANSPORT_UPLOAD;
  row->m_pSetting = new CTransportSetting();
  FillTransportSetting(*row->m_pSetting, *reply, *row->m_pParam, u"Linux", u"English");
  // FillUploadEntries consults the registered-uploads store, so RegisterUploads must run first for
  // paths to become entries.
  const CTessaroRegisteredUploadCheck check;
  FillUploadEntries(*row, *reply, check);
  return row;
}

bool RegisterUploads(const std::u16string& deliveryId,
                     const std::vector<std::pair<std::u16string, char16_t>>& paths) {
  // The result of Add is passed through unchanged.
  return CkvRegisteredUploads::Add(deliveryId, paths);
}

std::vector<Outcome> RunRows(const std::vector<CTransportFileEntry*>& rows,
                             const RunOptions& options) {
  // One start time serves as both each slot's start and the base of the run timeout.
  const auto start = std::chrono::steady_clock::now();
  std::vector<Slot> slots;
  for (CTransportFileEntry* row : rows) {
    Slot slot;
    slot.row = row;
    slot.started = start;
    // When the factory returns null, the slot is finished at once with transferMade false, and the
    // row's current status is kept as the outcome.
    CTessaroTransfer* transfer = CTessaroTransferFactory::GetInstance()->Create(row);
    row->m_pTransfer = transfer;
    slot.outcome.transferMade = transfer != nullptr;
    if (transfer == nullptr) {
      Finish(slot);
    } else {
      // Marked as started before Exec launches the transfer.
      row->m_bWorkerStarted = 1;
      transfer->Exec();
    }
    slots.push_back(std::move(slot));
  }
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const bool late = now - start > options.timeout;
    bool accelerated = false;
    // Finds whether an accelerated row is already active. For example, with rows A and B both
    // asking for acceleration and WAITING, on the first pass A sets accelerated and is moved to
    // RUNNING while B skips. B keeps waiting until A is finished or is no longer RUNNING or
    // TEMPORARY_ERROR.
    for (const Slot& slot : slots) {
      if (slot.done || slot.row->m_bAccelerationRequested == 0) continue;
      const int status = slot.row->GetStatus();
      if (status == RUNNING || status == TEMPORARY_ERROR) accelerated = true;
    }
    bool open = false;
    for (Slot& slot : slots) {
      if (slot.done) continue;
      CTransportFileEntry& row = *slot.row;
      if (options.onTick) options.onTick(row);
      const int status = row.GetStatus();
      // Checked before the timeout, so a row that ends on the same pass the bound passes is not
      // marked timedOut.
      if (Ended(status) || (options.deleteWhen && options.deleteWhen(row))) {
        Finish(slot);
        continue;
      }
      // Past the bound, the transfer is deleted whatever the row's status.
      if (late) {
        slot.outcome.timedOut = true;
        Finish(slot);
        continue;
      }
      // Any row still unfinished on this pass keeps the loop alive. A pass that finishes every row
      // breaks without sleeping.
      open = true;
      if (status == WAITING) {
        if (row.m_bAccelerationRequested != 0) {
          if (accelerated) continue;
          accelerated = true;
        }
        row.SetStatusUnless(RUNNING, {DELETING, SUSPENDED});
      } else if (status == DELETING) {
        // As the scheduler does: a deleted row's calls into the library end.
        if (row.m_pTransfer != nullptr) row.m_pTransfer->CancelAccCalls();
      } else if (status == TEMPORARY_ERROR) {
        // Each stay in TEMPORARY_ERROR is counted once. For example, with a 200 ms delay and 50 ms
        // ticks, the row is seen at time t, counted, and set RUNNING again about four passes
        // later; counted is then cleared so the next TEMPORARY_ERROR counts again.
        if (!slot.counted) {
          slot.counted = true;
          ++slot.outcome.temporaryErrors;
          slot.temporarySince = now;
        } else if (now - slot.temporarySince >= options.temporaryErrorDelay) {
          slot.counted = false;
          row.SetStatusUnless(RUNNING, {DELETING, SUSPENDED});
        }
      }
      // Runs on every pass for each row that stays open.
      if (row.m_pTransfer != nullptr) row.m_pTransfer->UpdateThroughputs();
    }
    if (!open) break;
    std::this_thread::sleep_for(kTick);
  }
  std::vector<Outcome> outcomes;
  // Outcomes come back in the same order as the input rows.
  for (const Slot& slot : slots) outcomes.push_back(slot.outcome);
  return outcomes;
}

Outcome RunRow(CTransportFileEntry& row, const RunOptions& options) {
  return RunRows({&row}, options).front();
}

std::string CompareTrees(const fs::path& expected, const fs::path& actual) {
  std::map<std::string, std::string> a, b;
  // The map keeps names sorted, so the report lists missing and differing names in expected order,
  // then extras.
  Collect(expected, a);
  Collect(actual, b);
  std::string out;
  for (const auto& [name, bytes] : a) {
    auto it = b.find(name);
    if (it == b.end()) {
      out += "missing: " + name + "\n";
    } else if (it->second != bytes) {
      // For example, a.txt of 10 bytes expected and 12 found gives "differs: a.txt (10 vs 12
      // bytes)". A folder compared with a file reports the marker's length.
      out += "differs: " + name + " (" + std::to_string(bytes.size()) + " vs " +
             std::to_string(it->second.size()) + " bytes)\n";
    }
  }
  for (const auto& [name, bytes] : b) {
    if (a.count(name) == 0) out += "extra: " + name + "\n";
  }
  return out;
}

void WritePatternFile(const fs::path& path, size_t size, uint32_t seed) {
  // Creates missing parent directories. The ofstream opens for output without append, so an
  // existing file is truncated and replaced.
  fs::create_directories(path.parent_path());
  std::string bytes(size, '\0');
  // The seed is mixed once. Each byte then advances x by a multiply-add modulo 2^32 and keeps bits
  // 16 to 23, so the same seed and size always give the same bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

}  // namespace engine_harness
