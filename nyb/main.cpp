// TessaroNyb, the attachment panel: started with one "tessaro-nyb:" URL.

#include "nyb/TessaroNybApp.h"
#include "ui/QtProgram.h"

int main(int argc, char** argv) {
  return ui::RunQtProgram(argc, argv, [&] {
    CTessaroNybApp app(argc, argv);
    return app.Main();
  });
}
