#pragma once
// The request scheduler and the end commands. It is no thread: it runs on
// the UI thread, on three timers of the tray window's IdTimers:
//   13 (1000 ms, killed at the start of a tick and set again at its end):
//      the tick over the active rows: starts a new row's transfer, lets
//      waiting rows run (one accelerated row at a time), runs a row again 60 s
//      after a temporary error, deletes the transfers of finished rows, sends
//      their end commands, collects a deleted row that has no worker left to
//      end it, removes collected rows, collects the rows' error
//      and warning texts, shows the "Finished!" balloon;
//   15 (1000 ms, killed while its boxes are open): shows the collected error
//      texts, then the warning texts, one box each;
//   20 (64 ms, only while end commands are pending): handles the replies to
//      EndUpload and EndDownload and frees their exchangers.
// A tick holds the list's critical section for its whole loop and removals.
//
// How a program uses it: the tray window makes one with the main dialog's
// list, its own IdTimers and its tray, and calls _OnTimer(id) from its timer
// handler; the main dialog arms timers 13 and 15. Transfers come from the
// factory it is given: the program's is CTessaroTransferFactory::GetInstance().
// How a test uses it: its own IdTimers whose handler calls _OnTimer, fire(13)
// for a tick, a factory of its own, rows with exchangers on tessaro-peer for
// the end commands, and the platform's fake wall clock for the 60-second
// rule.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CTessaroParameterExchanger;
class CTessaroPexRequestCommand;
class CTessaroPexResponseCommand;
class CTessaroTransferFactory;
class CTransportFileEntry;
class CTransportFileList;

namespace ui {
class IdTimers;
class Tray;
}  // namespace ui

class CkvHttpThread {
 public:
  static constexpr uint32_t kTimerCheck = 13;
  static constexpr uint32_t kTimerErrorBoxes = 15;
  static constexpr uint32_t kTimerEndResponses = 20;
  static constexpr uint32_t kCheckMs = 1000;
  static constexpr uint32_t kErrorBoxesMs = 1000;
  static constexpr uint32_t kEndResponsesMs = 64;
  // A temporary error is retried once more than this many seconds passed.
  static constexpr int64_t kTemporaryErrorRetrySec = 60;
  // The error text of a row for which no transfer could be made.
  static constexpr uint32_t kTextNoTransfer = 1081;

  // The list, the timers, the tray and the factory must outlive the
  // scheduler. Becomes the list's sender of end commands.
  CkvHttpThread(CTransportFileList& list, ui::IdTimers& timers, ui::Tray& tray,
                CTessaroTransferFactory& factory);
  // Gives up the pending end commands: their exchangers are torn down and
  // deleted.
  ~CkvHttpThread();
  CkvHttpThread(const CkvHttpThread&) = delete;
  CkvHttpThread& operator=(const CkvHttpThread&) = delete;

  // The timer procedure: 13, 15 and 20; other ids do nothing.
  void _OnTimer(uint32_t timerId);

  // Sends the row's end command once: the pending map takes the row's
  // exchanger over (it shares the row's proxy sign-in handler, so the row may
  // go first). Nothing when the row holds no exchanger.
  void _SendEndCommand(CTransportFileEntry* row);
  // One pass over the pending end commands.
  void _ProcessEndResponses();
  // True when the command is done with (answered or failed) and its
  // exchanger freed.
  bool _ProcessEndResponse(CTessaroPexRequestCommand* request,
                           CTessaroParameterExchanger* exchanger);
  // Log the outcome of a reply.
  void _ProcessEndUpload(CTessaroPexRequestCommand* request, CTessaroPexResponseCommand* response,
                         CTessaroParameterExchanger* exchanger);
  void _ProcessEndDownload(CTessaroPexRequestCommand* request, CTessaroPexResponseCommand* response,
                           CTessaroParameterExchanger* exchanger);
  // Releases the pair (response may be null), tears the exchanger down and
  // deletes it.
  void _DisposeEndExchanger(CTessaroPexRequestCommand* request,
                            CTessaroParameterExchanger* exchanger,
                            CTessaroPexResponseCommand* response);

  size_t PendingEndCommands() const { return m_mapEndCommands.size(); }
  // The pending end commands whose reply may still come: each is waited for
  // at most twice the largest exchange time-out of its row from when it was
  // sent, so that a server that never answers keeps nothing waiting for ever.
  size_t AwaitedEndCommands() const;
  // Logs each pending end command that is no longer waited for, and its
  // row: the program ends without its reply.
  void LogUnansweredEndCommands() const;
  // The ERROR line of a pending end command that gets no reply: the
  // command, why (" within 16000 ms; the program ends without it", "; the
  // exchange failed: ...") and its row (receive or delivery id, message id).
  // Written once per command. An end command that cannot even be requested
  // (its exchanger no longer runs) gets the same line ("; it could not be
  // requested: ...") from _SendEndCommand, once per row however often it is
  // tried.
  void LogNoEndReply(const char16_t* method, int line, CTessaroPexRequestCommand* request,
                     std::u16string_view why) const;
  const std::u16string& PendingErrorText() const { return m_strPendingError; }
  const std::u16string& PendingWarningText() const { return m_strPendingWarning; }

 private:
  void OnCheck();
  void OnErrorBoxes();
  // One row of a tick.
  void CheckEntry(CTransportFileEntry* row, int& accelerated, std::vector<int>& removals,
                  bool& uploadFinished, bool& downloadFinished);
  // A COLLECTION row: its transfer deleted, its end command sent, its
  // removal noted for the end of the tick.
  void Collect(CTransportFileEntry* row, std::vector<int>& removals);
  void StartTransfer(CTransportFileEntry* row);
  // Queues the row's error and warning texts for timer 15, once each;
  // never those of a row that is DELETING or COLLECTION.
  void CollectTexts(CTransportFileEntry* row);
  static void WriteNoEndReply(const char16_t* method, int line, std::u16string_view command,
                              std::u16string_view why, std::u16string_view row);

  CTransportFileList& m_list;
  ui::IdTimers& m_timers;
  ui::Tray& m_tray;
  CTessaroTransferFactory& m_factory;
  // A pending end command's exchanger (owned).
  struct EndCommand {
    CTessaroParameterExchanger* exchanger = nullptr;
    uint32_t sentTick = 0;      // platform::GetTickCount when it was pushed
    uint32_t boundMs = 0;       // how long its reply is waited for
    std::u16string row;         // the row it ends, for the log
    mutable bool told = false;  // its missing reply is logged
  };
  // Pending end commands by their pushed request.
  std::unordered_map<CTessaroPexRequestCommand*, EndCommand> m_mapEndCommands;
  // The rows (by sequence number) whose end command could not be requested
  // and was logged as getting no reply.
  std::unordered_set<int> m_setUnrequestedEndCommands;
  std::u16string m_strPendingError;
  std::u16string m_strPendingWarning;
};
