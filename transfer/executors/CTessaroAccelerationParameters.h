#pragma once
// The acceleration settings of one transfer as the request executors send
// them. The transfer engine owns the object and keeps it alive for every
// step that reads it; the executors only read these fields.

#include <cstdint>

class CTessaroAccelerationParameters {
 public:
  virtual ~CTessaroAccelerationParameters() = default;

  uint32_t ConTimeoutSec = 0;    // "AccConnectTimeOutSec"
  uint32_t HdlTimeoutSec = 0;    // "AccSessionTimeOutSec"
  int32_t FlowCtrl = 0;          // "AccFlowControl"
  int64_t QoSLimitReq = -1;      // configured value x 1000, or -1
  int64_t QosGuaranteeReq = -1;  // configured value x 1000, or -1
};
