/*
 * Drives the transport list from timers under the list's critical section. Each check tick moves
 * every row's status along, starts its worker, updates throughputs, collects deleted rows and
 * gathers new error and warning texts, which a second timer shows as batched boxes. A row that
 * completes, fails for good or is collected sends an end command over its exchanger; the exchanger
 * then leaves the row for m_mapEndCommands, and a third timer polls for replies until each arrives
 * or its exchange fails. The constructor gives the list a callback into _SendEndCommand, which the
 * destructor withdraws before it logs and disposes of the commands still awaited.
 */
#include "qox/transport/kvHttpThread.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "common/TessaroCommandLineInfo.h"
#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "pex/TessaroParameterExchanger.h"
#include "pex/TessaroPexCooperationUtility.h"
#include "pex/TessaroPexRequests.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "qox/transport/TransportFileList.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTessaroTransfer.h"
#include "transfer/engine/CTessaroTransferFactory.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "ui/IdTimers.h"
#include "ui/Modal.h"
#include "ui/Tray.h"

namespace {

// Class name written into every trace line of this file.
constexpr char16_t kClass[] = u"CkvHttpThread";
// Trace types: entry and exit lines, DEBUG, INFO, ERROR.
constexpr int kTraceEnter = 1;
constexpr int kTraceDebug = 2;
constexpr int kTraceInfo = 4;
constexpr int kTraceError = 16;

// Compared with a request's command name to choose between _ProcessEndUpload and
// _ProcessEndDownload, and used as the command's name in traces.
constexpr char16_t kEndUpload[] = u"EndUpload";
constexpr char16_t kEndDownload[] = u"EndDownload";

using Lock = std::lock_guard<platform::CriticalSection>;

// How long the reply to an end command is waited for: twice the largest of
// the row's exchange time-outs (the start URL's, 1..2147483647 s each).
uint32_t EndReplyBoundMs(const CPexTransportParam* param) {
  // Used when the row has no exchange parameters.
  uint64_t seconds = CTessaroCommandLineInfo::kDefaultTimeoutSec;
  if (param != nullptr) {
    // The 1u floor keeps the bound above zero: with every time-out at 0 it becomes 2 s, that is
    // 2000 ms.
    seconds = std::max(
        {param->m_nConnectTimeoutSec, param->m_nSendTimeoutSec, param->m_nRecvTimeoutSec, 1u});
  }
  // Example: time-outs of 30, 60 and 120 s give 120 s and a bound of 240000 ms. The cap keeps the
  // bound below half the range of the 32-bit tick count it is compared with.
  return static_cast<uint32_t>(std::min<uint64_t>(seconds * 2 * 1000, UINT32_MAX / 2));
}

// For fixed texts; calls that need format arguments use WriteTrace directly.
void Trace(int type, const char16_t* method, int line, std::u16string_view text) {
  WriteTraceText(type, kClass, method, line, text);
}

}  // namespace

CkvHttpThread::CkvHttpThread(CTransportFileList& list, ui::IdTimers& timers, ui::Tray& tray,
                             CTessaroTransferFactory& factory)
    : m_list(list), m_timers(timers), m_tray(tray), m_factory(factory) {
  // The lambda captures this, which is why the destructor clears the sender before anything else.
  m_list.SetEndCommandSender([this](CTransportFileEntry* row) { _SendEndCommand(row); });
}

CkvHttpThread::~CkvHttpThread() {
  // Cleared first, so the list can no longer add commands to the map while it is being emptied.
  m_list.SetEndCommandSender({});
  // Stopped so that no reply poll runs while the remaining commands are disposed of.
  m_timers.killTimer(kTimerEndResponses);
  // _DisposeEndExchanger only nulls the entry's exchanger and erases nothing, so this iteration
  // stays valid; LogNoEndReply skips commands whose failure was already logged.
  for (auto& [request, command] : m_mapEndCommands) {
    LogNoEndReply(u"~CkvHttpThread", __LINE__, request, u"; the program ends without it");
    _DisposeEndExchanger(request, command.exchanger, nullptr);
  }
  m_mapEndCommands.clear();
}

