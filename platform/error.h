/*
 * Declares the Win32 and WinINet error numbers that the platform layer reports. It also declares
 * the functions that read and write the per-thread last-error value and that turn errno into those
 * numbers. Callers check for a failing return first and only then read GetLastError. Fail and
 * FailFromErrno set the value and return false in one expression.
 */
#pragma once
// Win32 and WinINet error numbers and the thread's last-error value.
//
// Error numbers stay the currency of the code: a failing platform call
// returns false, -1 or null and sets the calling thread's last-error value.
// Nothing in the platform layer throws.

#include <cstdint>

namespace platform {

// Win32
inline constexpr uint32_t ERROR_SUCCESS = 0;
// The constants are not in numeric order: ERROR_BAD_EXE_FORMAT (193) follows 206, and
// ERROR_INVALID_DATA (13) sits near the end. Check the value of any new name against the whole
// list, not just its neighbours.
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
// ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND are both used for ENOENT. The file code picks FILE
// when the parent folder exists and PATH otherwise.
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
// EPERM, EACCES and EISDIR all give this number. The file code also uses it for opening a folder
// as a file and for a refused symlink under kOpenNoFollow.
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr uint32_t ERROR_WRITE_PROTECT = 19;
inline constexpr uint32_t ERROR_NOT_READY = 21;
inline constexpr uint32_t ERROR_WRITE_FAULT = 29;
inline constexpr uint32_t ERROR_READ_FAULT = 30;
// The fallback for any errno that the mapping table does not list.
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_HANDLE_DISK_FULL = 39;
// Also reached from EXDEV, so a rename across file systems reports "not supported".
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
// Set for relative library paths, bad access flags, unknown seek origins and file names that are
// not a single name.
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
// LoadModule uses this both for a missing file and for a library that exists but fails to load.
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
// GetModuleSymbol sets this for any null lookup result.
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t ERROR_BAD_ARGUMENTS = 160;
inline constexpr uint32_t ERROR_BAD_PATHNAME = 161;
inline constexpr uint32_t ERROR_BUSY = 170;
// Differs from ERROR_FILE_EXISTS (80). File::Open sets this one even on success, to say that an
// existing file was opened. MakeFolder and the renames set it on failure.
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
// Only when dlopen failed and the file exists with a non-ELF header.
inline constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
// Has no ERROR_ prefix but uses the same numbering. It is separate from ERROR_TIMEOUT (1460) and
// ERROR_SEM_TIMEOUT (121), which is the one ETIMEDOUT maps to.
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t ERROR_DIRECTORY = 267;
// Reached from ELOOP, a path with too many symbolic links.
inline constexpr uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr uint32_t ERROR_NOT_OWNER = 288;
inline constexpr uint32_t ERROR_TOO_MANY_POSTS = 298;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_IO_INCOMPLETE = 996;
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_NOACCESS = 998;
inline constexpr uint32_t ERROR_DLL_INIT_FAILED = 1114;
inline constexpr uint32_t ERROR_CANCELLED = 1223;
inline constexpr uint32_t ERROR_CONNECTION_REFUSED = 1225;
inline constexpr uint32_t ERROR_CONNECTION_ABORTED = 1236;
inline constexpr uint32_t ERROR_INTERNAL_ERROR = 1359;
inline constexpr uint32_t ERROR_TIMEOUT = 1460;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_INVALID_STATE = 5023;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_SEM_TIMEOUT = 121;
inline constexpr uint32_t ERROR_NETWORK_UNREACHABLE = 1231;
inline constexpr uint32_t ERROR_ARITHMETIC_OVERFLOW = 534;
// File::Seek reports this whenever lseek fails with EINVAL.
inline constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;
inline constexpr uint32_t ERROR_SEEK = 25;
inline constexpr uint32_t ERROR_CRC = 23;

// WinINet
inline constexpr uint32_t ERROR_INTERNET_OUT_OF_HANDLES = 12001;
inline constexpr uint32_t ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr uint32_t ERROR_INTERNET_EXTENDED_ERROR = 12003;
inline constexpr uint32_t ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr uint32_t ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr uint32_t ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
inline constexpr uint32_t ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr uint32_t ERROR_INTERNET_PROTOCOL_NOT_FOUND = 12008;
inline constexpr uint32_t ERROR_INTERNET_INVALID_OPTION = 12009;
inline constexpr uint32_t ERROR_INTERNET_BAD_OPTION_LENGTH = 12010;
inline constexpr uint32_t ERROR_INTERNET_OPTION_NOT_SETTABLE = 12011;
inline constexpr uint32_t ERROR_INTERNET_SHUTDOWN = 12012;
inline constexpr uint32_t ERROR_INTERNET_INCORRECT_USER_NAME = 12013;
inline constexpr uint32_t ERROR_INTERNET_INCORRECT_PASSWORD = 12014;
inline constexpr uint32_t ERROR_INTERNET_LOGIN_FAILURE = 12015;
inline constexpr uint32_t ERROR_INTERNET_INVALID_OPERATION = 12016;
inline constexpr uint32_t ERROR_INTERNET_OPERATION_CANCELLED = 12017;
inline constexpr uint32_t ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr uint32_t ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
inline constexpr uint32_t ERROR_INTERNET_NOT_PROXY_REQUEST = 12020;
inline constexpr uint32_t ERROR_INTERNET_BAD_REGISTRY_PARAMETER = 12022;
inline constexpr uint32_t ERROR_INTERNET_NO_DIRECT_ACCESS = 12023;
inline constexpr uint32_t ERROR_INTERNET_INCORRECT_FORMAT = 12027;
inline constexpr uint32_t ERROR_INTERNET_ITEM_NOT_FOUND = 12028;
inline constexpr uint32_t ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr uint32_t ERROR_INTERNET_CONNECTION_ABORTED = 12030;
// The errno table maps ECONNRESET to this WinINet number.
inline constexpr uint32_t ERROR_INTERNET_CONNECTION_RESET = 12031;
inline constexpr uint32_t ERROR_INTERNET_FORCE_RETRY = 12032;
inline constexpr uint32_t ERROR_INTERNET_INVALID_PROXY_REQUEST = 12033;
inline constexpr uint32_t ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
inline constexpr uint32_t ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
inline constexpr uint32_t ERROR_INTERNET_SEC_INVALID_CERT = 12169;
inline constexpr uint32_t ERROR_INTERNET_SEC_CERT_ERRORS = 12055;
inline constexpr uint32_t ERROR_INTERNET_SEC_CERT_NO_REV = 12056;
inline constexpr uint32_t ERROR_INTERNET_SEC_CERT_REV_FAILED = 12057;
inline constexpr uint32_t ERROR_INTERNET_SEC_CERT_REVOKED = 12170;
inline constexpr uint32_t ERROR_INTERNET_INVALID_CA = 12045;
inline constexpr uint32_t ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED = 12044;
inline constexpr uint32_t ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;
inline constexpr uint32_t ERROR_INTERNET_PROXY_SERVER_UNREACHABLE = 12165;
inline constexpr uint32_t ERROR_HTTP_HEADER_NOT_FOUND = 12150;
inline constexpr uint32_t ERROR_HTTP_DOWNLEVEL_SERVER = 12151;
inline constexpr uint32_t ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr uint32_t ERROR_HTTP_INVALID_HEADER = 12153;
inline constexpr uint32_t ERROR_HTTP_INVALID_QUERY_REQUEST = 12154;
inline constexpr uint32_t ERROR_HTTP_HEADER_ALREADY_EXISTS = 12155;
inline constexpr uint32_t ERROR_HTTP_REDIRECT_FAILED = 12156;

// The calling thread's last-error value. One value per thread for the whole
// process: the platform library owns it, so the programs and every library
// loaded at run time see the same value.
uint32_t GetLastError();
// Overwrites the value unconditionally. Successful calls in this layer do not always reset it:
// GetModuleSymbol and File::Read leave the earlier value in place on success. Read it only after a
// failing return.
void SetLastError(uint32_t code);

// Maps an errno value to the Win32 error number that names the same failure.
uint32_t Win32FromErrno(int err);

// Sets the last-error value from errno (mapped) and returns false; a helper
// for the common "a system call failed" path.
bool FailFromErrno(int err);

// Sets the last-error value and returns false.
inline bool Fail(uint32_t code) {
  // Always returns false, so it can be the whole return expression of a failing branch.
  SetLastError(code);
  return false;
}

}  // namespace platform
