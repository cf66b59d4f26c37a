// TessaroNyb, the attachment panel: started with one "tessaro-nyb:" URL.

#include <QApplication>

#include "nyb/TessaroNybApp.h"

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  CTessaroNybApp app(argc, argv);
  return app.Main();
}