void CkvHttpThread::_OnTimer(uint32_t timerId) {
  WriteTrace(kTraceEnter, kClass, u"_OnTimer", __LINE__, u"%sENTER", u"");
  // Timer ids other than these three are ignored.
  switch (timerId) {
    case kTimerCheck:
      OnCheck();
      break;
    case kTimerErrorBoxes:
      OnErrorBoxes();
      break;
    case kTimerEndResponses:
      _ProcessEndResponses();
      break;
    default:
      break;
  }
  WriteTrace(kTraceEnter, kClass, u"_OnTimer", __LINE__, u"%sRETURN", u"");
}

// --- the tick ----------------------------------------------------------------------

void CkvHttpThread::OnCheck() {
  // Killed at the start and set again at the end: a nested event loop run during the tick cannot
  // start a second tick, and the next tick is counted from this one's end.
  m_timers.killTimer(kTimerCheck);
  bool uploadFinished = false;
  bool downloadFinished = false;
  {
    // The lock covers counting, checking and removing; NotifyParent and the balloon come after it
    // is released.
    Lock lock(CTransportFileList::CriticalSection());
    std::vector<CTransportFileEntry*>& rows = m_list.ActiveEntries();
    // Accelerated rows already RUNNING or in TEMPORARY_ERROR. CheckEntry starts a waiting
    // accelerated row only while this is 0, so with one such row running, a second one stays
    // WAITING.
    int accelerated = 0;
    for (const CTransportFileEntry* row : rows) {
      if (row == nullptr || row->m_bAccelerationRequested == 0) continue;
      const int status = row->GetStatus();
      if (status == RUNNING || status == TEMPORARY_ERROR) ++accelerated;
    }
    // Sequences are removed only after the loop, so the vector is not shrunk while it is being
    // indexed.
    std::vector<int> removals;
    // By index: a box shown while a transfer is made runs the event loop,
    // and rows may be appended meanwhile.
    for (size_t i = 0; i < rows.size(); ++i) {
      CTransportFileEntry* row = rows[i];
      if (row == nullptr) continue;
      CheckEntry(row, accelerated, removals, uploadFinished, downloadFinished);
    }
    Trace(kTraceDebug, u"_OnTimer", __LINE__, u"_OnTimer:END LOOP OF ITERATION OF ENTRIES.");
    for (int sequence : removals) m_list.RemoveTransportEntry(sequence);
  }
  m_list.NotifyParent();

  const char16_t* finished = nullptr;
  // Both directions finishing in the same tick give one combined balloon; a tick shows at most
  // one.
  if (uploadFinished && downloadFinished) {
    finished = u"Upload/Download\nFinished.";
  } else if (uploadFinished) {
    finished = u"Upload Finished.";
  } else if (downloadFinished) {
    finished = u"Download Finished.";
  }
  if (finished != nullptr) m_tray.showBalloon(u"Finished!", finished);

  m_timers.setTimer(kTimerCheck, kCheckMs);
  Trace(kTraceDebug, u"_OnTimer", __LINE__, u"_OnTimer:TIMER_CHECK DONE");
}

