// TessaroQox, the transfer manager: started with one "tessaro-qox:" URL.

#include "qox/KelvaneQoxApp.h"
#include "ui/QtProgram.h"

int main(int argc, char** argv) {
  return ui::RunQtProgram(argc, argv, [&] {
    CKelvaneQoxApp app(argc, argv);
    return app.Main();
  });
}
