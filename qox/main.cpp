// TessaroQox, the transfer manager: started with one "tessaro-qox:" URL.

#include <string>
#include <utility>
#include <vector>

#include "common/TessaroCommandLineInfo.h"
#include "qox/KelvaneQoxApp.h"
#include "ui/QtProgram.h"

int main(int argc, char** argv) {
  // First of all, before any other object exists: the start URL carries the
  // session id, which leaves the process list here. Everything after reads
  // the copy.
  std::vector<std::string> arguments = CTessaroCommandLineInfo::TakeArguments(argc, argv);
  return ui::RunQtProgram(argc, argv, [&] {
    CKelvaneQoxApp app(std::move(arguments));
    return app.Main();
  });
}
