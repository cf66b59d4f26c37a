/*
 * Keeps the per-user JSON list of paths registered for upload per delivery, and uses it only after
 * checking that neither folder nor file is a link, another user's, open to others, irregular or
 * oversized. ReadRecords runs ReadStoreText then Parse and turns any refusal into an empty list
 * with a WRN line. Add validates its input, makes the private folder, takes an exclusive flock on
 * a lock file beside the store, reads, merges, prunes and replaces the file atomically before
 * releasing the lock. Readers take no lock and rely on that whole-file replacement.
 */
#include "common/kvRegisteredUploads.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <nlohmann/json.hpp>

#include "common/kvLog.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/userdirs.h"

namespace {

constexpr std::u16string_view kClass = u"CkvRegisteredUploads";
// Sits in the store's folder; only Add locks it, and it is created but never removed.
constexpr std::string_view kLockName = "registered-uploads.lock";
// A store larger than this is not ours.
constexpr size_t kMaxStoreBytes = 16u << 20;
// Parse rejects a store whose "format" is any other integer, which makes the whole store unusable.
constexpr int kFormat = 1;

void Warn(std::u16string_view method, int line, std::u16string_view text) {
  CkvLog::Write(CkvLog::kWarning, kClass, method, text, line);
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// The folder that holds the store's folder ($XDG_STATE_HOME or
// ~/.local/state); empty without an absolute one.
std::string StateBase() {
  // A relative or empty XDG_STATE_HOME gives way to HOME: with XDG_STATE_HOME="state" and
  // HOME="/home/u/", the base is "/home/u/.local/state".
  const std::string state = StripTrailingSlashes(Env("XDG_STATE_HOME"));
  if (!state.empty() && state[0] == '/') return state;
  const std::string home = StripTrailingSlashes(Env("HOME"));
  if (home.empty() || home[0] != '/') return std::string();
  return home + "/.local/state";
}

// Closes a descriptor at the end of a scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What reading the file found.
enum class ReadOutcome { kRead, kMissing, kUnusable };

// A descriptor's object is ours alone: the user's, nothing for others.
bool PrivateToUser(const struct stat& st) {
  // The owner must be the effective user and no group or other bit may be set: 0700 and 0600 pass,
  // 0750 and 0644 fail.
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Reads the store's text without following a link at the folder or the
// file; *why holds the reason of kUnusable.
ReadOutcome ReadStoreText(std::string& text, std::u16string& why) {
  const std::string folder = CkvRegisteredUploads::FolderPath();
  if (folder.empty()) return ReadOutcome::kMissing;
  // O_NOFOLLOW refuses a link as the last component and O_DIRECTORY anything not a folder; keeping
  // the descriptor makes the checks and the later openat work on the folder actually opened, not
  // on a name that could be swapped in between.
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) {
    if (errno == ENOENT) return ReadOutcome::kMissing;
    why = errno == ELOOP || errno == ENOTDIR ? u"the folder is not a real folder"
                                             : u"the folder cannot be opened";
    return ReadOutcome::kUnusable;
  }
  struct stat st;
  if (::fstat(dir.fd, &st) != 0 || !PrivateToUser(st)) {
    why = u"the folder is not the user's own or is open to others";
    return ReadOutcome::kUnusable;
  }
  const std::string name(CkvRegisteredUploads::kFileName);
  // O_NONBLOCK keeps the open from waiting on a FIFO under this name, which the regular-file check
  // below then refuses.
  Fd file{::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return ReadOutcome::kMissing;
    why = errno == ELOOP ? u"the file is a link" : u"the file cannot be opened";
    return ReadOutcome::kUnusable;
  }
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = u"the file is not a regular file";
    return ReadOutcome::kUnusable;
  }
  if (!PrivateToUser(st)) {
    why = u"the file is not the user's own or is open to others";
    return ReadOutcome::kUnusable;
  }
  // The fstat size is checked first and the read loop checks again, because the file can grow
  // after fstat; at most 16 MiB (16,777,216 bytes) is ever held.
  if (static_cast<uint64_t>(st.st_size) > kMaxStoreBytes) {
    why = u"the file is too large";
    return ReadOutcome::kUnusable;
  }
  platform::File reader(file.fd);
  // The descriptor now belongs to reader; resetting it keeps Fd from closing it as well.
  file.fd = -1;
  text.clear();
  char buffer[65536];
  for (;;) {
    size_t got = 0;
    if (!reader.Read(buffer, sizeof buffer, &got)) {
      why = u"the file cannot be read";
      return ReadOutcome::kUnusable;
    }
    if (got == 0) break;
    if (text.size() + got > kMaxStoreBytes) {
      why = u"the file is too large";
      return ReadOutcome::kUnusable;
    }
    text.append(buffer, got);
  }
  return ReadOutcome::kRead;
}

// The records of a trusted store; empty with a WRN line (and *problem the
// reason) otherwise.
std::vector<CkvRegisteredUpload> ReadRecords(std::u16string_view method, std::u16string* problem) {
  std::string text;
  std::u16string why;
  std::vector<CkvRegisteredUpload> records;
  // A missing store gives an empty list with no WRN line and an empty problem, unlike an unusable
  // or malformed one.
  if (problem != nullptr) problem->clear();
  switch (ReadStoreText(text, why)) {
    case ReadOutcome::kMissing:
      return records;
    case ReadOutcome::kUnusable:
      Warn(method, __LINE__,
           u"The registered uploads are not used (" + why + u"): nothing counts as registered.");
      if (problem != nullptr) *problem = why;
      return records;
    case ReadOutcome::kRead:
      break;
  }
  if (!CkvRegisteredUploads::Parse(text, records)) {
    Warn(method, __LINE__, u"The registered uploads are malformed: nothing counts as registered.");
    if (problem != nullptr) *problem = u"the file is malformed";
    // Parse may have appended the items before the bad one, so that partial list is dropped.
    records.clear();
  }
  return records;
}

int64_t NowSeconds() {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  // Nanoseconds are dropped: two Adds in the same second get equal times, and Prune then breaks
  // the tie by position.
  platform::FileTimeToUnixTime(platform::GetSystemTimeAsFileTime(), &seconds, &nanoseconds);
  return seconds;
}

// Makes the base and the store's folder (0700), refusing a folder that is
// a link, another user's or writable by others.
bool EnsureStoreFolder() {
  const std::string base = StateBase();
  if (base.empty()) return platform::Fail(platform::ERROR_PATH_NOT_FOUND);
  // The base may need several levels made; only the store's own folder is then held to the private
  // checks.
  if (!platform::MakeFolders(base, 0700)) return false;
  return platform::EnsurePrivateFolder(CkvRegisteredUploads::FolderPath());
}

}  // namespace

