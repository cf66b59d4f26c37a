#pragma once
// The acceleration settings of one transfer on their way to the transfer
// server (the request executors' "Acc..." lines) and into the acceleration
// library's options. The transfer engine owns the object and keeps it alive
// for every step that reads it; the executors only read these fields.
//
// A value of -1 (all bits) means "not set" and stays all bits when widened.

#include <cstdint>

class CTessaroAccelerationParameters {
 public:
  static constexpr uint64_t kNotSet64 = UINT64_MAX;

  CTessaroAccelerationParameters() = default;
  // The settings' values in this order; the QoS values are scaled by 1000
  // and the threshold by 1024 into 64 bits, a given -1 becomes all bits. Logs
  // the stored values at INFO.
  CTessaroAccelerationParameters(uint32_t divSize, uint32_t conTimeoutSec, uint32_t hdlTimeoutSec,
                                 uint32_t maxBufCapacity, uint32_t flowCtrl, uint32_t qosLimitReq,
                                 uint32_t qosGuaranteeReq, uint32_t gsThreshold, uint32_t logLevel);
  virtual ~CTessaroAccelerationParameters() = default;

  uint32_t DivSize = 0;                  // block size (read for downloads, write for uploads)
  uint32_t ConTimeoutSec = 0;            // "AccConnectTimeOutSec"
  uint32_t HdlTimeoutSec = 0;            // "AccSessionTimeOutSec"
  uint32_t MaxBufCapacity = 0;           // bytes
  uint32_t FlowCtrl = 0;                 // "AccFlowControl"
  uint64_t QoSLimitReq = kNotSet64;      // "AccQoSLimit": configured value x 1000
  uint64_t QosGuaranteeReq = kNotSet64;  // "AccQoSGuarantee": configured value x 1000
  uint64_t GSThreshold = kNotSet64;      // gather or scatter threshold x 1024
  uint32_t LogLevel = 0;                 // 1 to 4 as the program's log levels
};
