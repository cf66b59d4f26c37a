// TessaroQox, the transfer manager: started with one "tessaro-qox:" URL.

#include <QApplication>

#include "qox/KelvaneQoxApp.h"

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  CKelvaneQoxApp app(argc, argv);
  return app.Main();
}
