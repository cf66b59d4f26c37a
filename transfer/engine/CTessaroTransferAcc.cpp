// The acceleration handle of a transfer on failure: closing it, shutting it
// down, and asking the library why it stopped.

#include <algorithm>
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

TransferResultCode CTessaroTransfer::CheckAccShutdownState(TransferResultCode defaultCode,
                                                           TransferResultCode aliveCode) {
  const engine_trace::Site site{kClass, u"CheckAccShutdownState"};
  engine_trace::Enter(site, __LINE__);
  // A call that the transfer's own cancel ended: its row is going.
  if (m_bAccCancelled.load()) return engine_trace::Return(site, __LINE__, RESULT_NOT_RUNNABLE);
  bool flag = false;
  if (!QueryBoolean(m_hAcc, PLOVResetByRemote, &flag)) {
    return engine_trace::Return(site, __LINE__, defaultCode);
  }
  if (flag) return engine_trace::Return(site, __LINE__, RESULT_ACC_SHUT_DOWN);
  if (!QueryBoolean(m_hAcc, PLOVShutdownByRemote, &flag)) {
    return engine_trace::Return(site, __LINE__, defaultCode);
  }
  if (!flag) return engine_trace::Return(site, __LINE__, aliveCode);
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

bool CTessaroTransfer::CloseAccHandle(bool ignoreState, TransferResultCode* state) {
  const engine_trace::Site site{kClass, u"CloseAccHandle"};
  engine_trace::Enter(site, __LINE__);
  if (state != nullptr) *state = RESULT_OK;
  if (m_hAcc == INVALID_HANDLE_VALUE) return engine_trace::Return(site, __LINE__, true);
  if (Module::CloseHandle(m_hAcc)) {
    m_hAcc = INVALID_HANDLE_VALUE;
    return engine_trace::Return(site, __LINE__, true);
  }
  // The close failed: the server never took the handle's end, so nothing
  // it moved may be taken as complete. Why is asked while the library still
  // holds the handle: a handle the server shut down or reset stays
  // registered, with its reason and its threads, until it is shut down
  // here. Only a handle the library has already let go (a next find or
  // gather that failed on it, a close that failed after letting it go) is
  // forgotten first: the reason it failed for then lies with this thread.
  const uint32_t error = platform::GetLastError();
  engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                     u"Closing a handle in acceleration is failed (%u).", error);
  if (error != platform::ERROR_DLL_INIT_FAILED && !AccHandleKnown()) {
    m_hAcc = INVALID_HANDLE_VALUE;
  }
  const TransferResultCode code = CheckAccShutdownState(RESULT_OK);
  if (state != nullptr) *state = code;
  ShutdownAccHandle();
  m_hAcc = INVALID_HANDLE_VALUE;
  return engine_trace::Return(site, __LINE__, ignoreState ? false : code != RESULT_OK);
}

bool CTessaroTransfer::AccHandleKnown() const {
  bool flag = false;
  return QueryBoolean(m_hAcc, PLOVResetByRemote, &flag) ||
         platform::GetLastError() != platform::ERROR_INVALID_HANDLE;
}

void CTessaroTransfer::ShutdownAccHandle() {
  const engine_trace::Site site{kClass, u"ShutdownAccHandle"};
  engine_trace::Enter(site, __LINE__);
  if (m_hAcc != INVALID_HANDLE_VALUE) {
    if (!Module::ShutdownHandle(m_hAcc, -1, nullptr, kShutdownWaitMs)) {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"Shutting down a handle in acceleration is failed (%u).",
                         platform::GetLastError());
    }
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

uint32_t CTessaroTransfer::AccMilliseconds(uint32_t seconds) {
  // All ones means "not set" to the library; a huge time-out stays just below.
  constexpr uint64_t kMost = 0xFFFFFFFEu;
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{seconds} * 1000u, kMost));
}