void CkvHttpThread::CheckEntry(CTransportFileEntry* row, int& accelerated,
                               std::vector<int>& removals, bool& uploadFinished,
                               bool& downloadFinished) {
  WriteTrace(kTraceDebug, kClass, u"_OnTimer", __LINE__, u"_OnTimer:TransportFileEntry(0x%p).",
             static_cast<const void*>(row));
  switch (row->GetStatus()) {
    case PREPARATION:
      // m_bWorkerStarted makes the worker start only once; when no transfer can be made, the row
      // goes to CRITICAL_ERROR instead.
      if (row->m_bWorkerStarted == 0) StartTransfer(row);
      break;
    case WAITING:
      if (row->m_pTransfer != nullptr) row->m_pTransfer->UpdateThroughputs();
      if (row->m_bAccelerationRequested != 0) {
        if (accelerated >= 1) {
          Trace(kTraceInfo, u"_OnTimer", __LINE__,
                u"_OnTimer:Stay WAITING(alrady Acceleration Runing Entry.");
        } else {
          // Counted at once, so later rows in this same tick see the slot as taken.
          row->SetStatus(RUNNING);
          ++accelerated;
          Trace(kTraceInfo, u"_OnTimer", __LINE__,
                u"_OnTimer:WAITING -> RUNNING with rAcceleration.");
        }
      } else {
        row->SetStatus(RUNNING);
        Trace(kTraceInfo, u"_OnTimer", __LINE__, u"_OnTimer:WAITING -> RUNNING.");
      }
      break;
    case RUNNING:
      if (row->m_pTransfer != nullptr) row->m_pTransfer->UpdateThroughputs();
      Trace(kTraceDebug, u"_OnTimer", __LINE__, u"_OnTimer:check on RUNNING.");
      break;
    case SUSPENDED:
      if (row->m_pTransfer != nullptr) row->m_pTransfer->UpdateThroughputs();
      Trace(kTraceDebug, u"_OnTimer", __LINE__, u"_OnTimer:check on SUSPENDED.");
      break;
    case COMPLETED:
      // Runs on every tick the row stays COMPLETED; m_bCompletionNotified limits the balloon to
      // the first one.
      CTransportFileList::DeleteTransfer(row);
      if (row->m_bCompletionNotified == 0) {
        row->m_bCompletionNotified = 1;
        if (row->m_nDirection == TRANSPORT_UPLOAD) uploadFinished = true;
        if (row->m_nDirection == TRANSPORT_DOWNLOAD) downloadFinished = true;
      }
      Trace(kTraceDebug, u"_OnTimer", __LINE__, u"_OnTimer:check on COMPLETED.");
      // Called every tick, but after one successful send both exchanger pointers are null and the
      // call returns at once.
      _SendEndCommand(row);
      break;
    case COLLECTION:
      Collect(row, removals);
      break;
    case CRITICAL_ERROR:
      CTransportFileList::DeleteTransfer(row);
      Trace(kTraceDebug, u"_OnTimer", __LINE__, u"_OnTimer:check on CRITICAL_ERROR.");
      _SendEndCommand(row);
      break;
    case DELETING:
      if (row->m_pTransfer == nullptr || row->m_pTransfer->IsThreadEnded()) {
        // No worker is left to write the row's last status (none was
        // started yet, or it has ended): the deleted row is collected here.
        row->SetStatus(COLLECTION);
        Trace(kTraceInfo, u"_OnTimer", __LINE__,
              u"_OnTimer:DELETING -> COLLECTION without a worker.");
        Collect(row, removals);
        break;
      }
      row->m_pTransfer->UpdateThroughputs();
      // The worker learns of the deletion between its steps; a call into
      // the acceleration library it is waiting in ends now.
      row->m_pTransfer->CancelAccCalls();
      Trace(kTraceDebug, u"_OnTimer", __LINE__, u"_OnTimer:check on DELETING.");
      break;
    case TEMPORARY_ERROR: {
      if (row->m_pTransfer != nullptr) row->m_pTransfer->UpdateThroughputs();
      const int64_t since = row->m_tTemporaryErrorTime.load();
      // A recorded time of 0 keeps the row waiting; otherwise it is retried once strictly more
      // than kTemporaryErrorRetrySec have passed.
      if (since != 0 && TransportNow() - since > kTemporaryErrorRetrySec) {
        row->SetStatus(RUNNING);
        Trace(kTraceInfo, u"_OnTimer", __LINE__, u"_OnTimer:update to RUNNUNG on TEMPORARY_ERROR.");
      }
      Trace(kTraceDebug, u"_OnTimer", __LINE__, u"_OnTimer:check on TEMPORARY_ERROR.");
      break;
    }
    default:
      Trace(kTraceDebug, u"_OnTimer", __LINE__, u"_OnTimer:check on ???.");
      break;
  }
  // Runs after the status step, so a message that StartTransfer sets along with CRITICAL_ERROR is
  // collected in the same tick.
  CollectTexts(row);
  Trace(kTraceDebug, u"_OnTimer", __LINE__, u"_OnTimer:NEXT ENTRY.");
}

