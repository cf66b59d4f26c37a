#pragma once
// The one wait of a transfer: its retry pauses, the 500 ms polls of its state
// controller and its destructor all wait through it, and a status write on
// the row or the transfer's deletion cuts every wait short. Engine code never
// sleeps otherwise. Tests substitute a wait that records the durations.

#include <atomic>
#include <cstdint>

class CTransportFileEntry;

class CTessaroTransferWait {
 public:
  virtual ~CTessaroTransferWait() = default;

  // Waits up to ms milliseconds; returns early when the row's status is
  // written or the wait is cancelled (then at once).
  virtual void Wait(uint64_t ms) = 0;
  // Cuts the current wait short and makes every later one return at once.
  virtual void Cancel() = 0;
  virtual bool IsCancelled() const = 0;
  // The number of status writes on the row so far.
  virtual uint64_t StatusWrites() const = 0;
};

// The wait on a row's status writes.
class CTessaroRowStatusWait : public CTessaroTransferWait {
 public:
  explicit CTessaroRowStatusWait(CTransportFileEntry& row) : m_row(row) {}

  void Wait(uint64_t ms) override;
  void Cancel() override;
  bool IsCancelled() const override { return m_cancelled.load(); }
  uint64_t StatusWrites() const override;

 protected:
  CTransportFileEntry& m_row;

 private:
  std::atomic<bool> m_cancelled{false};
};
