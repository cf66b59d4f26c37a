// The acceleration handle of a transfer on failure: closing it, shutting it
// down, and asking the library why it stopped.

#include <cstring>
#include <vector>

#include "common/KelvaneUtility.h"
#include "platform/error.h"
#include "platform/format.h"
#include "transfer/engine/CTessaroAccelerationModule.h"
#include "transfer/engine/CTessaroTransfer.h"
#include "transfer/engine/EngineTrace.h"
#include "transfer/executors/KelvaneAbstractExecutor.h"

namespace {

constexpr std::u16string_view kClass = u"CTessaroTransfer";
constexpr uint32_t kTextServerAnsweredError = 1408;
// How long a shutdown offers its reason to the server.
constexpr int32_t kShutdownWaitMs = 3000;

using Module = CTessaroAccelerationModule;

// A Boolean of the shutdown state. The library writes one byte of the four:
// the value starts zeroed and only its first byte counts.
bool QueryBoolean(HANDLE handle, uint32_t type, bool* value) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  uint32_t length = sizeof bytes;
  if (!Module::QueryShutdownState(handle, type, bytes, &length)) return false;
  *value = bytes[0] != 0;
  return true;
}

bool QueryCode(HANDLE handle, uint32_t type, uint32_t* value) {
  *value = 0;
  uint32_t length = sizeof *value;
  return Module::QueryShutdownState(handle, type, value, &length) != FALSE;
}

// The server's text: false when the second call fails.
bool QueryText(HANDLE handle, std::u16string* text) {
  text->clear();
  uint32_t length = 0;
  if (Module::QueryShutdownState(handle, PLOVShutdownTextByRemote, nullptr, &length)) return true;
  if (platform::GetLastError() != platform::ERROR_INSUFFICIENT_BUFFER || length == 0) return true;
  std::vector<char16_t> buffer(length + 1, u'\0');
  uint32_t room = length;
  if (!Module::QueryShutdownState(handle, PLOVShutdownTextByRemote, buffer.data(), &room)) {
    return false;
  }
  *text = std::u16string(buffer.data());
  return true;
}

}  // namespace

TransferResultCode CTessaroTransfer::CheckAccShutdownState(TransferResultCode defaultCode) {
  const engine_trace::Site site{kClass, u"CheckAccShutdownState"};
  engine_trace::Enter(site, __LINE__);
  bool flag = false;
  if (!QueryBoolean(m_hAcc, PLOVResetByRemote, &flag)) {
    return engine_trace::Return(site, __LINE__, defaultCode);
  }
  if (flag) return engine_trace::Return(site, __LINE__, RESULT_ACC_SHUT_DOWN);
  if (!QueryBoolean(m_hAcc, PLOVShutdownByRemote, &flag)) {
    return engine_trace::Return(site, __LINE__, defaultCode);
  }
  if (!flag) return engine_trace::Return(site, __LINE__, RESULT_NETWORK_ERROR);
  uint32_t code = 0;
  if (!QueryCode(m_hAcc, PLOVShutdownCodeByRemote, &code)) {
    return engine_trace::Return(site, __LINE__, defaultCode);
  }
  std::u16string text;
  if (!QueryText(m_hAcc, &text)) return engine_trace::Return(site, __LINE__, defaultCode);

  if (KelvaneAbstractExecutor::CheckExitCodeIsIOError(platform::Format(u"%u", code)) == 0) {
    return engine_trace::Return(site, __LINE__, RESULT_NETWORK_ERROR);
  }
  std::u16string server =
      KelvaneUtility::LoadMessage(kTextServerAnsweredError) + platform::Format(u"\r\nIF:%u", code);
  if (!text.empty()) server += u":" + text;
  PutFailure(FailureText(server));
  engine_trace::Line(engine_trace::kError, site, __LINE__, u"TRANSFER FAILED (%u, %s).", code,
                     text);
  return engine_trace::Return(site, __LINE__, defaultCode);
}

bool CTessaroTransfer::CloseAccHandle(bool ignoreState) {
  const engine_trace::Site site{kClass, u"CloseAccHandle"};
  engine_trace::Enter(site, __LINE__);
  if (m_hAcc == INVALID_HANDLE_VALUE) return engine_trace::Return(site, __LINE__, true);
  if (Module::CloseHandle(m_hAcc)) {
    m_hAcc = INVALID_HANDLE_VALUE;
    return engine_trace::Return(site, __LINE__, true);
  }
  if (platform::GetLastError() == platform::ERROR_INVALID_HANDLE) {
    // Already released by the library: nothing is left to close or ask.
    m_hAcc = INVALID_HANDLE_VALUE;
    return engine_trace::Return(site, __LINE__, true);
  }
  const TransferResultCode code = CheckAccShutdownState(RESULT_OK);
  ShutdownAccHandle();
  m_hAcc = INVALID_HANDLE_VALUE;
  return engine_trace::Return(site, __LINE__, ignoreState ? false : code != RESULT_OK);
}

void CTessaroTransfer::ShutdownAccHandle() {
  const engine_trace::Site site{kClass, u"ShutdownAccHandle"};
  engine_trace::Enter(site, __LINE__);
  if (m_hAcc != INVALID_HANDLE_VALUE) {
    Module::ShutdownHandle(m_hAcc, -1, nullptr, kShutdownWaitMs);
    m_hAcc = INVALID_HANDLE_VALUE;
  }
  engine_trace::Return(site, __LINE__);
}

void CTessaroTransfer::SetAccError(const std::u16string& text) {
  const engine_trace::Site site{kClass, u"SetAccError"};
  engine_trace::Enter(site, __LINE__);
  PutFailure(FailureText(text));
  engine_trace::Return(site, __LINE__);
}
