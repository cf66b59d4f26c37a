#pragma once
// Runs the curl command line against the peer and captures what it got.

#include <string>
#include <vector>

struct CurlResult {
  int exitCode = -1;            // curl's own exit code (0 on a completed transfer)
  int status = 0;               // HTTP status of the last reply
  int connectStatus = 0;        // status of a proxy's answer to CONNECT, 0 without
  double firstByteSeconds = 0;  // from the start to the first reply byte
  double totalSeconds = 0;      // from the start to the end of the transfer
  std::string body;             // the body received
  std::string headers;          // the reply headers received
};

// Runs curl with `args` (never through the environment's proxies unless
// "-x" is among them) with a generous time limit.
CurlResult RunCurl(const std::vector<std::string>& args);