std::string CkvRegisteredUploads::FolderPath() {
  const std::string base = StateBase();
  return base.empty() ? base : base + "/Tessaro";
}

std::string CkvRegisteredUploads::FilePath() {
  const std::string folder = FolderPath();
  return folder.empty() ? folder : folder + "/" + std::string(kFileName);
}

std::vector<CkvRegisteredUpload> CkvRegisteredUploads::Read(std::u16string* problem) {
  return ReadRecords(u"Read", problem);
}

bool CkvRegisteredUploads::Add(std::u16string_view deliveryId,
                               const std::vector<std::pair<std::u16string, char16_t>>& paths) {
  for (const auto& [path, type] : paths) {
    // Every pair is checked before anything is touched, so one bad pair fails the whole call with
    // no folder made and nothing written; only a leading "/" is required, not CleanPath's form.
    if (path.empty() || path[0] != u'/' || (type != u'f' && type != u'd')) {
      return platform::Fail(platform::ERROR_BAD_ARGUMENTS);
    }
  }
  if (deliveryId.empty()) return platform::Fail(platform::ERROR_BAD_ARGUMENTS);
  if (!EnsureStoreFolder()) return false;

  // One writer at a time: the read, the merge and the replacement happen
  // under the lock file, so no writer loses another's records.
  const std::string lockPath = FolderPath() + "/" + std::string(kLockName);
  // O_NOFOLLOW makes a link at the lock's name fail the open instead of locking its target.
  Fd lock{::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (lock.fd < 0) return platform::FailFromErrno(errno);
  // A blocking exclusive lock, retried when a signal interrupts the wait; closing the descriptor
  // on return releases it.
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return platform::FailFromErrno(errno);
  }

  // Read under the lock so the merge sees every earlier writer's records. An unusable or malformed
  // store reads as empty here, so the file written below holds only this call's records.
  std::vector<CkvRegisteredUpload> records = ReadRecords(u"Add", nullptr);
  const int64_t now = NowSeconds();
  for (const auto& [path, type] : paths) {
    // A pair already there (exact same path, delivery id equal ignoring ASCII case) is removed and
    // appended again with the new time and this call's spelling of the id, moving it to the end; a
    // path repeated within `paths` ends up once.
    auto same = std::find_if(records.begin(), records.end(), [&](const CkvRegisteredUpload& r) {
      return r.path == path && platform::EqualsNoCaseAscii(r.deliveryId, deliveryId);
    });
    if (same != records.end()) records.erase(same);
    records.push_back({std::u16string(deliveryId), path, type, now});
  }
  Prune(records);
  return platform::WriteFileAtomic(FilePath(), Serialize(records), 0600);
}

