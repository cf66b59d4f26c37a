/*
 * Runs one conversation with the exchange server on a worker thread. _start checks the signature
 * secret, sets up the transfer handler, starts the pair manager and spawns _run. _run pops queued
 * requests, exchanges each through the handler and records the response or the failure in the pair
 * manager. m_lock guards the started, joined and torn-down flags and the program's calls into the
 * pair manager. Teardown stops the pair manager, cancels the handler and joins the worker. The
 * upload and download subclasses differ only in the id appended to the cookie value for the
 * signature.
 */
#include "pex/TessaroParameterExchanger.h"

#include <chrono>
#include <new>

#include "pex/PexLog.h"
#include "pex/PexSignatureSecret.h"
#include "pex/TessaroPexUtility.h"

namespace {

const char16_t kWhere[] = u"CTessaroParameterExchanger";
// Pause between polls of an empty request queue; it bounds how long a newly pushed request waits
// before the worker picks it up.
constexpr auto kIdleSleep = std::chrono::milliseconds(128);

}  // namespace

CTessaroParameterExchanger::CTessaroParameterExchanger(const PexServerSettings& server)
    : m_server(server) {}

CTessaroParameterExchanger::~CTessaroParameterExchanger() {
  // An exchanger deleted without teardown still stops its worker first, so
  // that no thread outlives the objects it uses.
  bool needsTeardown;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    needsTeardown = !m_joined && !m_tornDown;
  }
  // _teardown takes m_lock itself, so the flags are read under a scope that is released before the
  // call.
  if (needsTeardown) _teardown();
  std::lock_guard<std::mutex> guard(m_lock);
  // Covers a started worker that was never joined. _join returns at once when no thread was
  // started.
  if (!m_joined) _join();
}

void CTessaroParameterExchanger::start() { _start(); }

void CTessaroParameterExchanger::teardown() { _teardown(); }

void CTessaroParameterExchanger::_start() {
  std::lock_guard<std::mutex> guard(m_lock);
  // A second start throws. m_started is set only at the end, so a start that failed at the secret
  // check can be tried again.
  if (m_started) throw CTessaroPexIllegalStateException(kWhere, __LINE__);
  // No signature secret is installed with the programs: without one set for
  // this deployment no request could be signed, so nothing is sent at all.
  std::u16string problem;
  // The secret is checked before anything is set up, so a failed check leaves the handler, pair
  // manager and worker untouched.
  if (!PexCheckSignatureSecret(PexSignatureSecret(), &problem)) {
    PexLogError(kWhere, u"_start", __LINE__, u"%ls", problem);
    throw CTessaroPexIllegalStateException(kWhere, __LINE__, problem);
  }
  // The handler is set up before the signature is computed, because both subclass signatures read
  // cookieValue from the handler.
  m_handler.setup(m_server);
  m_pairManager.start();
  m_appSignature = getApplicationSignature();
  // std::thread throws std::system_error when no thread can be created; the error leaves start
  // with m_started still false.
  _startThread();
  m_started = true;
}

void CTessaroParameterExchanger::_startThread() {
  // A worker that cannot be started fails the start: the caller would
  // otherwise poll for responses that never come.
  m_worker = std::thread(&CTessaroParameterExchanger::_run, this);
}

void CTessaroParameterExchanger::_run() {
  PexLogDebug(kWhere, u"_run", __LINE__, u"Parameter exchanger's request/response loop started.");
  try {
    do {
      CTessaroPexRequestCommand* request = m_pairManager.popRequest();
      // In a do-while, continue jumps to the isRunning test, so an idle worker still notices a
      // stop after each sleep.
      if (request == nullptr) {
        std::this_thread::sleep_for(kIdleSleep);
        continue;
      }
      PexLogDebug(kWhere, u"_run", __LINE__, u"request %p", request);
      CTessaroPexResponseCommand* response = nullptr;
      try {
        response = m_handler.exchange(request);
      } catch (const CTessaroPexIOException& e) {
        // The exception is cloned onto the request before failCurrent, so the failure outlives
        // this catch block.
        request->setStoredFailure(e.clone());
        m_pairManager.failCurrent(request);
        PexLogInfo(kWhere, u"_run", __LINE__,
                   u"Processing a request was failed (%ls). And going to the next request ...",
                   CTessaroPexUtility::utf8ToWide(e.what()));
        continue;
      } catch (const CTessaroPexJsonException& e) {
        request->setStoredFailure(e.clone());
        m_pairManager.failCurrent(request);
        PexLogInfo(kWhere, u"_run", __LINE__,
                   u"Processing a request was failed (%ls). And going to the next request ...",
                   CTessaroPexUtility::utf8ToWide(e.what()));
        continue;
      } catch (...) {
        m_pairManager.failCurrent(request);
        PexLogInfo(kWhere, u"_run", __LINE__,
                   u"Processing a request was failed because of unexpected exception. Going to "
                   u"stop ...");
        throw;
      }
      if (response != nullptr) {
        m_pairManager.completeCurrent(request, response);
      } else {
        m_pairManager.failCurrent(request);
      }
    } while (m_pairManager.isRunning());
    PexLogDebug(kWhere, u"_run", __LINE__,
                u"Parameter exchanger's request/response loop finishing normally ...");
  } catch (const std::exception& e) {
    PexLogInfo(kWhere, u"_run", __LINE__,
               u"Parameter exchanger's request/response loop was stopped unexpectedly (%ls).",
               CTessaroPexUtility::utf8ToWide(e.what()));
    // After an unexpected end the pair manager is stopped, so the loop does not simply vanish
    // while the manager still looks running.
    m_pairManager.stop();
  } catch (...) {
    PexLogInfo(kWhere, u"_run", __LINE__,
               u"Parameter exchanger's request/response loop was stopped unexpectedly because of "
               u"unknown exception.");
    m_pairManager.stop();
  }
}

