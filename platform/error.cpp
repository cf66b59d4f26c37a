/*
 * Keeps one last-error value per thread and turns errno values into Win32 numbers by scanning a
 * table in order. FailFromErrno combines the two steps for the common "a system call failed" path.
 */
#include "platform/error.h"

#include <cerrno>

namespace platform {

namespace {
// Each thread starts at zero (ERROR_SUCCESS) and sees only its own writes.
thread_local uint32_t t_lastError = 0;

// One mapping row: the errno value and the Win32 number reported for it.
struct ErrnoRow {
  int err;
  uint32_t win32;
};

// errno -> Win32, one row per errno value that the layer can report.
constexpr ErrnoRow kErrnoTable[] = {
    {0, ERROR_SUCCESS},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ESRCH, ERROR_NOT_FOUND},
    {EINTR, ERROR_OPERATION_ABORTED},
    {EIO, ERROR_GEN_FAILURE},
    {ENXIO, ERROR_FILE_NOT_FOUND},
    {E2BIG, ERROR_BAD_ARGUMENTS},
    {EBADF, ERROR_INVALID_HANDLE},
    {EAGAIN, ERROR_BUSY},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_FILE_EXISTS},
    {EXDEV, ERROR_NOT_SUPPORTED},
    {ENODEV, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EFBIG, ERROR_DISK_FULL},
    {ENOSPC, ERROR_DISK_FULL},
    {ESPIPE, ERROR_SEEK},
    {EROFS, ERROR_WRITE_PROTECT},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ERANGE, ERROR_INVALID_DATA},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EDQUOT, ERROR_DISK_FULL},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED},
    {ECONNABORTED, ERROR_CONNECTION_ABORTED},
    {ECONNRESET, ERROR_INTERNET_CONNECTION_RESET},
    {ENETUNREACH, ERROR_NETWORK_UNREACHABLE},
    {EHOSTUNREACH, ERROR_NETWORK_UNREACHABLE},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {EOVERFLOW, ERROR_ARITHMETIC_OVERFLOW},
};
}  // namespace

uint32_t GetLastError() { return t_lastError; }

void SetLastError(uint32_t code) { t_lastError = code; }

uint32_t Win32FromErrno(int err) {
  // The first matching row wins. Several errno values share a number, for example ENFILE and
  // EMFILE both give ERROR_TOO_MANY_OPEN_FILES.
  for (const auto& row : kErrnoTable) {
    if (row.err == err) return row.win32;
  }
  // Any errno not in the table becomes ERROR_GEN_FAILURE. Because errno 0 maps to ERROR_SUCCESS,
  // FailFromErrno(0) returns false but records success.
  return ERROR_GEN_FAILURE;
}

bool FailFromErrno(int err) {
  // Always returns false, so callers can write "return FailFromErrno(errno);".
  SetLastError(Win32FromErrno(err));
  return false;
}

}  // namespace platform
