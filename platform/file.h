#pragma once
// Files and folders over POSIX descriptors.
//
// A File owns one descriptor (-1 when it holds none; 0 is a valid
// descriptor, never "invalid"). Paths are native POSIX paths; every call
// takes UTF-8 or UTF-16 text (PathArg). A path holding a NUL character is
// refused with ERROR_INVALID_NAME instead of being cut short. Failures
// return false or -1 and set the last-error value (platform/error.h).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A path argument in UTF-8 or UTF-16 text, converted once to the native
// (UTF-8) form.
class PathArg {
 public:
  PathArg(const char* p) : PathArg(std::string_view(p ? p : "")) {}
  PathArg(const std::string& p) : PathArg(std::string_view(p)) {}
  PathArg(std::string_view p);
  PathArg(const char16_t* p) : PathArg(std::u16string_view(p ? p : u"")) {}
  PathArg(const std::u16string& p) : PathArg(std::u16string_view(p)) {}
  PathArg(std::u16string_view p);
  PathArg(const std::filesystem::path& p) : PathArg(std::string_view(p.native())) {}

  const char* c_str() const { return native_.c_str(); }
  const std::string& str() const { return native_; }
  // False when the text holds a NUL character or is empty.
  bool usable() const { return usable_; }

 private:
  std::string native_;
  bool usable_ = true;
};

// How Open treats an existing or missing file.
enum class Disposition {
  kCreateNew = 1,         // create; fail with ERROR_FILE_EXISTS if it exists
  kCreateAlways = 2,      // create or truncate; ERROR_ALREADY_EXISTS as info
  kOpenExisting = 3,      // open; fail if missing
  kOpenAlways = 4,        // open or create; ERROR_ALREADY_EXISTS as info
  kTruncateExisting = 5,  // open and truncate; fail if missing; needs write
};

inline constexpr uint32_t kAccessRead = 1;
inline constexpr uint32_t kAccessWrite = 2;

// Open options.
inline constexpr uint32_t kOpenNoFollow = 1;  // refuse a symbolic link as the last part
inline constexpr uint32_t kOpenAppend = 2;    // every write goes to the end
// Never wait for a peer: a FIFO or device opens at once instead of blocking
// until someone opens the other end. Reads on such a descriptor do not block.
inline constexpr uint32_t kOpenNonBlocking = 4;

// Seek origins.
inline constexpr int kSeekBegin = 0;
inline constexpr int kSeekCurrent = 1;
inline constexpr int kSeekEnd = 2;

struct FileInfo;

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.Release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens or creates a file (never a folder: a folder fails with
  // ERROR_ACCESS_DENIED). New files get mode & ~umask. On success with
  // kCreateAlways or kOpenAlways the last-error value is ERROR_ALREADY_EXISTS
  // when the file existed, else ERROR_SUCCESS. A missing parent folder
  // fails with ERROR_PATH_NOT_FOUND, a missing file with ERROR_FILE_NOT_FOUND.
  static File Open(const PathArg& path, uint32_t access, Disposition disposition,
                   uint32_t options = 0, mode_t mode = 0666);

  bool IsValid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int Release();
  void Close();

  // Reads up to size bytes, looping over short reads and EINTR until size
  // bytes are read or the end of the file is reached; *got receives the
  // count (0 at the end of the file).
  bool Read(void* buffer, size_t size, size_t* got);
  // Writes all size bytes, looping over short writes and EINTR.
  bool Write(const void* data, size_t size);
  bool Write(std::string_view data) { return Write(data.data(), data.size()); }

  // Moves the position; a resulting negative position fails with
  // ERROR_NEGATIVE_SEEK. *position receives the new position.
  bool Seek(int64_t offset, int origin, int64_t* position = nullptr);
  // Current size, or -1.
  int64_t Size() const;
  // Cuts or extends the file at the current position.
  bool SetEnd();
  bool Flush();
  // Describes the open file (links are not involved: it is the file itself).
  bool Stat(FileInfo& info) const;

 private:
  int fd_ = -1;
};

// Attributes in the system's numbering.
inline constexpr uint32_t kAttrReadOnly = 0x1;
inline constexpr uint32_t kAttrHidden = 0x2;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;
inline constexpr uint32_t kAttrNormal = 0x80;
inline constexpr uint32_t kAttrReparsePoint = 0x400;
inline constexpr uint32_t kInvalidAttributes = 0xFFFFFFFF;

