#pragma once
// What the data executors need of a transfer's state modifier: every
// successful data write or read reports its byte count. The engine's state
// modifier implements it; the executors ignore the result.

#include <cstdint>

class CTessaroTransferProgress {
 public:
  virtual ~CTessaroTransferProgress() = default;
  virtual bool UpdateTransportTransfered(uint32_t bytes) = 0;
};
