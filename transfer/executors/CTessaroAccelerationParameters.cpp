/*
 * Builds the acceleration parameters from the settings' 32-bit values. Scale widens the two QoS
 * values and the gather/scatter threshold into 64 bits, and the constructor then logs what was
 * stored.
 */
#include "transfer/executors/CTessaroAccelerationParameters.h"

#include "common/kvLog.h"

namespace {

// value x factor in 64 bits; a value of -1 stays "not set".
uint64_t Scale(uint32_t value, uint32_t factor) {
  // The all-bits value is kept as the 64-bit "not set" marker instead of being scaled. Example:
  // Scale(5, 1000) is 5000, and the 64-bit product of 4294967294 and 1024 fits without overflow.
  if (value == UINT32_MAX) return CTessaroAccelerationParameters::kNotSet64;
  return uint64_t{value} * factor;
}

}  // namespace

CTessaroAccelerationParameters::CTessaroAccelerationParameters(
    uint32_t divSize, uint32_t conTimeoutSec, uint32_t hdlTimeoutSec, uint32_t maxBufCapacity,
    uint32_t flowCtrl, uint32_t qosLimitReq, uint32_t qosGuaranteeReq, uint32_t gsThreshold,
    uint32_t logLevel)
    : DivSize(divSize),
      ConTimeoutSec(conTimeoutSec),
      HdlTimeoutSec(hdlTimeoutSec),
      MaxBufCapacity(maxBufCapacity),
      FlowCtrl(flowCtrl),
      QoSLimitReq(Scale(qosLimitReq, 1000)),
      QosGuaranteeReq(Scale(qosGuaranteeReq, 1000)),
      GSThreshold(Scale(gsThreshold, 1024)),
      LogLevel(logLevel) {
  // The three widened fields are logged with %llu and the rest with %u, matching their stored
  // widths.
  WriteTrace(4, u"CTessaroAccelerationParameters", u"CTessaroAccelerationParameters", __LINE__,
             u"Acceleration parameters are loaded (DivSize=%u, ConTimeoutSec=%u, HdlTimeoutSec=%u, "
             u"MaxBufCapacity=%u, FlowCtrl=%u, QoSLimitReq=%llu, QosGuaranteeReq=%llu, "
             u"GSThreshold=%llu, LogLevel=%u).",
             DivSize, ConTimeoutSec, HdlTimeoutSec, MaxBufCapacity, FlowCtrl, QoSLimitReq,
             QosGuaranteeReq, GSThreshold, LogLevel);
}