uint32_t CTessaroTransfer::AccTimeoutMs(uint32_t seconds, uint32_t libraryDefaultMs) {
  return seconds == PLOV_NOT_SET ? libraryDefaultMs : AccMilliseconds(seconds);
}

uint32_t CTessaroTransfer::AccSetupTimeoutMs() const {
  const uint32_t seconds = m_pAccParameters ? m_pAccParameters->ConTimeoutSec : PLOV_NOT_SET;
  return AccTimeoutMs(seconds, PLOV_SETUP_TIMEOUT_DEFAULT_MS);
}

uint32_t CTessaroTransfer::AccHandleTimeoutMs() const {
  const uint32_t seconds = m_pAccParameters ? m_pAccParameters->HdlTimeoutSec : PLOV_NOT_SET;
  return AccTimeoutMs(seconds, PLOV_HANDLE_TIMEOUT_DEFAULT_MS);
}

HANDLE CTessaroTransfer::AccOptions() {
  HANDLE options = m_hAccOptions.load();
  if (options != nullptr) return options;
  options = Module::DuplicateOptions();
  if (options == INVALID_HANDLE_VALUE) {
    engine_trace::Line(engine_trace::kWarning, {kClass, u"AccOptions"}, __LINE__,
                       u"An options object for acceleration could not be made (%u); the "
                       u"library's defaults are used.",
                       platform::GetLastError());
    return nullptr;
  }
  m_hAccOptions.store(options);
  // A cancel that came before the object was there is carried over; one
  // that comes after finds the object itself.
  if (m_bAccCancelled.load()) MarkCancelled(options);
  return options;
}

void CTessaroTransfer::CancelAccCalls() {
  if (m_bAccCancelled.exchange(true)) return;
  if (HANDLE options = m_hAccOptions.load()) MarkCancelled(options);
}

void CTessaroTransfer::MarkCancelled(HANDLE options) {
  const uint32_t mark = 1;
  if (!Module::SetOption(options, PLOVOptionCancel, &mark, sizeof mark)) {
    engine_trace::Line(engine_trace::kWarning, {kClass, u"CancelAccCalls"}, __LINE__,
                       u"The calls in acceleration could not be cancelled (%u).",
                       platform::GetLastError());
  }
}

TransferResultCode CTessaroTransfer::CheckAccValues(std::u16string_view divSizeField,
                                                    std::u16string_view handleTimeoutField) {
  if (!m_bAccRequested || !m_pAccParameters) return RESULT_OK;
  const engine_trace::Site site{kClass, u"Init"};
  const CTessaroAccelerationParameters& p = *m_pAccParameters;
  // The start reply's values as it gave them (signed); a QoS value is kept
  // x 1000, and "not set" as all ones.
  const auto given = [](uint64_t scaled) {
    if (scaled == CTessaroAccelerationParameters::kNotSet64) return -1;
    return static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(scaled / 1000)));
  };
  const auto signedValue = [](uint32_t value) {
    return static_cast<int>(static_cast<int32_t>(value));
  };
  // What the library refuses or would misread, by the start reply's names
  // (-1 is "not given" for the block size, the time-outs and the QoS
  // values: the library's own default then holds, and the time-outs are
  // read through AccTimeoutMs; for flow control -1 is the library's own
  // value "neither", passed as it is):
  // - a block size of 0 or above the library's largest is refused;
  // - a set-up time-out below -1 would be read as about 49 days (0 is kept:
  //   the OPEN is tried, without retries);
  // - a handle time-out of 0 times every handle out at once, and one below
  //   -1 would be read as about 49 days: the handle would never time out;
  // - a ring buffer outside the library's range, or one that cannot hold a
  //   whole block of the transfer's direction (of the size given, or the
  //   largest the library may choose), is refused;
  // - flow control other than 1 or 2 is refused;
  // - a QoS value below -1 would be read as a limit of terabytes per
  //   second (0 is "no limit").
  const int divSize = signedValue(p.DivSize);
  const int flowControl = signedValue(p.FlowCtrl);
  const int ring = signedValue(p.MaxBufCapacity);
  const int setupTimeout = signedValue(p.ConTimeoutSec);
  const int handleTimeout = signedValue(p.HdlTimeoutSec);
  const bool blockUsable =
      divSize == -1 || (divSize >= 1 && static_cast<uint32_t>(divSize) <= PLOV_BLOCK_SIZE_MOST);
  const struct {
    int value;
    bool usable;
    std::u16string_view field;
  } checks[] = {
      {divSize, blockUsable, divSizeField},
      {setupTimeout, setupTimeout >= -1, u"accConnectTimeoutSec"},
      {handleTimeout, handleTimeout == -1 || handleTimeout >= 1, handleTimeoutField},
      {ring,
       ring >= 0 && static_cast<uint32_t>(ring) <= PLOV_RING_BUFFER_MOST &&
           static_cast<uint32_t>(ring) >= PLOVLeastMaxRingBufferSize(p.DivSize),
       u"accMaximumBufferCapacity"},
      {flowControl, flowControl == -1 || flowControl == 1 || flowControl == 2, u"accFlowControl"},
      {given(p.QoSLimitReq), given(p.QoSLimitReq) >= -1, u"accQoSLimitReq"},
      {given(p.QosGuaranteeReq), given(p.QosGuaranteeReq) >= -1, u"accQoSGuaranteeReq"},
  };
  for (const auto& check : checks) {
    if (check.usable) continue;
    engine_trace::Line(engine_trace::kError, site, __LINE__, u"INVALID ACCELERATION VALUE (%s=%d).",
                       check.field, check.value);
    PutInvalidValue(check.field, check.value);
    return RESULT_INVALID_PARAMETER;
  }
  return RESULT_OK;
}

