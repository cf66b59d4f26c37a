#pragma once
// The options record (ids 1 to 38): process defaults, options objects and
// each handle's own copy. Texts are owned, zero-terminated copies.

#include <cstdint>

#include "plov/plov_api.h"

struct PLOVOptions {
  uint32_t connectTimeout;         // 1
  uint32_t sendTimeout;            // 2
  uint32_t receiveTimeout;         // 3
  uint32_t securityFlags;          // 4
  uint32_t securityFlagsMode;      // 5
  char16_t* agent;                 // 6
  uint32_t maxConnections;         // 7
  uint32_t maxThreads;             // 8
  uint32_t maxRingBufferSize;      // 10
  uint32_t ringBufferSize;         // 11
  uint32_t writeBlockSize;         // 12
  uint32_t readBlockSize;          // 13
  uint32_t handleTimeout;          // 15
  uint32_t setupTimeout;           // 14
  uint32_t flowControl;            // 16
  uint64_t qosLimit;               // 17
  uint64_t qosLimitPermitted;      // 19
  uint64_t qosGuarantee;           // 18
  uint64_t qosGuaranteePermitted;  // 20
  char16_t* proxyUserName;         // 21
  char16_t* proxyPassword;         // 22 (secret)
  char16_t* spareText23;           // 23
  char16_t* spareText24;           // 24
  char16_t* spareText25;           // 25
  char16_t* spareText26;           // 26
  int32_t userHeadersMaxLength;    // 27
  char16_t* userHeaders;           // 28
  char16_t* openUserHeaders;       // 29
  char16_t* closeUserHeaders;      // 30
  int32_t spareTextMaxLength;      // 31
  char16_t* spareText32;           // 32
  char16_t* openText;              // 33 (secret: carries the transfer session id)
  uint64_t openNumber;             // 34
  char16_t* openNumberText;        // 35
  char16_t* logFile;               // 36
};

inline constexpr uint32_t kPLOVNotSet = 0xFFFFFFFFu;
inline constexpr uint64_t kPLOVNotSet64 = ~0ull;
inline constexpr char16_t kPLOVDefaultAgent[] = u"File-Zelter";

PLOVOptions* PLOVOptionsNew();
// The defaults.
BOOL PLOVOptionsConstruct(PLOVOptions* options);
// A new record with the source's values and its own texts; option 7 keeps
// its default.
BOOL PLOVOptionsDuplicate(const PLOVOptions* source, PLOVOptions** outCopy);
// Frees the texts and the record.
void PLOVOptionsDispose(PLOVOptions* options);
// Copies every value and text into target (whose texts must be empty);
// all or nothing.
BOOL PLOVOptionsCopy(const PLOVOptions* source, PLOVOptions* target);
// Frees the texts of a record, leaving null texts.
void PLOVOptionsFreeTexts(PLOVOptions* options);
// The text field of an option id, or null when the id is no text option.
char16_t** PLOVOptionsText(PLOVOptions* options, uint32_t id);
