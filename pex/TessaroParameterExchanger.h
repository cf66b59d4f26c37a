#pragma once
// One conversation with the exchange server: its configuration, a transfer
// handler, a pair manager and a worker thread that sends the queued requests
// one after the other. A program pushes requests, polls getResponse until the
// response or the failure is there, and gives both back with releasePair.

#include <mutex>
#include <string>
#include <thread>

#include "pex/TessaroPexCommandPair.h"
#include "pex/TessaroPexCommandTransferHandler.h"

class CTessaroParameterExchanger {
 public:
  CTessaroParameterExchanger(const CTessaroParameterExchanger&) = delete;
  CTessaroParameterExchanger& operator=(const CTessaroParameterExchanger&) = delete;
  // Tears the exchanger down first when teardown has not run.
  virtual ~CTessaroParameterExchanger();

  // Sets up the transfer handler, computes the application signature and
  // starts the worker. Fails when no worker can be started.
  virtual void start();
  // Stops the worker, cancelling an exchange in progress, and joins it.
  // A repeated call only logs.
  virtual void teardown();
  virtual std::u16string getApplicationSignature() = 0;

  void pushRequest(CTessaroPexRequestCommand* request);
  CTessaroPexResponseCommand* getResponse(CTessaroPexRequestCommand* request);
  void releasePair(CTessaroPexRequestCommand* request, CTessaroPexResponseCommand* response);

  const std::u16string& appVersion() const { return m_server.appVersion; }
  const std::u16string& appSignature() const { return m_appSignature; }
  const std::u16string& cookieValue() const { return m_handler.cookieValue(); }
  // Callers that use the pair manager directly hold this lock around it.
  std::mutex& mutex() { return m_lock; }
  CTessaroPexCommandPairManager& pairManager() { return m_pairManager; }

 protected:
  explicit CTessaroParameterExchanger(const PexServerSettings& server);

 private:
  void _start();
  void _run();
  void _startThread();
  void _teardown();
  void _join();
  void checkRunning() const;

  // Server, session, agent, language, time-outs, version, proxy UI handler
  // (shared, so it lives as long as the worker may ask it) and the HTTP
  // layer (the caller's, which must outlive the exchanger).
  const PexServerSettings m_server;
  std::u16string m_appSignature;
  std::mutex m_lock;
  bool m_started = false;
  bool m_joined = false;
  bool m_tornDown = false;
  CTessaroPexCommandPairManager m_pairManager;
  CTessaroPexCommandTransferHandler m_handler;
  std::thread m_worker;
};

class CTessaroUploadParameterExchanger : public CTessaroParameterExchanger {
 public:
  // Null when memory runs out.
  static CTessaroUploadParameterExchanger* create(const PexServerSettings& server,
                                                  const std::u16string& deliveryId);
  ~CTessaroUploadParameterExchanger() override;
  // The signature of the cookie value followed by the delivery id.
  std::u16string getApplicationSignature() override;
  const std::u16string& deliveryId() const { return m_deliveryId; }

 protected:
  CTessaroUploadParameterExchanger(const PexServerSettings& server,
                                   const std::u16string& deliveryId);

 private:
  const std::u16string m_deliveryId;
};

class CTessaroDownloadParameterExchanger : public CTessaroParameterExchanger {
 public:
  // Null when memory runs out.
  static CTessaroDownloadParameterExchanger* create(const PexServerSettings& server,
                                                    const std::u16string& receiveId);
  ~CTessaroDownloadParameterExchanger() override;
  // The signature of the cookie value followed by the receive id.
  std::u16string getApplicationSignature() override;
  const std::u16string& receiveId() const { return m_receiveId; }

 private:
  CTessaroDownloadParameterExchanger(const PexServerSettings& server,
                                     const std::u16string& receiveId);

  const std::u16string m_receiveId;
};