TransferResultCode CTessaroTransfer::AccSetupDefaults(uint32_t blockSizeOption) {
  const engine_trace::Site site{kClass, u"AccSetup"};
  engine_trace::Enter(site, __LINE__);
  CTessaroAccelerationModule* module = CTessaroAccelerationModule::GetInstance();
  const bool loaded = module != nullptr && module->GetTable() != nullptr;
  engine_trace::Line(engine_trace::kInfo, site, __LINE__, u"Acceleration module is loaded (%d).",
                     loaded ? 1 : 0);
  if (!loaded || !m_pAccParameters) {
    return engine_trace::Return(site, __LINE__, RESULT_SETUP_FAILED);
  }
  const CTessaroAccelerationParameters& p = *m_pAccParameters;
  module->SetUpLibraryLogLevel(p.LogLevel);

  // The values go into the transfer's own options object, which its opens
  // are given, so that its deletion can cancel them through the object.
  HANDLE target = AccOptions();
  const auto u32 = [target](uint32_t id, uint32_t value) {
    return Module::SetOption(target, id, &value, sizeof value) != FALSE;
  };
  const auto u64 = [target](uint32_t id, uint64_t value) {
    return Module::SetOption(target, id, &value, sizeof value) != FALSE;
  };
  const auto text = [target](uint32_t id, const std::u16string& value) {
    return Module::SetOption(target, id, value.c_str(), static_cast<uint32_t>(value.size())) !=
           FALSE;
  };
  // The security flags are stored by the library and never relax its
  // certificate checks.
  constexpr uint32_t kSecurityFlags = 0x13180;
  bool ok = u32(PLOVOptionSecurityFlags, kSecurityFlags) && text(PLOVOptionAgent, m_pszAgent);
  if (ok && m_nAccMultiplicity >= 1) {
    ok = u32(PLOVOptionMaxConnections, static_cast<uint32_t>(m_nAccMultiplicity)) &&
         u32(PLOVOptionMaxThreads, static_cast<uint32_t>(m_nAccMultiplicity));
  } else if (ok) {
    engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                       u"The multiplicity is not usable (%d); the library's default is used (%u).",
                       m_nAccMultiplicity, PLOV_MAX_THREADS_DEFAULT);
    ok = u32(PLOVOptionMaxThreads, PLOV_MAX_THREADS_DEFAULT);
  }
  ok =
      ok && u32(blockSizeOption, p.DivSize) &&
      u32(PLOVOptionConnectTimeout, AccMilliseconds(static_cast<uint32_t>(m_nConnectTimeoutSec))) &&
      u32(PLOVOptionSendTimeout, AccMilliseconds(static_cast<uint32_t>(m_nSendTimeoutSec))) &&
      u32(PLOVOptionReceiveTimeout, AccMilliseconds(static_cast<uint32_t>(m_nRecvTimeoutSec))) &&
      u32(PLOVOptionMaxRingBufferSize, p.MaxBufCapacity) &&
      // A time-out the start reply did not give is set to the library's
      // default, the same value the transfer's own bounds read, whatever
      // the record the object was copied from holds.
      u32(PLOVOptionSetupTimeout, AccSetupTimeoutMs()) &&
      u32(PLOVOptionHandleTimeout, AccHandleTimeoutMs()) &&
      u32(PLOVOptionFlowControl, p.FlowCtrl) && u64(PLOVOptionQoSLimit, p.QoSLimitReq) &&
      u64(PLOVOptionQoSGuarantee, p.QosGuaranteeReq) &&
      text(PLOVOptionOpenText, m_pszFileTransferSessionId.value_or(u""));
  if (!ok) return engine_trace::Return(site, __LINE__, RESULT_SETUP_FAILED);
  engine_trace::Line(engine_trace::kInfo, site, __LINE__, u"Acceleration module is set up.");
  return engine_trace::Return(site, __LINE__, RESULT_OK);
}

