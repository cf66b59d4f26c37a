#pragma once
// One item of a transfer: a file or a folder with its local path, the name
// it is shown and sent under, and its size. The engine's factories fill it;
// the request executors only read it.

#include <cstdint>
#include <optional>
#include <string>

class KelvaneFileSystemEntry {
 public:
  KelvaneFileSystemEntry();
  virtual ~KelvaneFileSystemEntry();

  int IsFolder() const { return folder_; }
  void SetFolder(int folder);

  // The stored texts themselves; null while unset.
  const char16_t* GetPath() const;
  const char16_t* GetName() const;

  // Stores a copy with every "\" turned into "/": the path travels on the
  // wire in that form.
  void SetPath(std::u16string_view path);
  // Stores a copy, unchanged.
  void SetName(std::u16string_view name);

  int64_t GetSize() const { return size_; }
  void SetSize(int64_t size);

 private:
  int folder_ = 0;
  std::optional<std::u16string> path_;
  std::optional<std::u16string> name_;
  int64_t size_ = 0;
};
