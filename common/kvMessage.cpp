/*
 * Loads user texts by id from one of two string-table libraries through one process-wide loader.
 * One mutex guards the current-loader pointer, both library names and each loader's state, so
 * switching a library and reading a text never overlap. LoadString takes the lock, lets the
 * current loader load or switch to the library its flag wants, then calls the library's lookup
 * into a growing buffer. The *Locked methods expect that lock to be held already, since the mutex
 * cannot be taken twice.
 */
#include "common/kvMessage.h"

#include <new>
#include <vector>

#include "common/kvLog.h"
#include "common/kvResTable.h"
#include "platform/dynlib.h"
#include "platform/text.h"

namespace {

// Guards the current pointer, the library names and the loader's state.
std::mutex& MessageLock() {
  static std::mutex lock;
  return lock;
}

CkvMessage* g_pMessage = nullptr;                   // guarded by MessageLock()
std::u16string g_strJapaneseName = u"kvRes.ja.so";  // guarded by MessageLock()
std::u16string g_strEnglishName = u"kvRes.en.so";   // guarded by MessageLock()

}  // namespace

CkvMessage::CkvMessage() = default;

// The pointer is cleared under the lock before the library is freed, so a LoadString that gets the
// lock afterwards finds no loader instead of this one.
CkvMessage::~CkvMessage() {
  std::lock_guard<std::mutex> guard(MessageLock());
  if (g_pMessage == this) g_pMessage = nullptr;
  Free();
}

void CkvMessage::SetLibraryNames(std::u16string_view japanese, std::u16string_view english) {
  std::lock_guard<std::mutex> guard(MessageLock());
  g_strJapaneseName = japanese;
  g_strEnglishName = english;
}

std::u16string CkvMessage::JapaneseLibraryName() {
  std::lock_guard<std::mutex> guard(MessageLock());
  return g_strJapaneseName;
}

std::u16string CkvMessage::EnglishLibraryName() {
  std::lock_guard<std::mutex> guard(MessageLock());
  return g_strEnglishName;
}

CkvMessage* CkvMessage::Current() {
  std::lock_guard<std::mutex> guard(MessageLock());
  return g_pMessage;
}

void CkvMessage::SetCurrent(CkvMessage* loader) {
  std::lock_guard<std::mutex> guard(MessageLock());
  g_pMessage = loader;
}

void CkvMessage::SetJapanese(int japanese) {
  std::lock_guard<std::mutex> guard(MessageLock());
  m_nJapanese = japanese;
}

int CkvMessage::Japanese() const {
  std::lock_guard<std::mutex> guard(MessageLock());
  return m_nJapanese;
}

void CkvMessage::SetLanguage(std::u16string_view lang) {
  SetJapanese(platform::EqualsNoCaseAscii(lang, u"ja") ? 1 : 0);
}

bool CkvMessage::IsLoaded() const {
  std::lock_guard<std::mutex> guard(MessageLock());
  return m_hLibrary != nullptr;
}

std::u16string CkvMessage::LoadedName() const {
  std::lock_guard<std::mutex> guard(MessageLock());
  return m_strLoadedName;
}

bool CkvMessage::LoadResource() {
  std::lock_guard<std::mutex> guard(MessageLock());
  return LoadResourceLocked();
}

bool CkvMessage::LoadResourceLocked() {
  // A flag of 1 picks the Japanese name and every other value the English one; the reference into
  // the guarded names is valid only while the caller holds the lock.
  const std::u16string& wanted = m_nJapanese == 1 ? g_strJapaneseName : g_strEnglishName;
  // With no handle the load is tried, again after an earlier failure too, since a failed load
  // leaves the handle null. A library whose name differs from the wanted one, ignoring ASCII case,
  // is freed and replaced; the same name in another case is kept.
  if (m_hLibrary == nullptr) {
    CkvLog::Write(CkvLog::kDebug, u"CkvMessage", u"LoadResource", u"Resource DLL loading",
                  __LINE__);
    Load(wanted);
  } else if (!platform::EqualsNoCaseAscii(m_strLoadedName, wanted)) {
    CkvLog::Write(CkvLog::kDebug, u"CkvMessage", u"LoadResource",
                  m_nJapanese == 1 ? u"Resource DLL (ja) changing" : u"Resource DLL (en) changing",
                  __LINE__);
    Free();
    Load(wanted);
  }
  return m_hLibrary != nullptr;
}

void CkvMessage::Load(const std::u16string& name) {
  m_strLoadedName = name;
  // Only the program's own folder, by absolute path: never a search path.
  platform::ModuleHandle library = platform::LoadModuleFromProgramFolder(name);
  if (library == nullptr) return;
  // A library without the lookup symbol is released at once and counts as not loaded.
  void* lookup = platform::GetModuleSymbol(library, kKvResLoadStringSymbol);
  if (lookup == nullptr) {
    platform::FreeModule(library);
    return;
  }
  m_hLibrary = library;
  m_pLoadString = lookup;
}

void CkvMessage::Free() {
  if (m_hLibrary != nullptr) platform::FreeModule(m_hLibrary);
  m_hLibrary = nullptr;
  m_pLoadString = nullptr;
}

std::u16string CkvMessage::LoadString(uint32_t id) {
  std::lock_guard<std::mutex> guard(MessageLock());
  if (g_pMessage == nullptr) return std::u16string();
  return g_pMessage->LoadStringLocked(id);
}

std::u16string CkvMessage::LoadStringLocked(uint32_t id) {
  if (!LoadResourceLocked()) return std::u16string();
  auto lookup = reinterpret_cast<KvResLoadStringFn>(m_pLoadString);
  try {
    // A text that fills the buffer may have been cut: grow and load again.
    std::vector<char16_t> buffer(256);
    int length = lookup(id, buffer.data(), static_cast<int>(buffer.size()));
    // A length of at least size - 1 counts as cut off: with 256 slots a result of 255 grows the
    // buffer to 512 and asks again, in 256-slot steps.
    while (length >= static_cast<int>(buffer.size()) - 1) {
      buffer.assign(buffer.size() + 256, u'\0');
      length = lookup(id, buffer.data(), static_cast<int>(buffer.size()));
    }
    return std::u16string(buffer.data(), static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    CkvLog::Write(CkvLog::kError, u"CkvMessage", u"LoadString", u"not enough memory", __LINE__);
    return std::u16string();
  }
}