TransferResultCode CTessaroTransfer::AccSchemeUrl(const std::u16string& text, std::u16string* url) {
  const size_t colon = text.find(u':');
  if (colon == std::u16string::npos) return RESULT_SETUP_FAILED;
  *url = (text.compare(0, 6, u"https:") == 0 ? u"plovs" : u"plov") + text.substr(colon);
  return RESULT_OK;
}

TransferResultCode CTessaroTransfer::AccFailure(TransferResultCode other) {
  // The transfer's own cancel: its row is going, and nothing is to be told.
  if (m_bAccCancelled.load()) return RESULT_NOT_RUNNABLE;
  const uint32_t error = platform::GetLastError();
  switch (error) {
    case platform::ERROR_INTERNET_TIMEOUT:
    case platform::ERROR_BUSY:
    case platform::ERROR_CONNECTION_REFUSED:
    case platform::ERROR_INVALID_HANDLE: {
      const TransferResultCode state = CheckAccShutdownState(RESULT_TRANSFER_FAILED);
      NoteAccRefusal(error, state);
      return state;
    }
    default:
      return other;
  }
}

void CTessaroTransfer::NoteAccRefusal(uint32_t error, TransferResultCode state) {
  if (error == platform::ERROR_CONNECTION_REFUSED) {
    m_accRefusal = AccRefusal{error, 0};
  } else if (state == RESULT_ACC_SHUT_DOWN) {
    uint32_t status = 0;
    QueryCode(m_hAcc, PLOVResetStatusByRemote, &status);
    m_accRefusal = AccRefusal{error, status};
  }
}

void CTessaroTransfer::FailRefusedSession(const AccRefusal& refusal, int resumptions) {
  engine_trace::Line(engine_trace::kError, {kClass, u"InternalRun"}, __LINE__,
                     u"The server refused the acceleration session on %d resumptions in a row "
                     u"without data; the transfer fails (error=%u, status=%u).",
                     resumptions, refusal.error, refusal.status);
  std::u16string server = KelvaneUtility::LoadMessage(kTextServerAnsweredError) +
                          platform::Format(u"\r\nACC:%u", refusal.error);
  if (refusal.status != 0) server += platform::Format(u":%u", refusal.status);
  PutFailure(FailureText(server));
}
