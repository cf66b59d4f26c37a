#pragma once
// Qt's own texts (the buttons of its boxes, its file and folder pickers) in
// the language of the program's string tables, and Qt's dates and numbers
// in that language's form. Debian's qt6-translations-l10n brings the texts
// ("qtbase_ja.qm" in Qt's translations folder); without that file Qt's
// texts stay English, an INFO line says so, and the program goes on.
//
// How a program uses it: once its language is known, on the UI thread with
// the QApplication in place, InstallQtTranslation(japanese).
// How a test uses it: the same, and QCoreApplication::translate to read a
// text of Qt's; a folder of its own stands for a system without the file.

#include <QString>

namespace ui {

// Installs Qt's Japanese translation from `folder` (empty: Qt's own
// translations folder) and makes Japanese the default locale when
// `japanese`; else removes the translation installed before and goes back
// to the locale the process started with. True when a translation is installed afterwards.
bool InstallQtTranslation(bool japanese, const QString& folder = QString());

}  // namespace ui
