/*
 * Tracks each queued request through four places: the pending queue, the single current slot the
 * worker is exchanging, the finished map keyed by request, and the failed list. The program
 * pushes, polls getResponse and finally calls releasePair. The worker calls popRequest, then
 * exactly one of completeCurrent or failCurrent before popping again. Both threads call in, so
 * every container and flag is guarded by m_lock. Ownership follows use counts: a pair holds one
 * reference on each command and the program holds its own, so a request whose count is 1 when its
 * exchange ends has nobody waiting and is freed at once.
 */
#include "pex/TessaroPexCommandPair.h"

#include <algorithm>
#include <new>

#include "pex/PexLog.h"

namespace {
const char16_t kWhere[] = u"CTessaroPexCommandPairManager";
}

// Returns null instead of throwing when memory runs out; pushRequest turns that null into
// bad_alloc.
CTessaroPexCommandPair* CTessaroPexCommandPair::create() {
  return new (std::nothrow) CTessaroPexCommandPair();
}

// Either pointer may still be null, which releaseAndDelete ignores.
CTessaroPexCommandPair::~CTessaroPexCommandPair() {
  CTessaroPexCommand::releaseAndDelete(response);
  CTessaroPexCommand::releaseAndDelete(request);
}

// Deleting each pair drops the references that pair holds. Requests in m_failed have no pair and
// are not touched here.
CTessaroPexCommandPairManager::~CTessaroPexCommandPairManager() {
  delete m_current;
  for (CTessaroPexCommandPair* pair : m_pending) delete pair;
  for (auto& entry : m_finished) delete entry.second;
}

// Only the first call succeeds. Nothing in this file clears m_running, m_stopped or m_tornDown, so
// a stopped or torn-down manager stays out of service.
void CTessaroPexCommandPairManager::start() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_running) throw CTessaroPexIllegalStateException(kWhere, __LINE__);
  m_running = true;
}

// A second teardown is only logged.
void CTessaroPexCommandPairManager::teardown() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_tornDown) {
    PexLogDebug(kWhere, u"teardown", __LINE__,
                u"This command pair manager already has been teardown.");
    return;
  }
  m_tornDown = true;
}

void CTessaroPexCommandPairManager::stop() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_stopped = true;
}

bool CTessaroPexCommandPairManager::isRunning() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_running && !m_stopped && !m_tornDown;
}

void CTessaroPexCommandPairManager::checkRunning() const {
  if (!m_running || m_stopped || m_tornDown)
    throw CTessaroPexIllegalStateException(kWhere, __LINE__);
}

// The pair is queued before acquire, so a throwing push_back leaves the request's count unchanged.
// The reference that acquire adds belongs to the pair, not to the caller.
void CTessaroPexCommandPairManager::pushRequest(CTessaroPexRequestCommand* request) {
  PexLogDebug(kWhere, u"pushRequest", __LINE__, u"pushing a request ... (%p)", request);
  std::lock_guard<std::mutex> guard(m_lock);
  checkRunning();
  CTessaroPexCommandPair* pair = CTessaroPexCommandPair::create();
  if (pair == nullptr) throw std::bad_alloc();
  try {
    m_pending.push_back(pair);
  } catch (...) {
    delete pair;
    throw;
  }
  request->acquire();
  pair->request = request;
}

// Only one exchange may be in flight, so popping again before completeCurrent or failCurrent is a
// state error. Returns null when nothing is queued.
CTessaroPexRequestCommand* CTessaroPexCommandPairManager::popRequest() {
  std::lock_guard<std::mutex> guard(m_lock);
  checkRunning();
  if (m_current != nullptr) throw CTessaroPexIllegalStateException(kWhere, __LINE__);
  if (m_pending.empty()) return nullptr;
  CTessaroPexCommandPair* pair = m_pending.front();
  m_pending.pop_front();
  if (pair == nullptr) throw CTessaroPexIllegalStateException(kWhere, __LINE__);
  m_current = pair;
  m_currentReleased = false;
  return pair->request;
}

// Deleting the pair drops its references. When the program's reference is already gone, this frees
// the request and any response.
void CTessaroPexCommandPairManager::dropCurrent() {
  delete m_current;
  m_current = nullptr;
  m_currentReleased = false;
}

void CTessaroPexCommandPairManager::completeCurrent(CTessaroPexRequestCommand* request,
                                                    CTessaroPexResponseCommand* response) {
  std::lock_guard<std::mutex> guard(m_lock);
  // The running check is written out instead of calling checkRunning, so that the response can be
  // freed before the throw.
  if (!m_running || m_stopped || m_tornDown || m_current == nullptr ||
      m_current->request != request) {
    CTessaroPexCommand::releaseAndDelete(response);
    throw CTessaroPexIllegalStateException(kWhere, __LINE__);
  }
  // The pair holds one reference, so a count above 1 means the program still holds its own.
  // Example: a request is created with 1, pushed to 2 and completed at 2, so the pair moves to
  // m_finished. If the program released it during the exchange, the count is 1 and both commands
  // are freed here.
  if (request->useCount() > 1) {
    m_finished.emplace(request, m_current);
    m_current->response = response;
    m_current = nullptr;
    m_currentReleased = false;
  } else {
    // Nobody waits for it any more.
    CTessaroPexCommand::releaseAndDelete(response);
    dropCurrent();
  }
}

