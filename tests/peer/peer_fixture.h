#pragma once
// Starts a peer with a scenario written for the test, and reads its log.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/peer/harness/peer_process.h"
#include "tests/support/test_env.h"

class PeerTest : public ::testing::Test {
 protected:
  // Starts the peer with the scenario and extra arguments; fails the test
  // when it does not come up.
  void StartPeer(const nlohmann::json& scenario, std::vector<std::string> extra = {}) {
    auto dir = testenv::MakeDir("peer");
    scenario_ = dir / "scenario.json";
    log_ = dir / "requests.jsonl";
    testenv::WriteFile(scenario_, scenario.dump());
    std::vector<std::string> args = {"--port", "0",           "--scenario",    scenario_.string(),
                                     "--log",  log_.string(), "--max-seconds", "300"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(peer_.Start(args)) << peer_.error();
  }

  std::string Url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(peer_.port()) + path;
  }

  std::vector<nlohmann::json> Log() const { return peer_harness::ReadLog(log_); }

  // The log entry of the first request to `path`.
  nlohmann::json EntryFor(const std::string& path) const {
    return peer_harness::WaitForLogEntry(
        log_, [&](const nlohmann::json& e) { return e.contains("path") && e["path"] == path; });
  }

  peer_harness::PeerProcess peer_;
  std::filesystem::path scenario_;
  std::filesystem::path log_;
};