void CkvHttpThread::Collect(CTransportFileEntry* row, std::vector<int>& removals) {
  CTransportFileList::DeleteTransfer(row);
  // The row itself stays in the list until OnCheck's loop ends, so the end command below can still
  // read its exchangers.
  removals.push_back(row->m_nSequence);
  WriteTrace(kTraceDebug, kClass, u"_OnTimer", __LINE__,
             u"_OnTimer:check on COLLECTION (removing item data = %d).", row->m_nSequence);
  _SendEndCommand(row);
}

void CkvHttpThread::StartTransfer(CTransportFileEntry* row) {
  Trace(kTraceInfo, u"_OnTimer", __LINE__, u"_OnTimer:Set up the transfer and starting it.");
  CTessaroTransfer* transfer = nullptr;
  // Any exception from the factory is logged and handled the same way as a null result.
  try {
    transfer = m_factory.Create(row);
  } catch (const std::exception& e) {
    WriteTrace(kTraceError, kClass, u"_OnTimer", __LINE__,
               u"_OnTimer:The transfer could not be made (%ls).", e.what());
  } catch (...) {
    Trace(kTraceError, u"_OnTimer", __LINE__, u"_OnTimer:The transfer could not be made.");
  }
  if (transfer == nullptr) {
    // No worker: the row fails for good, and its end command still goes out
    // on the next tick.
    Trace(kTraceError, u"_OnTimer", __LINE__, u"_OnTimer:No transfer for the entry.");
    row->SetErrorMessage(CkvMessage::LoadString(kTextNoTransfer));
    row->SetStatus(CRITICAL_ERROR);
    return;
  }
  // The row holds the transfer before Exec, so the DELETING branch and DeleteTransfer can reach it
  // from then on.
  row->m_pTransfer = transfer;
  transfer->Exec();
  row->m_bWorkerStarted = 1;
}

void CkvHttpThread::CollectTexts(CTransportFileEntry* row) {
  // A row the user deleted tells the user nothing, also when a text reached
  // it as the Delete came; the row collected in this very tick included.
  // Once DELETING, a row only ever becomes COLLECTION.
  const int status = row->GetStatus();
  if (status == DELETING || status == COLLECTION) return;
  // Each text is queued once per row: an empty text or an already-shown flag is skipped, and texts
  // from several rows are joined by newlines, for example "A" and "B" become "A\nB".
  const auto collect = [](const std::u16string& text, int& shown, std::u16string& pending) {
    if (text.empty() || shown != 0) return;
    shown = 1;
    if (!pending.empty()) pending += u"\n";
    pending += text;
  };
  collect(row->GetErrorMessage(), row->m_bErrorShown, m_strPendingError);
  collect(row->GetWarningMessage(), row->m_bWarningShown, m_strPendingWarning);
}

// --- error boxes -------------------------------------------------------------------

void CkvHttpThread::OnErrorBoxes() {
  // Same kill-then-reset pattern as OnCheck: a box runs a modal loop in which this timer must not
  // fire again.
  m_timers.killTimer(kTimerErrorBoxes);
  // Taken out and cleared before any box opens, so texts collected while a box is shown wait for
  // the next round and are not lost.
  const std::u16string errors = std::move(m_strPendingError);
  const std::u16string warnings = std::move(m_strPendingWarning);
  m_strPendingError.clear();
  m_strPendingWarning.clear();
  if (!errors.empty()) ui::Modal::Current().box(errors, u"", ui::kBoxOk | ui::kBoxIconStop);
  if (!warnings.empty()) {
    ui::Modal::Current().box(warnings, u"", ui::kBoxOk | ui::kBoxIconExclamation);
  }
  m_timers.setTimer(kTimerErrorBoxes, kErrorBoxesMs);
}

