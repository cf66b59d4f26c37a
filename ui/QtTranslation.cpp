#include "ui/QtTranslation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

#include "platform/log.h"

namespace ui {

namespace {

// The installed translation; a child of the application, so it goes with it.
QPointer<QTranslator> g_translator;

// The locale the process started with: the one English goes back to.
const QLocale& StartLocale() {
  static const QLocale start;
  return start;
}

void Remove() {
  if (!g_translator) return;
  QCoreApplication::removeTranslator(g_translator);
  delete g_translator.data();
}

}  // namespace

bool InstallQtTranslation(bool japanese, const QString& folder) {
  Remove();
  // Dates and numbers in Qt's pickers follow the language too.
  const QLocale& start = StartLocale();
  QLocale::setDefault(japanese ? QLocale(QLocale::Japanese, QLocale::Japan) : start);
  if (!japanese || QCoreApplication::instance() == nullptr) return false;
  const QString where =
      folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QLocale(QLocale::Japanese), QStringLiteral("qtbase"), QStringLiteral("_"),
                        where)) {
    delete translator;
    platform::LogLine(platform::kLogInfo, u"QtTranslation", u"InstallQtTranslation",
                      u"Qt's Japanese texts (qtbase_ja.qm) are not in " + where.toStdU16String() +
                          u"; Qt's own buttons and pickers stay English.",
                      __LINE__);
    return false;
  }
  QCoreApplication::installTranslator(translator);
  g_translator = translator;
  return true;
}

}  // namespace ui
