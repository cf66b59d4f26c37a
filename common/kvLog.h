#pragma once
// The program's log file (one per process) and the trace bridge through which
// the executors, the transfer engine and the scheduler write into it.
//
// A line reads
//   "YYYY/MM/DD hh:mm:ss.mmm <pid> <tid>  <LEVEL> <class> <method> <line> <text>"
// (two blanks before the level: an always-empty field stands there), is
// written in UTF-8 and ends in CR LF. Every "\n" inside the text becomes CR LF
// too. Levels: 1 ERROR, 2 WRN, 3 INFO, 4 DEBUG; a line is written when its
// level is at most the configured one.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/format.h"

class CkvLog {
 public:
  static constexpr int kError = 1;
  static constexpr int kWarning = 2;
  static constexpr int kInfo = 3;
  static constexpr int kDebug = 4;

  // Log file names of the two programs.
  static constexpr std::u16string_view kQoxFileName = u"TessaroQOX.log";
  static constexpr std::u16string_view kNybFileName = u"TessaroNYB.log";

  // Opens (creating, never truncating) `fileName` in `folder` for appending,
  // file mode 0600, and takes an advisory lock that keeps other writers out.
  // Never throws: when the file cannot be opened the log is marked failed and
  // writes nothing. Level 3 and a maximum of 1024 KiB after construction.
  explicit CkvLog(std::u16string_view folder, std::u16string_view fileName = kQoxFileName);
  virtual ~CkvLog();

  CkvLog(const CkvLog&) = delete;
  CkvLog& operator=(const CkvLog&) = delete;

  // The process's log object; null until the start-up sets it. The destructor
  // clears it when it points at the object being destroyed.
  static CkvLog* Current();
  static void SetCurrent(CkvLog* log);

  // Writes one line to the current log. Does nothing when there is no current
  // log, it is not open, it has failed, or `level` is outside 1..4 or above
  // the configured level.
  static void Write(int level, std::u16string_view className, std::u16string_view methodName,
                    std::u16string_view message, int line);

  // Whether Write would write a line at `level` now: the callers that format
  // a message ask first, so that lines the level drops cost no formatting.
  static bool WillWrite(int level);

  // Once at start-up, after the level and maximum size are set: a log of at
  // least the maximum size (KiB) becomes the "_bak" copy (replacing the old
  // one) and a new log is begun. When the rename fails the log stays closed
  // and later lines are dropped.
  static void RotateIfTooLarge();

  // The per-user log folder: "_Tessaro" below the per-user temporary folder,
  // created 0700 when missing. Empty when it cannot be made.
  static std::u16string DefaultFolder();

  void SetLevel(int level);
  int Level() const;
  void SetMaxKSize(uint32_t kib);
  uint32_t MaxKSize() const;

  bool IsOpen() const;
  bool IsFailed() const;
  const std::u16string& Folder() const { return m_strFolder; }
  std::u16string FilePath() const;
  std::u16string BackupPath() const;

 private:
  bool OpenFile(bool exclusive);
  void Rotate();
  void WriteLine(int level, std::u16string_view className, std::u16string_view methodName,
                 std::u16string_view message, int line);
  bool Writes(int level) const;

  std::u16string m_strFileName;
  std::u16string m_strBackupName;
  int m_nLevel = kInfo;
  uint32_t m_dwMaxKSize = 1024;
  std::u16string m_strEmpty;
  std::u16string m_strFolder;
  int m_nOpen = 0;
  int m_nFailed = 0;
  platform::File m_file;
};

// Trace types of WriteTrace and their levels: 4 gives INFO, 8 gives WRN, any
// value above 8 gives ERROR, every other value gives DEBUG.
int TraceTypeToLevel(int traceType);

// Writes an already formatted trace message at the trace type's level.
void WriteTraceText(int traceType, std::u16string_view className, std::u16string_view methodName,
                    int line, std::u16string_view message);

// The trace bridge: formats `format` with the arguments (printf conventions,
// %s and %ls take a text) and writes the message at the trace type's level;
// a message that no log would take is not formatted.
template <typename... Args>
void WriteTrace(int traceType, std::u16string_view className, std::u16string_view methodName,
                int line, std::u16string_view format, const Args&... args) {
  if (!CkvLog::WillWrite(TraceTypeToLevel(traceType))) return;
  std::u16string message = platform::Format(format, args...);
  WriteTraceText(traceType, className, methodName, line, message);
}

// Formats `format` with the arguments (printf conventions, %s and %ls take a
// text) and writes the line at `level` (1 ERROR .. 4 DEBUG) through
// CkvLog::Write: the dialogs' and programs' own log lines.
template <typename... Args>
void WriteLog(int level, std::u16string_view className, std::u16string_view methodName, int line,
              std::u16string_view format, const Args&... args) {
  if (!CkvLog::WillWrite(level)) return;
  CkvLog::Write(level, className, methodName, platform::Format(format, args...), line);
}