// --- end commands ------------------------------------------------------------------

void CkvHttpThread::_SendEndCommand(CTransportFileEntry* row) {
  if (row == nullptr) return;
  CTessaroParameterExchanger* exchanger = nullptr;
  CTessaroPexRequestCommand* request = nullptr;
  const char16_t* name = nullptr;
  std::u16string described;
  try {
    // A row with an upload exchanger sends EndUpload, even when it also has a download exchanger;
    // a row with neither sends nothing.
    if (CTessaroUploadParameterExchanger* up = row->m_pUploadExchanger) {
      exchanger = up;
      name = kEndUpload;
      described = platform::Format(u"deliveryId=%ls", up->deliveryId());
      request = CTessaroPexEndUploadRequest::create(up->deliveryId(), up->appVersion(),
                                                    up->appSignature());
    } else if (CTessaroDownloadParameterExchanger* down = row->m_pDownloadExchanger) {
      exchanger = down;
      name = kEndDownload;
      described =
          platform::Format(u"receiveId=%ls, messageId=%ls", down->receiveId(), row->m_strMessageId);
      request = CTessaroPexEndDownloadRequest::create(down->receiveId(), down->appVersion(),
                                                      down->appSignature(), row->m_strMessageId);
    } else {
      return;
    }
    // Without a request nothing is pushed, and the exchanger stays with the row.
    if (request == nullptr) return;
    exchanger->pushRequest(request);
  } catch (const std::exception& e) {
    // The row keeps its exchanger: a later tick tries again, a removal tears
    // it down with the row.
    WriteTrace(kTraceInfo, kClass, u"_SendEndCommand", __LINE__,
               u"%ls could not be requested (%ls).", name, e.what());
    // The command gets no reply: told once, however often it is tried.
    if (m_setUnrequestedEndCommands.insert(row->m_nSequence).second) {
      WriteNoEndReply(u"_SendEndCommand", __LINE__, name,
                      platform::Format(u"; it could not be requested: %ls", e.what()), described);
    }
    if (request != nullptr) CTessaroPexCommand::releaseAndDelete(request);
    return;
  }
  // The exchanger moves from the row to the map: later ticks find no exchanger and return early,
  // and the row's removal does not tear down an exchanger still awaiting its reply.
  if (exchanger == row->m_pUploadExchanger) {
    row->m_pUploadExchanger = nullptr;
  } else {
    row->m_pDownloadExchanger = nullptr;
  }
  EndCommand command;
  command.exchanger = exchanger;
  command.sentTick = platform::GetTickCount();
  // Together with sentTick this gives the deadline that AwaitedEndCommands and
  // LogUnansweredEndCommands check.
  command.boundMs = EndReplyBoundMs(row->m_pParam);
  command.row = std::move(described);
  WriteTrace(kTraceDebug, kClass, u"_SendEndCommand", __LINE__,
             u"%ls requested (req=%p, pex=%p, entry=%p).", name, static_cast<const void*>(request),
             static_cast<const void*>(exchanger), static_cast<const void*>(row));
  // Keyed by request; emplace leaves an existing entry with the same key as it is.
  m_mapEndCommands.emplace(request, command);
  m_timers.setTimer(kTimerEndResponses, kEndResponsesMs);
  Trace(kTraceDebug, u"_SendEndCommand", __LINE__, u"Waiting for a response on timer.");
}

size_t CkvHttpThread::AwaitedEndCommands() const {
  const uint32_t now = platform::GetTickCount();
  return static_cast<size_t>(
      std::count_if(m_mapEndCommands.begin(), m_mapEndCommands.end(), [now](const auto& pending) {
        // Unsigned subtraction still works when the tick count wraps: a sentTick of 0xFFFFFF00 and
        // a now of 0x100 give 0x200, that is 512 ms.
        return now - pending.second.sentTick < pending.second.boundMs;
      }));
}

