#pragma once
// Command pairs and their manager: each queued request is tracked from the
// moment a program pushes it until the program has collected and released
// its response or its failure. One manager belongs to one exchanger and is
// shared by its worker thread and the program's thread.

#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pex/TessaroPexCommand.h"

class CTessaroPexCommandPair {
 public:
  static CTessaroPexCommandPair* create();
  CTessaroPexCommandPair(const CTessaroPexCommandPair&) = delete;
  CTessaroPexCommandPair& operator=(const CTessaroPexCommandPair&) = delete;
  // Releases the pair's reference on each command it holds.
  virtual ~CTessaroPexCommandPair();

  // The pair takes over one reference on each command it is given.
  CTessaroPexRequestCommand* request = nullptr;
  CTessaroPexResponseCommand* response = nullptr;

 private:
  CTessaroPexCommandPair() = default;
};

class CTessaroPexCommandPairManager {
 public:
  CTessaroPexCommandPairManager() = default;
  CTessaroPexCommandPairManager(const CTessaroPexCommandPairManager&) = delete;
  CTessaroPexCommandPairManager& operator=(const CTessaroPexCommandPairManager&) = delete;
  virtual ~CTessaroPexCommandPairManager();

  void start();
  void teardown();
  void stop();

  // Program side.
  void pushRequest(CTessaroPexRequestCommand* request);
  // The response (one more reference for the caller), null while the
  // request is pending or current, or the stored failure raised.
  CTessaroPexResponseCommand* getResponse(CTessaroPexRequestCommand* request);
  // Forgets the request and drops the caller's references.
  void releasePair(CTessaroPexRequestCommand* request, CTessaroPexResponseCommand* response);

  // Worker side.
  CTessaroPexRequestCommand* popRequest();
  // Takes the response over in every case: when the manager was torn down
  // or stopped meanwhile (the exchange finished just as the program gave
  // up), it is freed before the state error is raised.
  void completeCurrent(CTessaroPexRequestCommand* request, CTessaroPexResponseCommand* response);
  void failCurrent(CTessaroPexRequestCommand* request);
  // True while running and neither stopped nor torn down.
  bool isRunning() const;

 private:
  void checkRunning() const;  // caller holds m_lock
  // Drops the references the current pair holds; caller holds m_lock.
  void dropCurrent();

  mutable std::mutex m_lock;
  bool m_running = false;
  bool m_tornDown = false;
  bool m_stopped = false;
  std::deque<CTessaroPexCommandPair*> m_pending;
  CTessaroPexCommandPair* m_current = nullptr;
  // A program released the current request while it was being exchanged:
  // its reference is already dropped.
  bool m_currentReleased = false;
  std::vector<CTessaroPexRequestCommand*> m_failed;
  std::unordered_map<CTessaroPexRequestCommand*, CTessaroPexCommandPair*> m_finished;
};
