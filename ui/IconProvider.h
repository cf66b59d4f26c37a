#pragma once
// The small icon of a file or folder, as lists show it. UI thread only.
//
// How a program uses it: IconProvider::Current().smallIcon(path); nothing
// when the path is gone (the caller then shows a generic icon or none).
// How a test uses it: installs a FakeIconProvider (testing/ui) with
// Scoped<IconProvider> to make chosen paths fail.

#include <QIcon>
#include <memory>
#include <optional>
#include <string_view>

class QFileIconProvider;

#include "ui/ServiceSlot.h"

namespace ui {

class IconProvider {
 public:
  virtual ~IconProvider() = default;
  // Nothing, with ERROR_FILE_NOT_FOUND, when the path names nothing.
  virtual std::optional<QIcon> smallIcon(std::u16string_view path) = 0;

  static IconProvider& Current();
  static IconProvider* Install(IconProvider* provider);
};

// The desktop's icons through QFileIconProvider.
class QtIconProvider : public IconProvider {
 public:
  QtIconProvider();
  ~QtIconProvider() override;
  std::optional<QIcon> smallIcon(std::u16string_view path) override;

 private:
  std::unique_ptr<QFileIconProvider> provider_;
};

}  // namespace ui
