#pragma once
// Result of one transfer step. 0 is success; the high nibble gives the class:
// 0x1xxx parameter or text problem, 0x2xxx local file problem, 0x3xxx network
// or server problem that the engine retries, 0x4xxx a failure that ends the
// step. The executors return only some of these; the rest belong to the
// transfer engine and live here so that both share one type.

#include <cstdint>

using TransferResultCode = uint16_t;

inline constexpr TransferResultCode RESULT_OK = 0;
inline constexpr TransferResultCode RESULT_NULL_ARGUMENT = 0x1001;
inline constexpr TransferResultCode RESULT_INVALID_PARAMETER = 0x1002;
inline constexpr TransferResultCode RESULT_STRING_CONVERSION = 0x1003;
inline constexpr TransferResultCode RESULT_PATH_TOO_LONG = 0x1004;
inline constexpr TransferResultCode RESULT_FORMAT_FAILED = 0x1005;
inline constexpr TransferResultCode RESULT_LOCAL_FILE_ERROR = 0x2001;
inline constexpr TransferResultCode RESULT_ACCESS_DENIED = 0x2002;
inline constexpr TransferResultCode RESULT_CREATE_DIRECTORY_FAILED = 0x2003;
inline constexpr TransferResultCode RESULT_FOLDER_TO_SAVE_FAILED = 0x2004;
inline constexpr TransferResultCode RESULT_ENSURE_FOLDER_FAILED = 0x2005;
inline constexpr TransferResultCode RESULT_FILE_SKIPPED = 0x2006;
inline constexpr TransferResultCode RESULT_ALREADY_EXISTS = 0x2007;
inline constexpr TransferResultCode RESULT_NETWORK_ERROR = 0x3001;
inline constexpr TransferResultCode RESULT_RESPONSE_TOO_SHORT = 0x3002;
inline constexpr TransferResultCode RESULT_TRANSFER_KEY_ERROR = 0x3003;
inline constexpr TransferResultCode RESULT_PROXY_AUTH_REQUIRED = 0x3004;
inline constexpr TransferResultCode RESULT_ACC_SHUT_DOWN = 0x3005;
inline constexpr TransferResultCode RESULT_EXECUTOR_INIT_FAILED = 0x4001;
inline constexpr TransferResultCode RESULT_TRANSFER_FAILED = 0x4002;
inline constexpr TransferResultCode RESULT_NOT_RUNNABLE = 0x4003;
inline constexpr TransferResultCode RESULT_SETUP_FAILED = 0x4004;
inline constexpr TransferResultCode RESULT_PROTOCOL_ERROR = 0x4005;

// Every code of the network class is retried by the engine.
inline constexpr bool IsNetworkClassResult(TransferResultCode code) {
  return (code & 0x3000) == 0x3000;
}
