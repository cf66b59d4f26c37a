/*
 * Keeps a map from millisecond tick to the bytes moved in it. Update prunes the map to the last
 * second and adds to it; GetThroughput sums that second into bits per second. Every access to the
 * samples and the start time holds the mutex through Hold. If the mutex could not be made, Update
 * records nothing, GetThroughput gives 0 and the start time is read and set without a lock.
 */
#include "transfer/engine/CTessaroTransferRecorder.h"

#include "transfer/engine/EngineTrace.h"

namespace {

constexpr std::u16string_view kClass = u"CTessaroTransferRecorder";
constexpr uint32_t kWindowMs = 1000;

// Holds the recorder's mutex for one scope.
class Hold {
 public:
  explicit Hold(platform::Mutex& mutex) : mutex_(mutex) {
    // Waits with no timeout; the destructor releases the mutex, so every return path out of the
    // scope unlocks it.
    platform::WaitForSingleObject(&mutex_, platform::kInfinite);
  }
  ~Hold() { mutex_.Release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  platform::Mutex& mutex_;
};

// Age of a sample by unsigned 32-bit difference, so that a tick that wrapped
// past zero still gives the right age.
uint32_t Age(uint32_t now, uint32_t tick) { return now - tick; }

}  // namespace

CTessaroTransferRecorder::CTessaroTransferRecorder() : m_hMutex(platform::CreateMutex(u"")) {
  const engine_trace::Site site{kClass, u"CTessaroTransferRecorder"};
  engine_trace::Enter(site, __LINE__);
  engine_trace::Return(site, __LINE__);
}

CTessaroTransferRecorder::~CTessaroTransferRecorder() {
  const engine_trace::Site site{kClass, u"~CTessaroTransferRecorder"};
  engine_trace::Enter(site, __LINE__);
  m_samples.clear();
  m_hMutex.reset();
  engine_trace::Return(site, __LINE__);
}

void CTessaroTransferRecorder::Update(uint32_t bytes) {
  const engine_trace::Site site{kClass, u"Update"};
  engine_trace::Enter(site, __LINE__);
  if (m_hMutex) {
    Hold hold(*m_hMutex);
    const uint32_t now = platform::GetTickCount();
    for (auto it = m_samples.begin(); it != m_samples.end();) {
      // Prunes by age. With now=5000, a tick of 3999 (age 1001) is erased and one of 4000 (age
      // 1000) stays. Across a wrap, now=5 and tick=0xFFFFFFFB give an age of 10, so that sample
      // stays too.
      it = Age(now, it->first) > kWindowMs ? m_samples.erase(it) : std::next(it);
    }
    // Updates made in the same millisecond add up in one entry.
    m_samples[now] += bytes;
  }
  engine_trace::Return(site, __LINE__);
}

uint64_t CTessaroTransferRecorder::GetThroughput() {
  const engine_trace::Site site{kClass, u"GetThroughput"};
  engine_trace::Enter(site, __LINE__);
  if (!m_hMutex) return engine_trace::Return(site, __LINE__, uint64_t{0});
  uint64_t total = 0;
  {
    Hold hold(*m_hMutex);
    const uint32_t now = platform::GetTickCount();
    for (const auto& [tick, bytes] : m_samples) {
      // Filters again because time has passed since the last Update pruned the map. For example,
      // 1000 bytes inside the window give 8000 bits per second.
      if (Age(now, tick) <= kWindowMs) total += bytes;
    }
  }
  return engine_trace::Return(site, __LINE__, total * 8);
}

void CTessaroTransferRecorder::SetStartTime(const platform::SystemTime& start) {
  if (!m_hMutex) return;
  Hold hold(*m_hMutex);
  m_startTime = start;
}

platform::SystemTime CTessaroTransferRecorder::GetStartTime() {
  if (!m_hMutex) return m_startTime;
  Hold hold(*m_hMutex);
  return m_startTime;
}
