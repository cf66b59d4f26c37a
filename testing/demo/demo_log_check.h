#pragma once
// The demo's checks of the test peer's request log: that one transfer
// really went through the servers, for the session the program was started
// with.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace demo {

// What one download or upload must have sent.
struct TransferCheck {
  std::string startCommand;  // "StartDownload" or "StartUpload"
  std::string endCommand;    // "EndDownload" or "EndUpload"
  std::string idMember;      // "receiveId" or "deliveryId"
  std::string id;            // its value
  std::string session;       // the session cookie as sent ("sid=...")
  std::string messageId;     // the end command's messageId; empty: none
  // The line-protocol methods that must each come at least once; the first
  // opens the session and the last closes it.
  std::vector<std::string> methods;
  // Line-protocol methods that must not come (the data of an accelerated
  // transfer goes through the acceleration server).
  std::vector<std::string> forbidden;
  // Whether the acceleration server must have opened handles for the
  // session.
  bool accelerated = false;
};

struct CheckOutcome {
  std::vector<std::string> problems;  // empty: everything was there
  size_t transferRequests = 0;        // line-protocol requests of the session
  size_t accelerationRequests = 0;    // requests at the acceleration server
  int64_t firstMs = -1;               // when the session was opened
  int64_t lastMs = -1;                // when it was closed
};

// The log's entries (lines that are not JSON are skipped).
std::vector<nlohmann::json> ReadLog(const std::filesystem::path& file);

CheckOutcome CheckTransfer(const std::vector<nlohmann::json>& log, const TransferCheck& check);

}  // namespace demo
