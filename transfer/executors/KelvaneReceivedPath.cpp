/*
 * Maps names given by a server to local folders and files below a save folder. IsSafeName and
 * SplitSafeRelative validate names through the platform checks, and Join builds the joined path
 * used for length checks and logs. WalkFolders creates and opens each component relative to the
 * previous folder's descriptor. EnsureFolders walks every part; OpenFileAt walks all but the last
 * part and opens the last one as a file. Failures are reported as last-error values mapped from
 * errno.
 */
#include "transfer/executors/KelvaneReceivedPath.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/error.h"
#include "platform/safejoin.h"
#include "platform/text.h"

namespace kelvane_path {

namespace {
// A byte limit on each component after UTF-8 conversion: 100 three-byte characters make 300 bytes
// and fail as a name too long.
constexpr size_t kNameMaxBytes = 255;

// Opens a folder below dir without following a link; -1 on failure.
int OpenFolderAt(int dir, const std::string& name) {
  // With O_NOFOLLOW a symbolic link fails to open, so each step descends only into a real folder.
  return openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Walks (and creates) the folders of parts[0..count) below save; the open
// descriptor of the last one, or -1 with the last-error value set.
int WalkFolders(std::u16string_view save, const std::vector<std::u16string>& parts, size_t count) {
  std::string base = platform::Utf16ToUtf8(save);
  std::error_code ec;
  // The save folder and its parents are created; errors are ignored here and show up when the open
  // below fails.
  std::filesystem::create_directories(base, ec);
  int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    platform::FailFromErrno(errno);
    return -1;
  }
  for (size_t i = 0; i < count; ++i) {
    std::string name = platform::Utf16ToUtf8(parts[i]);
    if (name.size() > kNameMaxBytes) {
      close(dir);
      platform::SetLastError(platform::ERROR_FILENAME_EXCED_RANGE);
      return -1;
    }
    // EEXIST is accepted, so existing folders are reused.
    if (mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
      int err = errno;
      close(dir);
      platform::SetLastError(err == ENAMETOOLONG ? platform::ERROR_FILENAME_EXCED_RANGE
                                                 : platform::Win32FromErrno(err));
      return -1;
    }
    int next = OpenFolderAt(dir, name);
    // errno is captured before close can change it.
    int err = errno;
    close(dir);
    if (next < 0) {
      // A file or a link where a folder belongs.
      platform::SetLastError(err == ELOOP || err == ENOTDIR ? platform::ERROR_DIRECTORY
                                                            : platform::Win32FromErrno(err));
      return -1;
    }
    // The parent is closed at each step, so at most two descriptors are open at once.
    dir = next;
  }
  return dir;
}
}  // namespace

bool IsSafeName(std::u16string_view name) {
  return platform::CheckSingleName(name) == platform::SafeName::kOk;
}

bool SplitSafeRelative(std::u16string_view path, std::vector<std::u16string>* parts) {
  parts->clear();
  std::u16string relative;
  platform::SafeName result = platform::SafeRelativePath(path, relative);
  // An empty result is accepted only for the literal "" or ".", and gives no parts.
  if (result == platform::SafeName::kEmpty) return path.empty() || path == u".";
  if (result != platform::SafeName::kOk) return false;
  *parts = platform::Split(relative, u'/');
  return true;
}

// With no parts, the save folder is returned unchanged.
std::u16string Join(std::u16string_view save, const std::vector<std::u16string>& parts) {
  std::u16string out(save);
  for (const std::u16string& p : parts) {
    out += u'/';
    out += p;
  }
  return out;
}

bool EnsureFolders(std::u16string_view save, const std::vector<std::u16string>& parts) {
  int dir = WalkFolders(save, parts, parts.size());
  if (dir < 0) return false;
  close(dir);
  return true;
}

namespace {
// Opens the file at parts below save with flags (O_CREAT and O_NOFOLLOW
// always); -1 with the last-error value on failure.
int OpenFileAt(std::u16string_view save, const std::vector<std::u16string>& parts, int flags) {
  // There must be at least a file name part.
  if (parts.empty()) {
    platform::SetLastError(platform::ERROR_INVALID_NAME);
    return -1;
  }
  int dir = WalkFolders(save, parts, parts.size() - 1);
  if (dir < 0) return -1;
  std::string name = platform::Utf16ToUtf8(parts.back());
  if (name.size() > kNameMaxBytes) {
    close(dir);
    platform::SetLastError(platform::ERROR_FILENAME_EXCED_RANGE);
    return -1;
  }
  // O_NOFOLLOW on the final name makes a link in the file's place fail rather than be written
  // through.
  int fd = openat(dir, name.c_str(), flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  int err = errno;
  close(dir);
  if (fd < 0) {
    platform::SetLastError(err == EEXIST ? platform::ERROR_FILE_EXISTS
                                         : platform::Win32FromErrno(err));
  }
  return fd;
}
}  // namespace

// O_EXCL makes an existing name fail with EEXIST, which is mapped to ERROR_FILE_EXISTS.
int CreateNewFile(std::u16string_view save, const std::vector<std::u16string>& parts) {
  return OpenFileAt(save, parts, O_EXCL);
}

int OpenOrCreateFile(std::u16string_view save, const std::vector<std::u16string>& parts,
                     bool truncate) {
  return OpenFileAt(save, parts, truncate ? O_TRUNC : 0);
}

}  // namespace kelvane_path
