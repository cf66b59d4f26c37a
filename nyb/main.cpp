// TessaroNyb, the attachment panel: started with one "tessaro-nyb:" URL.

#include <string>
#include <utility>
#include <vector>

#include "common/TessaroCommandLineInfo.h"
#include "nyb/TessaroNybApp.h"
#include "ui/QtProgram.h"

int main(int argc, char** argv) {
  // First of all, before any other object exists: the start URL carries the
  // session id, which leaves the process list here. Everything after reads
  // the copy.
  std::vector<std::string> arguments = CTessaroCommandLineInfo::TakeArguments(argc, argv);
  return ui::RunQtProgram(argc, argv, [&] {
    CTessaroNybApp app(std::move(arguments));
    return app.Main();
  });
}
