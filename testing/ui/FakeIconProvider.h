#pragma once
// An IconProvider for tests: the desktop's icons, except for the paths it
// is told to fail, as if they had gone.

#include <set>
#include <string>

#include "platform/error.h"
#include "ui/IconProvider.h"

namespace ui {

class FakeIconProvider : public QtIconProvider {
 public:
  void failFor(std::u16string path) { failing_.insert(std::move(path)); }
  std::optional<QIcon> smallIcon(std::u16string_view path) override {
    if (failing_.count(std::u16string(path)) != 0) {
      platform::SetLastError(platform::ERROR_FILE_NOT_FOUND);
      return std::nullopt;
    }
    return QtIconProvider::smallIcon(path);
  }

 private:
  std::set<std::u16string> failing_;
};

}  // namespace ui
