/*
 * Stores one transfer item's folder flag, path, name and size; each setter and getter traces its
 * call at level 1, and SetPath also traces the path before and after its change at level 2.
 */
#include "transfer/executors/KelvaneFileSystemEntry.h"

#include "transfer/executors/ExecutorSupport.h"

KelvaneFileSystemEntry::KelvaneFileSystemEntry() {
  exsup::Trace(1, u"KelvaneFileSystemEntry::KelvaneFileSystemEntry() - IN/OUT");
}

KelvaneFileSystemEntry::~KelvaneFileSystemEntry() {
  exsup::Trace(1, u"KelvaneFileSystemEntry::~KelvaneFileSystemEntry() - IN/OUT");
}

void KelvaneFileSystemEntry::SetFolder(int folder) {
  exsup::Trace(1, u"KelvaneFileSystemEntry::SetFolder() - IN/OUT");
  folder_ = folder;
}

const char16_t* KelvaneFileSystemEntry::GetPath() const {
  exsup::Trace(1, u"KelvaneFileSystemEntry::GetPath() - IN/OUT");
  // Points into the stored copy, so it stays valid only until the next SetPath; null while no path
  // was set.
  return path_ ? path_->c_str() : nullptr;
}

const char16_t* KelvaneFileSystemEntry::GetName() const {
  exsup::Trace(1, u"KelvaneFileSystemEntry::GetName() - IN/OUT");
  return name_ ? name_->c_str() : nullptr;
}

void KelvaneFileSystemEntry::SetPath(std::u16string_view path) {
  exsup::Trace(1, u"KelvaneFileSystemEntry::SetPath() - IN");
  exsup::Trace(2, exsup::Fmt(u"PATH(before):%s", path));
  std::u16string copy(path);
  // Only backslashes change: a\b\c.txt becomes a/b/c.txt, and a path already written with "/" is
  // kept as is.
  for (char16_t& c : copy) {
    if (c == u'\\') c = u'/';
  }
  exsup::Trace(2, exsup::Fmt(u"PATH(after):%s", copy));
  path_ = std::move(copy);
  exsup::Trace(1, u"KelvaneFileSystemEntry::SetPath() - OUT");
}

void KelvaneFileSystemEntry::SetName(std::u16string_view name) {
  exsup::Trace(1, u"KelvaneFileSystemEntry::SetName() - IN/OUT");
  name_ = std::u16string(name);
}

void KelvaneFileSystemEntry::SetSize(int64_t size) {
  exsup::Trace(1, u"KelvaneFileSystemEntry::SetSize() - IN/OUT");
  size_ = size;
}
