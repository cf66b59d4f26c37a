#pragma once
// The transfer role's sessions as the acceleration role sees them: the
// acceleration server serves a download's entries and stores an upload's
// files only for a live FileTransfer-SessionID (the OPEN's open text), and
// what it stored answers the transfer role's RequestResumeSending.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace peer::sessions {

// A download session: its entries by number (an empty path: an entry that
// cannot be served).
void AddDownload(const std::string& id, std::vector<std::filesystem::path> entries);
// An upload session: entry n is stored at uploadDir/names[n-1], a folder
// entry's files below it.
void AddUpload(const std::string& id, const std::filesystem::path& uploadDir,
               std::vector<std::string> names, std::vector<bool> folders);
bool IsLive(const std::string& id);

// Entry n (from 1) of a download session; empty when there is none.
std::filesystem::path DownloadEntry(const std::string& id, int64_t n);
// Where an upload's item lands: entry n's own file (relative empty) or the
// relative path below a folder entry ("/" or "\" separated; a leading one is
// dropped). Empty when the session, the entry or the path is not usable.
std::filesystem::path UploadTarget(const std::string& id, int64_t n, const std::string& relative);

// The files an upload session is storing, in the order first seen: an
// accelerated write announces (entry, relative path, size) and then the
// bytes it holds from the start, contiguous.
void NoteFile(const std::string& id, int64_t n, const std::string& relative, uint64_t size,
              uint64_t held);
// A file the client abandoned: nothing to resume in it.
void NoteAbandoned(const std::string& id, int64_t n, const std::string& relative);

struct ResumePoint {
  int64_t entry = 0;
  std::string relative;  // empty for a file entry
  uint64_t held = 0;
};
// Where a resumed upload goes on: the first file not held whole, else the
// last file stored (held whole); none when nothing was stored.
std::optional<ResumePoint> Resume(const std::string& id);

}  // namespace peer::sessions
