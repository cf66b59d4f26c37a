/*
 * Wraps POSIX file and folder calls in File, a type that owns a descriptor, and in free functions
 * that report failures as Win32 numbers through the last-error value. Paths arrive as PathArg,
 * which converts UTF-16 to UTF-8 and marks empty or NUL-containing paths as unusable. The
 * path-taking functions refuse such paths before any system call. ENOENT is split into "missing
 * file" or "missing path" by checking whether the parent folder exists. A process-wide test hook
 * can inject an errno into opens, stats, listings, writes, renames and folder creation. The hook
 * runs before the real call, and a nonzero result is reported as if the call had failed.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/error.h"
#include "platform/text.h"

namespace platform {

PathArg::PathArg(std::string_view p) : native_(p) {
  // An embedded NUL would silently cut the path short at c_str(), so such a path is marked
  // unusable just like an empty one.
  usable_ = !p.empty() && p.find('\0') == std::string_view::npos;
}

PathArg::PathArg(std::u16string_view p) : native_(Utf16ToUtf8(p)) {
  // The check runs on the UTF-16 input, not on its UTF-8 conversion.
  usable_ = !p.empty() && p.find(u'\0') == std::u16string_view::npos;
}

namespace {

bool Unusable(const PathArg& path) {
  if (path.usable()) return false;
  // An empty path gives ERROR_PATH_NOT_FOUND. A path with an embedded NUL gives
  // ERROR_INVALID_NAME.
  SetLastError(path.str().empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
  return true;
}

// "a" gives ".", "/a" gives "/", and "/x/y" gives "/x".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// ENOENT names a missing file when its folder exists, else a missing path.
bool FailMissing(const std::string& path) {
  struct stat st;
  const std::string parent = ParentOf(path);
  // Example: "/tmp/gone" with /tmp present gives ERROR_FILE_NOT_FOUND, while "/nope/x" gives
  // ERROR_PATH_NOT_FOUND.
  if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Fail(ERROR_FILE_NOT_FOUND);
  return Fail(ERROR_PATH_NOT_FOUND);
}

int64_t Nanos(const struct timespec& ts) {
  // Nanoseconds since the epoch.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void FillInfo(const struct stat& st, bool isLink, std::string_view name, FileInfo& info) {
  info.isDirectory = S_ISDIR(st.st_mode);
  info.isLink = isLink;
  // Folders always report size 0.
  info.size = info.isDirectory ? 0 : static_cast<uint64_t>(st.st_size);
  info.mode = st.st_mode;
  info.owner = st.st_uid;
  info.modifiedNs = Nanos(st.st_mtim);
  info.accessedNs = Nanos(st.st_atim);
  info.changedNs = Nanos(st.st_ctim);
  uint32_t attrs = 0;
  if (info.isDirectory) attrs |= kAttrDirectory;
  // Read-only only when no one has write permission: 0444 qualifies, 0644 does not.
  if ((st.st_mode & 0222) == 0) attrs |= kAttrReadOnly;
  // A leading dot marks the file hidden. An empty name, as passed by File::Stat, is never hidden.
  if (!name.empty() && name[0] == '.') attrs |= kAttrHidden;
  if (isLink) attrs |= kAttrReparsePoint;
  // Every non-folder gets the archive flag.
  if (!info.isDirectory) attrs |= kAttrArchive;
  info.attributes = attrs;
}

// This flag lets every file call skip the mutex when no hook is installed.
std::atomic<bool> g_accessHookSet{false};
std::mutex g_accessHookLock;
std::function<int(FileAccess, const std::string&)> g_accessHook;

// True (errno set) when the test hook fails this access.
bool TakeAccessFault(FileAccess kind, const std::string& path) {
  if (!g_accessHookSet.load()) return false;
  std::function<int(FileAccess, const std::string&)> hook;
  {
    std::lock_guard<std::mutex> guard(g_accessHookLock);
    // The hook is copied under the lock and called outside it. The lock is therefore not held
    // while the hook runs, and a concurrent replacement cannot destroy the copy mid-call.
    hook = g_accessHook;
  }
  // The hook returns an errno value. Zero lets the real call go ahead.
  const int err = hook ? hook(kind, path) : 0;
  if (err == 0) return false;
  errno = err;
  return true;
}

// The same for an access through a descriptor: the hook names the file the
// descriptor holds.
bool TakeDescriptorFault(FileAccess kind, int fd) {
  if (!g_accessHookSet.load()) return false;
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no NUL, hence the room left. If it fails, the hook sees an empty path.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  return TakeAccessFault(kind, path);
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

File::~File() { Close(); }

File& File::operator=(File&& other) noexcept {
  // The self-check stops a self-move from closing its own descriptor.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int File::Release() {
  // The caller takes ownership, so neither the destructor nor Close will close it afterwards.
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

File File::Open(const PathArg& path, uint32_t access, Disposition disposition, uint32_t options,
                mode_t mode) {
  if (Unusable(path)) return File();
  // Access must include read, write or both, and no other bits.
  if ((access & (kAccessRead | kAccessWrite)) == 0 || (access & ~(kAccessRead | kAccessWrite))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return File();
  }
  // Truncating needs write access.
  if (disposition == Disposition::kTruncateExisting && !(access & kAccessWrite)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return File();
  }
  int flags = O_CLOEXEC;
  if ((access & kAccessRead) && (access & kAccessWrite)) {
    flags |= O_RDWR;
  } else {
    flags |= (access & kAccessWrite) ? O_WRONLY : O_RDONLY;
  }
  if (options & kOpenNoFollow) flags |= O_NOFOLLOW;
  if (options & kOpenAppend) flags |= O_APPEND;
  if (options & kOpenNonBlocking) flags |= O_NONBLOCK;

  bool existed = false;
  int fd = -1;
  // The hook is asked once, before any open attempt, including the retry loop below.
  if (TakeAccessFault(FileAccess::kOpen, path.str())) {
    FailFromErrno(errno);
    return File();
  }
  switch (disposition) {
    case Disposition::kCreateNew:
      fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
      break;
    case Disposition::kOpenExisting:
      fd = ::open(path.c_str(), flags);
      break;
    case Disposition::kTruncateExisting:
      fd = ::open(path.c_str(), flags | O_TRUNC);
      break;
    case Disposition::kCreateAlways:
    case Disposition::kOpenAlways: {
      // kCreateAlways truncates only a file that already existed. A newly created file is empty
      // anyway.
      const int extra = disposition == Disposition::kCreateAlways ? O_TRUNC : 0;
      // Create exclusively first to learn whether the file existed; retry
      // if it vanishes or appears between the two attempts.
      for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
        // The loop stops once the file is created, or on any error other than EEXIST.
        if (fd >= 0 || errno != EEXIST) break;
        // Opens without O_CREAT. ENOENT here means the file was removed between the two calls, so
        // the loop tries again. After 8 such races fd stays -1 and the ENOENT is reported as
        // missing.
        fd = ::open(path.c_str(), flags | extra);
        if (fd >= 0) {
          existed = true;
        } else if (errno != ENOENT) {
          break;
        }
      }
      break;
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return File();
  }
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      FailMissing(path.str());
    } else if (err == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
    } else if (err == ELOOP && (options & kOpenNoFollow)) {
      SetLastError(ERROR_ACCESS_DENIED);
    } else {
      FailFromErrno(err);
    }
    return File();
  }
  // Wrapping the descriptor now means both early returns below close it.
  File file(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    FailFromErrno(errno);
    return File();
  }
  // POSIX lets a folder be opened read-only, so folders are refused here after the open.
  if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return File();
  }
  // ERROR_ALREADY_EXISTS on success tells kCreateAlways and kOpenAlways callers that an existing
  // file was opened.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return file;
}

bool File::Read(void* buffer, size_t size, size_t* got) {
  // On failure, *got holds the bytes already read before the error.
  if (got) *got = 0;
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  // Short reads are continued and EINTR is retried until the buffer is full or end of file is
  // reached.
  while (done < size) {
    const ssize_t n = ::read(fd_, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (got) *got = done;
      return FailFromErrno(errno);
    }
    // End of file returns true with got below size. A got of 0 is how ReadWholeFile detects the
    // end.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (got) *got = done;
  return true;
}

bool File::Write(const void* data, size_t size) {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  // Writes consult the hook by the descriptor's path. Reads do not consult it.
  if (TakeDescriptorFault(FileAccess::kWrite, fd_)) return FailFromErrno(errno);
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailFromErrno(errno);
    }
    // A write that returns 0 is treated as a fault, which keeps the loop from spinning forever.
    if (n == 0) return Fail(ERROR_WRITE_FAULT);
    done += static_cast<size_t>(n);
  }
  return true;
}

bool File::Seek(int64_t offset, int origin, int64_t* position) {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  int whence = SEEK_SET;
  if (origin == kSeekCurrent) {
    whence = SEEK_CUR;
  } else if (origin == kSeekEnd) {
    whence = SEEK_END;
  } else if (origin != kSeekBegin) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) {
    // The origin has already been checked, so EINVAL is reported as a seek before the start of the
    // file.
    if (errno == EINVAL) return Fail(ERROR_NEGATIVE_SEEK);
    return FailFromErrno(errno);
  }
  if (position) *position = static_cast<int64_t>(r);
  return true;
}

int64_t File::Size() const {
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    FailFromErrno(errno);
    return -1;
  }
  // The file's length on disk, independent of the current position.
  return static_cast<int64_t>(st.st_size);
}

bool File::SetEnd() {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  // Cuts or extends the file at the current position: after Seek(100, kSeekBegin), the file is 100
  // bytes long.
  const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return FailFromErrno(errno);
  while (::ftruncate(fd_, pos) != 0) {
    if (errno != EINTR) return FailFromErrno(errno);
  }
  return true;
}

bool File::Flush() {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  // fsync fails with EINVAL on descriptors that cannot be synced, such as pipes. That case counts
  // as success.
  if (::fsync(fd_) != 0 && errno != EINVAL) return FailFromErrno(errno);
  return true;
}

bool File::Stat(FileInfo& info) const {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  if (TakeDescriptorFault(FileAccess::kStatOpen, fd_)) return FailFromErrno(errno);
  struct stat st;
  if (fstat(fd_, &st) != 0) return FailFromErrno(errno);
  // fstat follows the open descriptor and there is no name, so the link and hidden flags are never
  // set.
  FillInfo(st, false, std::string_view(), info);
  return true;
}

bool StatPath(const PathArg& path, FileInfo& info, bool followLinks) {
  if (Unusable(path)) return false;
  if (TakeAccessFault(FileAccess::kStat, path.str())) return FailFromErrno(errno);
  struct stat st;
  // lstat comes first so that isLink describes the path itself. stat runs only when following
  // links.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FailMissing(path.str());
    return FailFromErrno(errno);
  }
  const bool isLink = S_ISLNK(st.st_mode);
  if (isLink && followLinks && ::stat(path.c_str(), &st) != 0) {
    // A dangling link being followed lands here with ENOENT.
    if (errno == ENOENT) return FailMissing(path.str());
    return FailFromErrno(errno);
  }
  FillInfo(st, isLink, BaseName(path.str()), info);
  return true;
}

uint32_t GetAttributes(const PathArg& path) {
  FileInfo info;
  // Returns kInvalidAttributes on failure, with the last error left as StatPath set it.
  if (!StatPath(path, info)) return kInvalidAttributes;
  return info.attributes;
}

bool PathExists(const PathArg& path) {
  FileInfo info;
  return StatPath(path, info);
}

bool IsFolder(const PathArg& path) {
  FileInfo info;
  return StatPath(path, info) && info.isDirectory;
}

namespace {

// Opens a folder for listing (the test hook asked as a listing): its
// descriptor, or -1 with the last error set.
int OpenFolderForListing(const PathArg& path) {
  if (Unusable(path)) return -1;
  if (TakeAccessFault(FileAccess::kList, path.str())) {
    FailFromErrno(errno);
    return -1;
  }
  // O_DIRECTORY makes a non-folder fail with ENOTDIR, which is reported as ERROR_DIRECTORY.
  const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) return dfd;
  if (errno == ENOENT) {
    FailMissing(path.str());
  } else if (errno == ENOTDIR) {
    Fail(ERROR_DIRECTORY);
  } else {
    FailFromErrno(errno);
  }
  return -1;
}

}  // namespace

bool CanReadFolder(const PathArg& path) {
  const int dfd = OpenFolderForListing(path);
  if (dfd < 0) return false;
  // Checks search permission with the effective ids. Opening the folder already required read
  // permission.
  const bool searchable = ::faccessat(dfd, ".", X_OK, AT_EACCESS) == 0;
  // errno is saved before close can change it.
  const int err = errno;
  ::close(dfd);
  if (!searchable) return FailFromErrno(err);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool ListFolder(const PathArg& path, std::vector<FolderEntry>& entries) {
  entries.clear();
  const int dfd = OpenFolderForListing(path);
  if (dfd < 0) return false;
  // On success the DIR owns dfd and closedir closes it. dfd stays valid for the fstatat calls
  // below.
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    const int err = errno;
    ::close(dfd);
    return FailFromErrno(err);
  }
  // readdir signals an error only by returning null with errno changed, so errno is reset before
  // each call.
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    FolderEntry e;
    e.name = std::string(name);
    e.wideName = Utf8ToUtf16(name);
    struct stat st;
    // If this stat fails, the entry is still listed with a default-constructed info.
    if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const bool isLink = S_ISLNK(st.st_mode);
      if (isLink) {
        struct stat target;
        // A link takes its target's type and size. A dangling link keeps its own mode with size 0.
        if (::fstatat(dfd, d->d_name, &target, 0) == 0) {
          st = target;
        } else {
          st.st_size = 0;
        }
      }
      FillInfo(st, isLink, name, e.info);
    }
    entries.push_back(std::move(e));
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return FailFromErrno(err);
  // Sorted by byte-wise name, so the result does not depend on readdir order.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return true;
}

bool MakeFolder(const PathArg& path, mode_t mode) {
  if (Unusable(path)) return false;
  // A hook failure falls through, with its errno, to the mapping below.
  if (!TakeAccessFault(FileAccess::kMakeFolder, path.str()) && ::mkdir(path.c_str(), mode) == 0) {
    return true;
  }
  // EEXIST gives ERROR_ALREADY_EXISTS whether a file or a folder holds the name.
  if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
  return FailFromErrno(errno);
}

bool MakeFolders(const PathArg& path, mode_t mode) {
  if (Unusable(path)) return false;
  // The hook is asked once for the whole path, not for each part.
  if (TakeAccessFault(FileAccess::kMakeFolder, path.str())) {
    if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
    return FailFromErrno(errno);
  }
  const std::string& p = path.str();
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Each prefix ending before a '/' is created in turn: "/a/b/c" gives "/a", then "/a/b", then
    // "/a/b/c".
    pos = p.find('/', pos + 1);
    const std::string part = p.substr(0, pos);
    if (part.empty() || part == "/") continue;
    // EEXIST is accepted for every part, even a file. A file in the middle makes the next mkdir
    // fail with ENOTDIR, which maps to ERROR_PATH_NOT_FOUND.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
      return FailFromErrno(errno);
    }
  }
  // The final path exists but is not a folder.
  if (!IsFolder(path)) return Fail(ERROR_ALREADY_EXISTS);
  return true;
}

namespace {
// Makes RenameNoReplace skip renameat2 and use the link-then-unlink path.
std::atomic<bool> g_forceRenameFallback{false};
}  // namespace

void ForceRenameFallbackForTest(bool force) { g_forceRenameFallback = force; }

void SetFileAccessHookForTest(std::function<int(FileAccess, const std::string&)> hook) {
  std::lock_guard<std::mutex> guard(g_accessHookLock);
  // The flag only lets readers skip the lock. A reader that sees it set still copies the hook
  // under the lock, and an empty hook allows every call.
  g_accessHookSet = static_cast<bool>(hook);
  g_accessHook = std::move(hook);
}

bool RenameNoReplace(const PathArg& from, const PathArg& to) {
  if (Unusable(from) || Unusable(to)) return false;
  // Starts at EINVAL so a forced fallback takes the link path below.
  int err = EINVAL;
  // The hook is asked about the destination path.
  const bool faulted = TakeAccessFault(FileAccess::kRename, to.str());
  if (faulted) {
    err = errno;
  } else if (!g_forceRenameFallback) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    err = errno;
  }
  // Taken when the file system or kernel does not support renameat2 with this flag (EINVAL,
  // ENOSYS, ENOTSUP), or when forced.
  if (!faulted && (err == EINVAL || err == ENOSYS || err == ENOTSUP)) {
    // The file system cannot rename without replacing: a hard link fails
    // on an existing target, then the old name goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) return true;
      err = errno;
      ::unlink(to.c_str());
      return FailFromErrno(err);
    }
    err = errno;
  }
  if (err == EEXIST || err == ENOTEMPTY) return Fail(ERROR_ALREADY_EXISTS);
  // ENOENT is blamed on the source path.
  if (err == ENOENT) return FailMissing(from.str());
  return FailFromErrno(err);
}

bool RenameReplace(const PathArg& from, const PathArg& to) {
  if (Unusable(from) || Unusable(to)) return false;
  // rename replaces an existing destination in one step.
  if (!TakeAccessFault(FileAccess::kRename, to.str()) && ::rename(from.c_str(), to.c_str()) == 0) {
    return true;
  }
  if (errno == ENOENT) return FailMissing(from.str());
  // EISDIR means a file was put over a folder. ENOTEMPTY means a folder was put over a non-empty
  // folder.
  if (errno == EISDIR || errno == ENOTEMPTY) return Fail(ERROR_ACCESS_DENIED);
  return FailFromErrno(errno);
}

bool RemoveFile(const PathArg& path) {
  if (Unusable(path)) return false;
  // Removals do not consult the test hook.
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return FailMissing(path.str());
  return FailFromErrno(errno);
}

bool RemoveFolder(const PathArg& path) {
  if (Unusable(path)) return false;
  if (::rmdir(path.c_str()) == 0) return true;
  if (errno == ENOENT) return FailMissing(path.str());
  if (errno == ENOTDIR) return Fail(ERROR_DIRECTORY);
  // POSIX allows rmdir to report a non-empty folder as EEXIST instead of ENOTEMPTY.
  if (errno == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
  return FailFromErrno(errno);
}

bool GetFreeSpace(const PathArg& path, FreeSpace& space) {
  if (Unusable(path)) return false;
  std::string p = path.str();
  struct statvfs vfs;
  // Walks up to the nearest existing ancestor: "/data/new/x", not yet created, is measured at
  // "/data". The walk stops at "/" or ".".
  while (::statvfs(p.c_str(), &vfs) != 0) {
    if (errno != ENOENT || p == "/" || p == ".") return FailFromErrno(errno);
    p = ParentOf(p);
  }
  // Block counts are in f_frsize units. f_bsize is used when that is zero.
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // f_bavail leaves out blocks reserved for the superuser, while f_bfree includes them.
  space.availableToUser = static_cast<uint64_t>(vfs.f_bavail) * unit;
  space.total = static_cast<uint64_t>(vfs.f_blocks) * unit;
  space.free = static_cast<uint64_t>(vfs.f_bfree) * unit;
  return true;
}

bool ReadWholeFile(const PathArg& path, std::string& out, size_t limit, uint32_t options) {
  out.clear();
  File f = File::Open(path, kAccessRead, Disposition::kOpenExisting, options);
  if (!f.IsValid()) return false;
  char buf[16384];
  for (;;) {
    size_t got = 0;
    if (!f.Read(buf, sizeof buf, &got)) {
      out.clear();
      return false;
    }
    if (got == 0) break;
    // Exactly limit bytes is allowed: with limit 10, a 10-byte file is read and an 11-byte file
    // fails. out is cleared on every failure.
    if (out.size() + got > limit) {
      out.clear();
      return Fail(ERROR_INVALID_DATA);
    }
    out.append(buf, got);
  }
  // Set explicitly because a successful Read leaves the last error untouched.
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool WriteFileAtomic(const PathArg& path, std::string_view data, mode_t mode) {
  if (Unusable(path)) return false;
  // The temporary file sits in the same folder, so the rename stays on one file system. mkostemp
  // replaces the X's.
  std::string tmp = path.str() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
    return FailFromErrno(errno);
  }
  File f(fd);
  // mkostemp creates the file as 0600, so the requested mode is applied explicitly. FailFromErrno
  // returns false, which sets ok to false.
  bool ok = ::fchmod(fd, mode) == 0 || FailFromErrno(errno);
  // The data is flushed before the rename so it is on disk before the final name points at it.
  ok = ok && f.Write(data) && f.Flush();
  f.Close();
  // rename replaces any existing file at path in one step.
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = FailFromErrno(errno);
  if (!ok) {
    // The failure code is kept across the cleanup and restored afterwards.
    const uint32_t err = GetLastError();
    ::unlink(tmp.c_str());
    SetLastError(err);
  }
  return ok;
}

}  // namespace platform
