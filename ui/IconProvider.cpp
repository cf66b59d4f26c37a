/*
 * Supplies the process's icon provider, by default one built over Qt's file icon provider. It
 * looks up a path's small icon only after checking that the path names something on disk.
 */
#include "ui/IconProvider.h"

#include <sys/stat.h>

#include <QFileIconProvider>
#include <QFileInfo>

#include "platform/error.h"
#include "platform/text.h"

namespace ui {

namespace {

ServiceSlot<IconProvider> g_slot;

std::unique_ptr<IconProvider> MakeDefault() { return std::make_unique<QtIconProvider>(); }

}  // namespace

IconProvider& IconProvider::Current() { return g_slot.current(&MakeDefault); }

IconProvider* IconProvider::Install(IconProvider* provider) { return g_slot.install(provider); }

QtIconProvider::QtIconProvider() : provider_(std::make_unique<QFileIconProvider>()) {}

QtIconProvider::~QtIconProvider() = default;

std::optional<QIcon> QtIconProvider::smallIcon(std::u16string_view path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still gets its icon, while an empty
  // path fails without any call.
  if (path.empty() || ::lstat(platform::Utf16ToUtf8(path).c_str(), &st) != 0) {
    platform::SetLastError(platform::ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  return provider_->icon(QFileInfo(QString::fromStdU16String(std::u16string(path))));
}

}  // namespace ui