void CkvHttpThread::LogUnansweredEndCommands() const {
  const uint32_t now = platform::GetTickCount();
  for (const auto& [request, command] : m_mapEndCommands) {
    // Commands still within their bound are skipped; nothing is removed from the map here.
    if (now - command.sentTick < command.boundMs) continue;
    LogNoEndReply(u"LogUnansweredEndCommands", __LINE__, request,
                  platform::Format(u" within %u ms; the program ends without it", command.boundMs));
  }
}

void CkvHttpThread::LogNoEndReply(const char16_t* method, int line,
                                  CTessaroPexRequestCommand* request,
                                  std::u16string_view why) const {
  auto it = m_mapEndCommands.find(request);
  // The told flag limits each entry to one log line. A request not in the map is still logged,
  // with an empty row description.
  if (it != m_mapEndCommands.end() && it->second.told) return;
  const std::u16string row = it != m_mapEndCommands.end() ? it->second.row : u"";
  if (it != m_mapEndCommands.end()) it->second.told = true;
  WriteNoEndReply(method, line, request->commandName(), why, row);
}

void CkvHttpThread::WriteNoEndReply(const char16_t* method, int line, std::u16string_view command,
                                    std::u16string_view why, std::u16string_view row) {
  WriteTrace(kTraceError, kClass, method, line, u"%ls got no reply%ls (%ls).", command, why, row);
}

void CkvHttpThread::_ProcessEndResponses() {
  if (m_mapEndCommands.empty()) return;
  // erase returns the following entry, so the loop goes on without skipping one.
  for (auto it = m_mapEndCommands.begin(); it != m_mapEndCommands.end();) {
    if (_ProcessEndResponse(it->first, it->second.exchanger)) {
      it = m_mapEndCommands.erase(it);
    } else {
      ++it;
    }
  }
  // The timer runs only while commands are awaited; _SendEndCommand sets it again for the next
  // one.
  if (m_mapEndCommands.empty()) {
    m_timers.killTimer(kTimerEndResponses);
    Trace(kTraceDebug, u"_ProcessEndResponses", __LINE__,
          u"timer to check PEX responses for EndXxx stopped.");
  }
}

// Returns true when the entry is finished, because a reply was handled or the exchange failed, and
// false while no reply has come yet.
bool CkvHttpThread::_ProcessEndResponse(CTessaroPexRequestCommand* request,
                                        CTessaroParameterExchanger* exchanger) {
  constexpr char16_t kMethod[] = u"_ProcessEndResponse";
  CTessaroPexResponseCommand* response = nullptr;
  // What ended the exchange without a reply, when it did.
  std::optional<std::u16string> failed;
  try {
    response = exchanger->getResponse(request);
  } catch (const CTessaroPexIOException& e) {
    WriteTrace(kTraceInfo, kClass, kMethod, __LINE__, u"IO exception on receiving a EndXxx (%ls).",
               e.what());
    failed = platform::Format(u": %ls", e.what());
  } catch (const CTessaroPexJsonException& e) {
    WriteTrace(kTraceInfo, kClass, kMethod, __LINE__, u"Json exception on parsing a EndXxx (%ls).",
               e.what());
    failed = platform::Format(u": %ls", e.what());
  } catch (const std::exception& e) {
    WriteTrace(kTraceInfo, kClass, kMethod, __LINE__, u"Exception on receiving a EndXxx (%ls).",
               e.what());
    failed = platform::Format(u": %ls", e.what());
  } catch (...) {
    Trace(kTraceInfo, kMethod, __LINE__, u"Unknown exception o receiving a EndXxx.");
    // An exception of unknown type adds no detail to the log line.
    failed = u"";
  }
  if (failed) {
    LogNoEndReply(kMethod, __LINE__, request, u"; the exchange failed" + *failed);
    _DisposeEndExchanger(request, exchanger, nullptr);
    return true;
  }
  // Still waiting: the entry is polled again on the next tick, however long ago it was sent.
  if (response == nullptr) return false;
  WriteTrace(kTraceDebug, kClass, kMethod, __LINE__, u"Resp received (req=%p, pex=%p)",
             static_cast<const void*>(request), static_cast<const void*>(exchanger));

  const std::u16string& name = request->commandName();
  // A reply under another command name is only logged; the exchanger is still disposed of below.
  if (name != response->commandName()) {
    WriteTrace(kTraceInfo, kClass, kMethod, __LINE__,
               u"Received command names do not match (req=%ls, resp=%ls).", name,
               response->commandName());
  } else {
    try {
      if (name == kEndUpload) {
        _ProcessEndUpload(request, response, exchanger);
      } else if (name == kEndDownload) {
        _ProcessEndDownload(request, response, exchanger);
      } else {
        WriteTrace(kTraceInfo, kClass, kMethod, __LINE__, u"Command name was unknown (%ls).", name);
      }
    } catch (const std::exception& e) {
      WriteTrace(kTraceInfo, kClass, kMethod, __LINE__,
                 u"Exception on processing request/response of EndXxx (%ls).", e.what());
    } catch (...) {
      Trace(kTraceInfo, kMethod, __LINE__,
            u"Unknown exception on processing request/response of EndXxx.");
    }
  }
  // Reached after a mismatch, an unknown name or a handler exception alike, so each reply releases
  // its exchanger.
  _DisposeEndExchanger(request, exchanger, response);
  return true;
}

