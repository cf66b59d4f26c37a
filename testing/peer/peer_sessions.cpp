/*
 * Keeps the transfer sessions in one process-wide map keyed by session id, guarded by a single
 * mutex that every function takes. AddDownload and AddUpload create or fill a session.
 * DownloadEntry and UploadTarget turn an entry number counted from 1 into a path; UploadTarget
 * joins it below the upload directory through platform::SafeJoin. NoteFile and NoteAbandoned
 * record each stored file's progress, and Resume reads that record to choose where a resumed
 * upload goes on.
 */
#include "testing/peer/peer_sessions.h"

#include <map>
#include <mutex>

#include "platform/safejoin.h"
#include "platform/text.h"

namespace peer::sessions {
namespace {

namespace fs = std::filesystem;

// One file of an upload, keyed by entry number and cleaned relative path; held counts the
// contiguous bytes stored from its start, out of size.
struct StoredFile {
  int64_t entry = 0;
  std::string relative;
  uint64_t size = 0;
  uint64_t held = 0;
  bool abandoned = false;
};

struct Session {
  bool upload = false;
  std::vector<fs::path> entries;  // download
  fs::path uploadDir;             // upload
  std::vector<std::string> names;
  std::vector<bool> folders;
  std::vector<StoredFile> files;  // upload, in the order first seen
};

std::mutex g_mutex;
// AddDownload and AddUpload for the same id fill one session; once the upload flag is set,
// DownloadEntry refuses that session.
std::map<std::string, Session> g_sessions;

// The relative path without leading separators, "/" separated.
std::string CleanRelative(const std::string& relative) {
  std::string out = relative;
  for (char& c : out)
    if (c == '\\') c = '/';
  // Example: "\\a\b" becomes "a/b"; a path made only of separators becomes empty.
  size_t start = out.find_first_not_of('/');
  return start == std::string::npos ? std::string() : out.substr(start);
}

StoredFile* FindFile(Session& s, int64_t n, const std::string& relative) {
  for (StoredFile& f : s.files)
    if (f.entry == n && f.relative == relative) return &f;
  return nullptr;
}

}  // namespace

void AddDownload(const std::string& id, std::vector<fs::path> entries) {
  std::lock_guard lock(g_mutex);
  Session& s = g_sessions[id];
  s.entries = std::move(entries);
}

void AddUpload(const std::string& id, const fs::path& uploadDir, std::vector<std::string> names,
               std::vector<bool> folders) {
  std::lock_guard lock(g_mutex);
  Session& s = g_sessions[id];
  s.upload = true;
  s.uploadDir = uploadDir;
  s.names = std::move(names);
  s.folders = std::move(folders);
}

bool IsLive(const std::string& id) {
  std::lock_guard lock(g_mutex);
  // An empty id is never live, even if a session was added under it.
  return !id.empty() && g_sessions.count(id) != 0;
}

fs::path DownloadEntry(const std::string& id, int64_t n) {
  std::lock_guard lock(g_mutex);
  auto it = g_sessions.find(id);
  // n counts from 1; a value of 0, a negative value or one past the end gives an empty path.
  if (it == g_sessions.end() || it->second.upload || n < 1 || size_t(n) > it->second.entries.size())
    return {};
  return it->second.entries[size_t(n - 1)];
}

fs::path UploadTarget(const std::string& id, int64_t n, const std::string& relative) {
  std::lock_guard lock(g_mutex);
  auto it = g_sessions.find(id);
  if (it == g_sessions.end() || !it->second.upload || it->second.uploadDir.empty() || n < 1 ||
      size_t(n) > it->second.names.size())
    return {};
  const Session& s = it->second;
  std::string path = s.names[size_t(n - 1)];
  const std::string rel = CleanRelative(relative);
  if (!rel.empty()) {
    // A relative path is accepted only below a folder entry.
    if (!s.folders[size_t(n - 1)]) return {};
    path += "/" + rel;
  }
  std::u16string joined;
  // Any SafeJoin verdict but kOk gives an empty path.
  if (platform::SafeJoin(platform::Utf8ToUtf16(s.uploadDir.string()), platform::Utf8ToUtf16(path),
                         joined, 4096) != platform::SafeName::kOk)
    return {};
  return fs::path(platform::Utf16ToUtf8(joined));
}

void NoteFile(const std::string& id, int64_t n, const std::string& relative, uint64_t size,
              uint64_t held) {
  std::lock_guard lock(g_mutex);
  auto it = g_sessions.find(id);
  if (it == g_sessions.end()) return;
  const std::string rel = CleanRelative(relative);
  StoredFile* f = FindFile(it->second, n, rel);
  // A file seen for the first time is appended, keeping first-seen order; a repeat updates it and
  // clears an earlier abandonment.
  if (!f) {
    it->second.files.push_back({n, rel, size, held, false});
    return;
  }
  f->size = size;
  f->held = held;
  f->abandoned = false;
}

void NoteAbandoned(const std::string& id, int64_t n, const std::string& relative) {
  std::lock_guard lock(g_mutex);
  auto it = g_sessions.find(id);
  if (it == g_sessions.end()) return;
  // Only a file already noted can be marked abandoned.
  if (StoredFile* f = FindFile(it->second, n, CleanRelative(relative))) f->abandoned = true;
}

std::optional<ResumePoint> Resume(const std::string& id) {
  std::lock_guard lock(g_mutex);
  auto it = g_sessions.find(id);
  if (it == g_sessions.end() || it->second.files.empty()) return std::nullopt;
  // Example: files held 100/100, 40/200 (abandoned) and 10/50 resume the third file at 10; if
  // every file is whole, the last one is returned at its full size.
  for (const StoredFile& f : it->second.files)
    if (!f.abandoned && f.held < f.size) return ResumePoint{f.entry, f.relative, f.held};
  const StoredFile& last = it->second.files.back();
  return ResumePoint{last.entry, last.relative, last.held};
}

}  // namespace peer::sessions