struct FileInfo {
  bool isDirectory = false;
  bool isLink = false;  // the path itself is a symbolic link
  uint64_t size = 0;
  uint32_t attributes = 0;  // kAttr* bits
  mode_t mode = 0;
  uid_t owner = 0;
  // Times in nanoseconds since 1970-01-01 UTC.
  int64_t modifiedNs = 0;
  int64_t accessedNs = 0;
  int64_t changedNs = 0;
};

// Stats a path. followLinks = false describes a link itself.
bool StatPath(const PathArg& path, FileInfo& info, bool followLinks = true);
// Attributes, or kInvalidAttributes with the last-error value set.
uint32_t GetAttributes(const PathArg& path);
bool PathExists(const PathArg& path);
bool IsFolder(const PathArg& path);

struct FolderEntry {
  std::string name;  // native (UTF-8) name
  std::u16string wideName;
  FileInfo info;  // links followed; isLink tells a link; a broken link has size 0
};

// Lists a folder without "." and "..", sorted by name (byte order of the
// native names).
bool ListFolder(const PathArg& path, std::vector<FolderEntry>& entries);

// Whether the folder's entries can be listed and reached (read and search
// permission) by this process, without listing them: false with
// ERROR_ACCESS_DENIED for a folder it may not read, ERROR_DIRECTORY for
// something else than a folder, ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND when it is not there. Asks the test hook as a
// listing (FileAccess::kList).
bool CanReadFolder(const PathArg& path);

// Creates one folder. An existing path fails with ERROR_ALREADY_EXISTS, a
// missing parent with ERROR_PATH_NOT_FOUND.
bool MakeFolder(const PathArg& path, mode_t mode = 0777);
// Creates a folder and its missing parents; an existing folder succeeds.
bool MakeFolders(const PathArg& path, mode_t mode = 0777);

// Renames without replacing: an existing target fails with
// ERROR_ALREADY_EXISTS. Uses an atomic no-replace rename; where the file
// system lacks it, a file is linked to the new name and then unlinked.
bool RenameNoReplace(const PathArg& from, const PathArg& to);
// Test hook: makes RenameNoReplace take the link-and-unlink way, as on a
// file system without the atomic no-replace rename.
void ForceRenameFallbackForTest(bool force);

// Test hook: asked before every File::Open, StatPath (and what is built on
// StatPath), ListFolder, MakeFolder and MakeFolders with the kind of access
// and the native path, before every RenameNoReplace and RenameReplace with
// the new name, and before every File::Write and File::Stat with the path
// the descriptor holds; a non-zero result makes the call fail as the system
// call would with that errno, for instance EACCES or EROFS, which a test
// running as root cannot get from the file system. An empty hook removes it.
enum class FileAccess { kOpen, kStat, kWrite, kList, kMakeFolder, kRename, kStatOpen };
void SetFileAccessHookForTest(std::function<int(FileAccess, const std::string&)> hook);
// Renames, replacing an existing file target.
bool RenameReplace(const PathArg& from, const PathArg& to);

// Deletes a file (a folder fails with ERROR_ACCESS_DENIED).
bool RemoveFile(const PathArg& path);
// Deletes an empty folder (ERROR_DIR_NOT_EMPTY otherwise).
bool RemoveFolder(const PathArg& path);

struct FreeSpace {
  uint64_t availableToUser = 0;
  uint64_t total = 0;
  uint64_t free = 0;
};
// Free space of the file system that holds path; a path that does not
// exist yet is measured at its nearest existing parent.
bool GetFreeSpace(const PathArg& path, FreeSpace& space);

// Reads a whole file of at most limit bytes; a longer file fails with
// ERROR_INVALID_DATA.
bool ReadWholeFile(const PathArg& path, std::string& out, size_t limit = 64u << 20,
                   uint32_t options = 0);
// Replaces a file atomically: the data goes to a new file with the given
// mode beside it, which is flushed and renamed over the target.
bool WriteFileAtomic(const PathArg& path, std::string_view data, mode_t mode = 0600);

}  // namespace platform
