#include "common/kvLog.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/userdirs.h"

namespace {

// Serialises every access to the current log: the pointer, the settings and
// the file. A line is always written whole under it.
std::mutex& LogLock() {
  static std::mutex lock;
  return lock;
}

CkvLog* g_pLog = nullptr;  // guarded by LogLock()

const char* LevelText(int level) {
  switch (level) {
    case CkvLog::kError:
      return "ERROR";
    case CkvLog::kWarning:
      return "WRN";
    case CkvLog::kInfo:
      return "INFO";
    case CkvLog::kDebug:
      return "DEBUG";
  }
  return nullptr;
}

std::u16string JoinPath(std::u16string_view folder, std::u16string_view name) {
  std::u16string path(folder);
  path += u'/';
  path += name;
  return path;
}

// Appends `text` with every "\n" written as CR LF.
void AppendWithCrLf(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
}

}  // namespace

CkvLog::CkvLog(std::u16string_view folder, std::u16string_view fileName)
    : m_strFileName(fileName), m_strFolder(folder) {
  m_strBackupName = m_strFileName + u"_bak";
  while (m_strFolder.size() > 1 && m_strFolder.back() == u'/') m_strFolder.pop_back();
  if (!OpenFile(true)) m_nFailed = 1;
}

CkvLog::~CkvLog() {
  std::lock_guard<std::mutex> guard(LogLock());
  if (g_pLog == this) g_pLog = nullptr;
  m_file.Close();
}

bool CkvLog::OpenFile(bool exclusive) {
  platform::File file =
      platform::File::Open(FilePath(), platform::kAccessWrite, platform::Disposition::kOpenAlways,
                           platform::kOpenNoFollow | platform::kOpenAppend, 0600);
  if (!file.IsValid()) return false;
  // Other writers are kept out by an advisory lock (readers are free).
  if (exclusive && ::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) return false;
  ::fchmod(file.fd(), 0600);
  if (file.Seek(0, platform::kSeekEnd)) m_nOpen = 1;
  m_file = std::move(file);
  return true;
}

CkvLog* CkvLog::Current() {
  std::lock_guard<std::mutex> guard(LogLock());
  return g_pLog;
}

void CkvLog::SetCurrent(CkvLog* log) {
  std::lock_guard<std::mutex> guard(LogLock());
  g_pLog = log;
}

void CkvLog::SetLevel(int level) {
  std::lock_guard<std::mutex> guard(LogLock());
  m_nLevel = level;
}

int CkvLog::Level() const {
  std::lock_guard<std::mutex> guard(LogLock());
  return m_nLevel;
}

void CkvLog::SetMaxKSize(uint32_t kib) {
  std::lock_guard<std::mutex> guard(LogLock());
  m_dwMaxKSize = kib;
}

uint32_t CkvLog::MaxKSize() const {
  std::lock_guard<std::mutex> guard(LogLock());
  return m_dwMaxKSize;
}

bool CkvLog::IsOpen() const {
  std::lock_guard<std::mutex> guard(LogLock());
  return m_nOpen == 1;
}

bool CkvLog::IsFailed() const {
  std::lock_guard<std::mutex> guard(LogLock());
  return m_nFailed == 1;
}

std::u16string CkvLog::FilePath() const { return JoinPath(m_strFolder, m_strFileName); }

std::u16string CkvLog::BackupPath() const { return JoinPath(m_strFolder, m_strBackupName); }

void CkvLog::Write(int level, std::u16string_view className, std::u16string_view methodName,
                   std::u16string_view message, int line) {
  std::lock_guard<std::mutex> guard(LogLock());
  if (g_pLog == nullptr) return;
  g_pLog->WriteLine(level, className, methodName, message, line);
}

bool CkvLog::WillWrite(int level) {
  std::lock_guard<std::mutex> guard(LogLock());
  return g_pLog != nullptr && g_pLog->Writes(level);
}

bool CkvLog::Writes(int level) const {
  // A rotation whose rename failed leaves the file closed: lines are dropped.
  return LevelText(level) != nullptr && m_nOpen == 1 && m_nFailed == 0 && level <= m_nLevel &&
         m_file.IsValid();
}

void CkvLog::WriteLine(int level, std::u16string_view className, std::u16string_view methodName,
                       std::u16string_view message, int line) {
  if (!Writes(level)) return;
  const char* levelText = LevelText(level);

  const platform::SystemTime now = platform::GetLocalTime();
  const std::u16string text = platform::Format(
      u"%04d/%02d/%02d %02d:%02d:%02d.%03d %d %d %s %s %s %s %d %s\n", now.year, now.month, now.day,
      now.hour, now.minute, now.second, now.milliseconds, static_cast<int>(::getpid()),
      static_cast<int>(::gettid()), m_strEmpty, levelText, className, methodName, line, message);
  std::string bytes;
  AppendWithCrLf(bytes, platform::Utf16ToUtf8(text));
  // A failed write (disk full) loses this line only; the next one is tried.
  m_file.Write(bytes);
}

void CkvLog::RotateIfTooLarge() {
  std::lock_guard<std::mutex> guard(LogLock());
  if (g_pLog != nullptr) g_pLog->Rotate();
}

void CkvLog::Rotate() {
  if (!m_file.IsValid()) return;
  // The full 64-bit length decides; an unreadable length counts as too large.
  const int64_t length = m_file.Size();
  if (length >= 0 && (static_cast<uint64_t>(length) >> 10) < m_dwMaxKSize) return;
  const int fd = m_file.Release();
  if (::close(fd) != 0) return;

  platform::RemoveFile(BackupPath());
  // A backup that could not be removed stops the rotation (it is never
  // replaced behind our back), and the log stays closed.
  if (!platform::RenameNoReplace(FilePath(), BackupPath())) return;
  if (!OpenFile(false)) m_nFailed = 1;
}

std::u16string CkvLog::DefaultFolder() { return platform::UserLogFolderW(); }

int TraceTypeToLevel(int traceType) {
  if (traceType == 4) return CkvLog::kInfo;
  if (traceType == 8) return CkvLog::kWarning;
  if (traceType > 8) return CkvLog::kError;
  return CkvLog::kDebug;
}

void WriteTraceText(int traceType, std::u16string_view className, std::u16string_view methodName,
                    int line, std::u16string_view message) {
  CkvLog::Write(TraceTypeToLevel(traceType), className, methodName, message, line);
}
