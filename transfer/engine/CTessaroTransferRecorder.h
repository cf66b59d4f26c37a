#pragma once
// The throughput recorder of one transfer: the bytes moved per millisecond
// tick over the last second, and the start time from which the mean
// throughput is computed. The transfer, its state controller and its state
// modifier share it; the worker records while the user-interface thread reads,
// so the samples and the start time sit under the recorder's mutex.

#include <cstdint>
#include <map>
#include <memory>

#include "platform/clock.h"
#include "platform/sync.h"

class CTessaroTransferRecorder {
 public:
  CTessaroTransferRecorder();
  ~CTessaroTransferRecorder();
  CTessaroTransferRecorder(const CTessaroTransferRecorder&) = delete;
  CTessaroTransferRecorder& operator=(const CTessaroTransferRecorder&) = delete;

  // Records bytes moved now (at the current tick), dropping samples older
  // than 1000 ms.
  void Update(uint32_t bytes);
  // Bits per second over the samples at most 1000 ms old.
  uint64_t GetThroughput();

  // The time the row started running (UTC); all zero until it is set, which
  // no mean throughput accepts.
  void SetStartTime(const platform::SystemTime& start);
  platform::SystemTime GetStartTime();

 private:
  platform::SystemTime m_startTime;
  std::shared_ptr<platform::Mutex> m_hMutex;
  std::map<uint32_t, uint32_t> m_samples;  // tick -> bytes in that millisecond
};