void CTessaroParameterExchanger::_teardown() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_joined || m_tornDown) {
    PexLogDebug(kWhere, u"_teardown", __LINE__,
                u"This parameter exchanger already has been joined or teardown.");
    return;
  }
  // m_lock stays held through the cancel and the join below. This works because the worker's loop
  // never takes m_lock; only the program's calls do.
  m_pairManager.teardown();
  // An exchange in progress ends within about a second instead of waiting
  // out its time-outs.
  if (m_worker.joinable()) m_handler.cancel();
  _join();
  m_tornDown = true;
}

void CTessaroParameterExchanger::_join() {
  // Guards against joining a thread that never started or was already joined.
  if (!m_worker.joinable() || m_joined) return;
  try {
    m_worker.join();
  } catch (const std::exception& e) {
    PexLogInfo(kWhere, u"_join", __LINE__,
               u"Joining a thread of parameter exchanger was failed (%ls).",
               CTessaroPexUtility::utf8ToWide(e.what()));
  } catch (...) {
    PexLogInfo(kWhere, u"_join", __LINE__,
               u"Joining a thread of parameter exchanger was failed because of unknown "
               u"exception).");
  }
  // Set even when join threw, so neither the destructor nor a later teardown tries again.
  m_joined = true;
}

void CTessaroParameterExchanger::checkRunning() const {
  // Requests are accepted only after a successful start and before any teardown or join.
  if (!m_started || m_joined || m_tornDown) {
    throw CTessaroPexIllegalStateException(kWhere, __LINE__);
  }
}

void CTessaroParameterExchanger::pushRequest(CTessaroPexRequestCommand* request) {
  // The null check comes before the lock and the running check, so a null request always throws
  // NullPointer, even on a stopped exchanger.
  if (request == nullptr) throw CTessaroPexNullPointerException(kWhere, __LINE__);
  std::lock_guard<std::mutex> guard(m_lock);
  checkRunning();
  m_pairManager.pushRequest(request);
}

CTessaroPexResponseCommand* CTessaroParameterExchanger::getResponse(
    CTessaroPexRequestCommand* request) {
  std::lock_guard<std::mutex> guard(m_lock);
  checkRunning();
  return m_pairManager.getResponse(request);
}

void CTessaroParameterExchanger::releasePair(CTessaroPexRequestCommand* request,
                                             CTessaroPexResponseCommand* response) {
  // No running check here, so pairs can still be given back after teardown.
  std::lock_guard<std::mutex> guard(m_lock);
  m_pairManager.releasePair(request, response);
}

// --- subclasses -------------------------------------------------------------

CTessaroUploadParameterExchanger::CTessaroUploadParameterExchanger(const PexServerSettings& server,
                                                                   const std::u16string& deliveryId)
    : CTessaroParameterExchanger(server), m_deliveryId(deliveryId) {}

CTessaroUploadParameterExchanger::~CTessaroUploadParameterExchanger() = default;

CTessaroUploadParameterExchanger* CTessaroUploadParameterExchanger::create(
    const PexServerSettings& server, const std::u16string& deliveryId) {
  try {
    return new CTessaroUploadParameterExchanger(server, deliveryId);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::u16string CTessaroUploadParameterExchanger::getApplicationSignature() {
  // The signature source is the cookie value followed directly by the delivery id, with no
  // separator between them.
  return CTessaroPexUtility::generateApplicationSignature(cookieValue() + m_deliveryId);
}

CTessaroDownloadParameterExchanger::CTessaroDownloadParameterExchanger(
    const PexServerSettings& server, const std::u16string& receiveId)
    : CTessaroParameterExchanger(server), m_receiveId(receiveId) {}

CTessaroDownloadParameterExchanger::~CTessaroDownloadParameterExchanger() = default;

CTessaroDownloadParameterExchanger* CTessaroDownloadParameterExchanger::create(
    const PexServerSettings& server, const std::u16string& receiveId) {
  try {
    return new CTessaroDownloadParameterExchanger(server, receiveId);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::u16string CTessaroDownloadParameterExchanger::getApplicationSignature() {
  // As for upload: the cookie value followed directly by the receive id.
  return CTessaroPexUtility::generateApplicationSignature(cookieValue() + m_receiveId);
}