void CkvRegisteredUploads::Prune(std::vector<CkvRegisteredUpload>& records, size_t maxDeliveries) {
  // Each delivery's newest time; a later record wins a tie, since records
  // are appended as they are added.
  struct Delivery {
    // INT64_MIN lets any record's time replace the start value; last ends as the index of the
    // delivery's latest record.
    int64_t newest = INT64_MIN;
    size_t last = 0;
  };
  std::map<std::u16string, Delivery> deliveries;
  for (size_t i = 0; i < records.size(); ++i) {
    // Keyed by the lower-case id, so "D1" and "d1" count as one delivery.
    Delivery& d = deliveries[platform::ToLowerAscii(records[i].deliveryId)];
    d.newest = std::max(d.newest, records[i].added);
    d.last = i;
  }
  if (deliveries.size() <= maxDeliveries) return;
  std::vector<std::pair<std::u16string, Delivery>> order(deliveries.begin(), deliveries.end());
  // Newest first, the later record first on equal times. With maxDeliveries 2 and A (newest 100,
  // last 0), B (100, last 3), C (50), the order is B, A, C and the records of B and A stay, in
  // their stored order.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second.newest != b.second.newest) return a.second.newest > b.second.newest;
    return a.second.last > b.second.last;
  });
  order.resize(maxDeliveries);
  std::map<std::u16string, bool> kept;
  for (const auto& entry : order) kept[entry.first] = true;
  records.erase(std::remove_if(records.begin(), records.end(),
                               [&](const CkvRegisteredUpload& r) {
                                 return kept.count(platform::ToLowerAscii(r.deliveryId)) == 0;
                               }),
                records.end());
}

bool CkvRegisteredUploads::CleanPath(std::u16string_view path, std::u16string& clean) {
  clean.clear();
  if (path.empty() || path[0] != u'/') return false;
  // Empty parts from "//" or a trailing "/" are skipped: "/a//b/" becomes "/a/b", and "///"
  // becomes "/" below.
  for (const std::u16string& part : platform::Split(path, u'/')) {
    if (part.empty()) continue;
    if (part == u"." || part == u"..") {
      clean.clear();
      return false;
    }
    clean += u'/';
    clean += part;
  }
  if (clean.empty()) clean = u"/";
  return true;
}

std::string CkvRegisteredUploads::Serialize(const std::vector<CkvRegisteredUpload>& records) {
  nlohmann::json list = nlohmann::json::array();
  for (const CkvRegisteredUpload& r : records) {
    // Any type other than u'd' is written as "f"; the text is compact JSON ending in one newline.
    list.push_back({{"delivery", platform::Utf16ToUtf8(r.deliveryId)},
                    {"path", platform::Utf16ToUtf8(r.path)},
                    {"type", r.type == u'd' ? "d" : "f"},
                    {"added", r.added}});
  }
  nlohmann::json store = {{"format", kFormat}, {"records", std::move(list)}};
  return store.dump() + "\n";
}

bool CkvRegisteredUploads::Parse(std::string_view text, std::vector<CkvRegisteredUpload>& records) {
  records.clear();
  // Parsing without exceptions gives a discarded value on bad JSON, which is not an object and so
  // fails here.
  const nlohmann::json store = nlohmann::json::parse(text, nullptr, false);
  if (!store.is_object()) return false;
  const auto format = store.find("format");
  const auto list = store.find("records");
  if (format == store.end() || !format->is_number_integer() || *format != kFormat) return false;
  if (list == store.end() || !list->is_array()) return false;
  // One bad item, including a type other than exactly "f" or "d", fails the whole store; keys
  // beyond the four are ignored.
  for (const nlohmann::json& item : *list) {
    if (!item.is_object()) return false;
    const auto delivery = item.find("delivery");
    const auto path = item.find("path");
    const auto type = item.find("type");
    const auto added = item.find("added");
    if (delivery == item.end() || !delivery->is_string() || path == item.end() ||
        !path->is_string() || type == item.end() || !type->is_string() || added == item.end() ||
        !added->is_number_integer()) {
      return false;
    }
    const std::string kind = type->get<std::string>();
    if (kind != "f" && kind != "d") return false;
    records.push_back({platform::Utf8ToUtf16(delivery->get<std::string>()),
                       platform::Utf8ToUtf16(path->get<std::string>()), kind == "d" ? u'd' : u'f',
                       added->get<int64_t>()});
  }
  return true;
}