namespace {

// The user message of a reply; its detail goes to the log when the server
// refused. Nothing is shown: the reply changes no row.
void LogEndReply(const CTessaroPexResponseCommand& response, const char16_t* method) {
  // Only the detail is used; the flags are filled and left unread.
  int success = 0;
  int notRecommended = 0;
  int suppressBox = 0;
  int close = 0;
  std::u16string detail;
  TessaroPexCooperationUtility::MakeDialogMessage(response, success, notRecommended, suppressBox,
                                                  close, detail);
  // A result of 0 writes nothing to the log.
  if (response.result != 0) Trace(kTraceInfo, method, __LINE__, detail);
}

}  // namespace

void CkvHttpThread::_ProcessEndUpload(CTessaroPexRequestCommand* request,
                                      CTessaroPexResponseCommand* response,
                                      CTessaroParameterExchanger* exchanger) {
  WriteTrace(kTraceDebug, kClass, u"_ProcessEndUpload", __LINE__,
             u"Processing a response at an upload exchanger ... (req=%p, pex=%p)",
             static_cast<const void*>(request), static_cast<const void*>(exchanger));
  LogEndReply(*response, u"_ProcessEndUpload");
}

void CkvHttpThread::_ProcessEndDownload(CTessaroPexRequestCommand* request,
                                        CTessaroPexResponseCommand* response,
                                        CTessaroParameterExchanger* exchanger) {
  WriteTrace(kTraceDebug, kClass, u"_ProcessEndDownload", __LINE__,
             u"Processing a response at an download exchanger ... (req=%p, pex=%p)",
             static_cast<const void*>(request), static_cast<const void*>(exchanger));
  LogEndReply(*response, u"_ProcessEndDownload");
}

void CkvHttpThread::_DisposeEndExchanger(CTessaroPexRequestCommand* request,
                                         CTessaroParameterExchanger* exchanger,
                                         CTessaroPexResponseCommand* response) {
  // Released pair, teardown, then delete: the exchanger is no longer used after its request and
  // reply have been released.
  exchanger->releasePair(request, response);
  exchanger->teardown();
  delete exchanger;
  auto it = m_mapEndCommands.find(request);
  // The entry's pointer is nulled only when it still points to the deleted exchanger, so no entry
  // keeps a dangling pointer.
  if (it != m_mapEndCommands.end() && it->second.exchanger == exchanger) {
    it->second.exchanger = nullptr;
  }
}
