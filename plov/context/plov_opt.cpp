#include "plov/context/plov_opt.h"

#include "platform/error.h"
#include "plov/base/plov_array.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_util.h"

PLOV_MODULE(u"plov_opt");

namespace {
constexpr uint32_t kTextIds[] = {6, 21, 22, 23, 24, 25, 26, 28, 29, 30, 32, 33, 35, 36};
}

char16_t** PLOVOptionsText(PLOVOptions* o, uint32_t id) {
  switch (id) {
    case 6:
      return &o->agent;
    case 21:
      return &o->proxyUserName;
    case 22:
      return &o->proxyPassword;
    case 23:
      return &o->spareText23;
    case 24:
      return &o->spareText24;
    case 25:
      return &o->spareText25;
    case 26:
      return &o->spareText26;
    case 28:
      return &o->userHeaders;
    case 29:
      return &o->openUserHeaders;
    case 30:
      return &o->closeUserHeaders;
    case 32:
      return &o->spareText32;
    case 33:
      return &o->openText;
    case 35:
      return &o->openNumberText;
    case 36:
      return &o->logFile;
    default:
      return nullptr;
  }
}

PLOVOptions* PLOVOptionsNew() {
  PLOV_ENTER0();
  PLOVOptions* o = plov::sys::NewRecord<PLOVOptions>();
  if (!o) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(o);
}

BOOL PLOVOptionsConstruct(PLOVOptions* o) {
  PLOV_ENTER(u"0x%p", o);
  if (!o) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  char16_t* agent = nullptr;
  if (!PLOVMakeString(kPLOVDefaultAgent, PLOVStringLength(kPLOVDefaultAgent), &agent))
    PLOV_FAIL_KEEP();
  PLOVOptionsFreeTexts(o);
  *o = PLOVOptions{};
  o->connectTimeout = o->sendTimeout = o->receiveTimeout = kPLOVNotSet;
  o->securityFlags = o->securityFlagsMode = kPLOVNotSet;
  o->agent = agent;
  o->maxConnections = 0;
  o->maxThreads = 32;
  o->maxRingBufferSize = 8u * 1024 * 1024;
  o->ringBufferSize = o->writeBlockSize = o->readBlockSize = kPLOVNotSet;
  o->handleTimeout = 180000;
  o->setupTimeout = 30000;
  o->flowControl = 1;
  o->qosLimit = o->qosGuarantee = o->qosLimitPermitted = o->qosGuaranteePermitted = kPLOVNotSet64;
  o->userHeadersMaxLength = 8192;
  o->spareTextMaxLength = 8192;
  o->openNumber = 0;
  PLOV_RETURN(TRUE);
}

void PLOVOptionsFreeTexts(PLOVOptions* o) {
  if (!o) return;
  for (uint32_t id : kTextIds) {
    char16_t** t = PLOVOptionsText(o, id);
    PLOVFreeArray(*t);
    *t = nullptr;
  }
}

BOOL PLOVOptionsCopy(const PLOVOptions* source, PLOVOptions* target) {
  PLOV_ENTER(u"0x%p, 0x%p", source, target);
  if (!source || !target) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVOptions copy = *source;
  for (uint32_t id : kTextIds) *PLOVOptionsText(&copy, id) = nullptr;
  for (uint32_t id : kTextIds) {
    const char16_t* from = *PLOVOptionsText(const_cast<PLOVOptions*>(source), id);
    if (from && !PLOVMakeString(from, PLOVStringLength(from), PLOVOptionsText(&copy, id))) {
      PLOVOptionsFreeTexts(&copy);
      PLOV_FAIL_KEEP();
    }
  }
  PLOVOptionsFreeTexts(target);
  *target = copy;
  PLOV_RETURN(TRUE);
}

BOOL PLOVOptionsDuplicate(const PLOVOptions* source, PLOVOptions** outCopy) {
  PLOV_ENTER(u"0x%p, 0x%p", source, outCopy);
  if (!source || !outCopy) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVOptions* c = PLOVOptionsNew();
  if (!c) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  if (!PLOVOptionsConstruct(c) || !PLOVOptionsCopy(source, c)) {
    uint32_t err = platform::GetLastError();
    PLOVOptionsDispose(c);
    PLOV_FAIL(err);
  }
  c->maxConnections = 0;
  *outCopy = c;
  PLOV_RETURN(TRUE);
}

void PLOVOptionsDispose(PLOVOptions* o) {
  PLOV_ENTER(u"0x%p", o);
  if (!o) PLOV_RETURN_VOID();
  PLOVOptionsFreeTexts(o);
  delete o;
  PLOV_RETURN_VOID();
}
