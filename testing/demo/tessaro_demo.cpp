// tessaro-demo: the helper of scripts/demo.sh.
//
//   tessaro-demo register DELIVERY-ID PATH...
//       Registers the absolute paths (files and folders) for the delivery in
//       the user's registered-uploads store ($XDG_STATE_HOME/Tessaro), with
//       the same code the attachment panel uses before it pushes them.
//   tessaro-demo check-download LOG SESSION RECEIVE-ID MESSAGE-ID BYTES [--accelerated]
//   tessaro-demo check-upload LOG SESSION DELIVERY-ID BYTES [--accelerated]
//       Checks the test peer's request log: the start command for the id
//       with the session's cookie and a valid signature, the line-protocol
//       session at the transfer server (with --accelerated: its data through
//       the acceleration server, none over the line protocol), and exactly
//       one end command. Prints how long the transfer took at the server and
//       how fast it was.
//
// Exit status 0 when everything holds, 1 with the problems on standard
// error, 2 on a wrong command line.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/kvRegisteredUploads.h"
#include "platform/error.h"
#include "platform/text.h"
#include "testing/demo/demo_log_check.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: tessaro-demo register DELIVERY-ID PATH...\n"
               "       tessaro-demo check-download LOG SESSION RECEIVE-ID MESSAGE-ID BYTES"
               " [--accelerated]\n"
               "       tessaro-demo check-upload LOG SESSION DELIVERY-ID BYTES"
               " [--accelerated]\n");
  return 2;
}

int Register(const std::string& delivery, const std::vector<std::string>& paths) {
  std::vector<std::pair<std::u16string, char16_t>> records;
  for (const std::string& path : paths) {
    struct stat st {};
    if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0) {
      std::fprintf(stderr, "tessaro-demo: %s is not an existing absolute path\n", path.c_str());
      return 1;
    }
    records.emplace_back(platform::Utf8ToUtf16(path), S_ISDIR(st.st_mode) ? u'd' : u'f');
  }
  if (!CkvRegisteredUploads::Add(platform::Utf8ToUtf16(delivery), records)) {
    std::fprintf(stderr, "tessaro-demo: the store %s cannot be written (error %u)\n",
                 CkvRegisteredUploads::FilePath().c_str(), platform::GetLastError());
    return 1;
  }
  for (const auto& [path, type] : records) {
    std::printf("registered %s %s for %s\n", type == u'd' ? "folder" : "file",
                platform::Utf16ToUtf8(path).c_str(), delivery.c_str());
  }
  return 0;
}

int Check(const std::string& log, const demo::TransferCheck& check, const std::string& bytes) {
  const demo::CheckOutcome out = demo::CheckTransfer(demo::ReadLog(log), check);
  if (!out.problems.empty()) {
    for (const std::string& p : out.problems) std::fprintf(stderr, "  %s\n", p.c_str());
    return 1;
  }
  const double size = std::strtod(bytes.c_str(), nullptr);
  const int64_t ms = out.lastMs - out.firstMs;
  std::printf("%zu requests at the transfer server", out.transferRequests);
  if (out.accelerationRequests > 0) {
    std::printf(" and %zu at the acceleration server", out.accelerationRequests);
  }
  std::printf(" over %.2f s", static_cast<double>(ms) / 1000.0);
  if (ms > 0) {
    std::printf(": %.1f MiB/s", size / (1024.0 * 1024.0) / (static_cast<double>(ms) / 1000.0));
  }
  std::printf("\n");
  return 0;
}

// An accelerated transfer moves its data through the library: the line
// protocol's data method must not come at all.
void ForbidDataMethod(demo::TransferCheck& check, const std::string& method) {
  std::erase(check.methods, method);
  check.forbidden.push_back(method);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "register") {
    return Register(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  const bool accelerated = args.size() >= 6 && args.back() == "--accelerated";
  const size_t given = args.size() - (accelerated ? 1 : 0);
  if (given == 6 && args[0] == "check-download") {
    demo::TransferCheck check{
        .startCommand = "StartDownload",
        .endCommand = "EndDownload",
        .idMember = "receiveId",
        .id = args[3],
        .session = args[2],
        .messageId = args[4],
        .methods = {"RequestReceiving", "ReceiveFileEntity", "NotifyReceivingResult"},
        .forbidden = {},
        .accelerated = accelerated};
    if (accelerated) ForbidDataMethod(check, "ReceiveFileEntity");
    return Check(args[1], check, args[5]);
  }
  if (given == 5 && args[0] == "check-upload") {
    demo::TransferCheck check{.startCommand = "StartUpload",
                              .endCommand = "EndUpload",
                              .idMember = "deliveryId",
                              .id = args[3],
                              .session = args[2],
                              .messageId = {},
                              .methods = {"RequestSending", "SendFileEntity", "Send"},
                              .forbidden = {},
                              .accelerated = accelerated};
    if (accelerated) ForbidDataMethod(check, "SendFileEntity");
    return Check(args[1], check, args[4]);
  }
  return Usage();
}
