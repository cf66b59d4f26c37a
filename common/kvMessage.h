#pragma once
// The loader of user texts by numeric id from the string-table libraries
// kvRes.en.so and kvRes.ja.so (one object per process). The English library
// is loaded first; once the Japanese flag is set, the next text switches to
// the Japanese one. Libraries are loaded by absolute path from the program's
// own folder, never through a search path. One lock covers loading and
// reading, so a switch never frees a table under a reader.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class CkvMessage {
 public:
  CkvMessage();
  virtual ~CkvMessage();

  CkvMessage(const CkvMessage&) = delete;
  CkvMessage& operator=(const CkvMessage&) = delete;

  // The file names of the two libraries, in the program's own folder. The
  // start-up may set them before it creates the object.
  static void SetLibraryNames(std::u16string_view japanese, std::u16string_view english);
  static std::u16string JapaneseLibraryName();
  static std::u16string EnglishLibraryName();

  // The process's loader; null until the start-up sets it. The destructor
  // clears it when it points at the object being destroyed.
  static CkvMessage* Current();
  static void SetCurrent(CkvMessage* loader);

  // Makes sure the wanted library is loaded; true when one is.
  bool LoadResource();

  // The text `id` of the current loader's library (loading or switching it
  // first); empty when there is no loader, no library or no such id.
  static std::u16string LoadString(uint32_t id);

  // 1 wants the Japanese library, any other value the English one.
  void SetJapanese(int japanese);
  int Japanese() const;
  // Sets the flag from the start URL's language: "ja" in any case is Japanese.
  void SetLanguage(std::u16string_view lang);

  bool IsLoaded() const;
  // The file name last loaded (set even when the load failed).
  std::u16string LoadedName() const;

 private:
  bool LoadResourceLocked();
  void Load(const std::u16string& name);
  void Free();
  std::u16string LoadStringLocked(uint32_t id);

  int m_nJapanese = 0;
  void* m_hLibrary = nullptr;
  void* m_pLoadString = nullptr;
  std::u16string m_strLoadedName;
};