void CTessaroPexCommandPairManager::failCurrent(CTessaroPexRequestCommand* request) {
  std::lock_guard<std::mutex> guard(m_lock);
  checkRunning();
  if (m_current == nullptr || m_current->request != request) {
    throw CTessaroPexIllegalStateException(kWhere, __LINE__);
  }
  // The pair is deleted in either case. A waited-for request stays listed with only the program's
  // reference, so that getResponse can raise its stored failure later.
  if (request->useCount() > 1) m_failed.push_back(request);
  dropCurrent();
}

// Requests that are still pending or current are in neither container, so a null result means not
// finished yet.
CTessaroPexResponseCommand* CTessaroPexCommandPairManager::getResponse(
    CTessaroPexRequestCommand* request) {
  std::lock_guard<std::mutex> guard(m_lock);
  checkRunning();
  auto found = m_finished.find(request);
  if (found != m_finished.end()) {
    CTessaroPexResponseCommand* response = found->second->response;
    if (response == nullptr) throw CTessaroPexResponseNotFoundException(kWhere, __LINE__);
    // The caller gets its own reference and the pair keeps its own, so releasePair later drops
    // both.
    response->acquire();
    return response;
  }
  if (std::find(m_failed.begin(), m_failed.end(), request) != m_failed.end()) {
    const CTessaroPexException* failure = request->storedFailure();
    // Rethrows a copy of the stored failure's concrete type, testing IO, QR failed response and
    // JSON in that order. Any other type, or no stored failure at all, becomes a plain IO
    // exception.
    if (auto* io = dynamic_cast<const CTessaroPexIOException*>(failure)) {
      throw CTessaroPexIOException(*io);
    }
    if (auto* qr = dynamic_cast<const CTessaroPexQRFailedResponseException*>(failure)) {
      throw CTessaroPexQRFailedResponseException(*qr);
    }
    if (auto* js = dynamic_cast<const CTessaroPexJsonException*>(failure)) {
      throw CTessaroPexJsonException(*js);
    }
    throw CTessaroPexIOException(kWhere, __LINE__);
  }
  return nullptr;
}

// The running state is not checked, so a program can still release after stop or teardown.
void CTessaroPexCommandPairManager::releasePair(CTessaroPexRequestCommand* request,
                                                CTessaroPexResponseCommand* response) {
  // With no request, only the caller's response reference is dropped.
  if (request == nullptr) {
    CTessaroPexCommand::releaseAndDelete(response);
    return;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  auto found = m_finished.find(request);
  // A release without a response (the program gave up before it collected
  // one) also frees a pair whose reply has just arrived; otherwise the
  // request and the response would stay in the finished map for good.
  if (found != m_finished.end() && found->second->request == request &&
      (found->second->response == response || response == nullptr)) {
    CTessaroPexCommandPair* pair = found->second;
    m_finished.erase(found);
    // Counts traced: the request goes from 2 to 1 here and to 0 when the pair is deleted. A
    // collected response goes from 2 to 1 to 0 the same way. A null response leaves only the
    // pair's reference, which is freed along with the pair.
    CTessaroPexCommand::releaseAndDelete(request);
    CTessaroPexCommand::releaseAndDelete(response);
    delete pair;
    return;
  }
  auto pending = std::find_if(m_pending.begin(), m_pending.end(), [&](CTessaroPexCommandPair* p) {
    return p && p->request == request;
  });
  if (pending != m_pending.end()) {
    if (response != nullptr) {
      PexLogInfo(kWhere, u"releasePair", __LINE__,
                 u"The given response is unexpected because its request is in idling to wait for "
                 u"processing. It makes a bit of leak of memory.");
    }
    // The program's reference is dropped here and the pair's reference goes with the pair, so a
    // request that was never exchanged is freed.
    CTessaroPexCommandPair* pair = *pending;
    m_pending.erase(pending);
    CTessaroPexCommand::releaseAndDelete(request);
    delete pair;
    return;
  }
  auto failed = std::find(m_failed.begin(), m_failed.end(), request);
  if (failed != m_failed.end()) {
    // Failed requests carry only the program's reference, so one release frees them.
    m_failed.erase(failed);
    CTessaroPexCommand::releaseAndDelete(request);
    return;
  }
  // m_currentReleased keeps a second releasePair from dropping the same reference twice. A request
  // found in none of these places is left as it is.
  if (m_current != nullptr && m_current->request == request && !m_currentReleased) {
    // The request is being exchanged: drop the program's reference now, so
    // that the worker's complete or fail finds nobody waiting and frees the
    // request and its response.
    m_currentReleased = true;
    CTessaroPexCommand::releaseAndDelete(request);
  }
}
