#pragma once
// Children of gather and scatter handles, the 20-byte block header that
// prefixes each piece of a child's data in a multi-file stream, and the
// incremental parser of such headers (with the optional file-describing
// extension of a find stream).

#include <atomic>
#include <cstdint>

#include "plov/base/plov_array.h"
#include "plov/plov_api.h"

inline constexpr uint32_t kPLOVBlockHeaderSize = 20;
inline constexpr uint32_t kPLOVExtensionFixedSize = 44;
// Largest extension accepted from a stream: the fixed fields and a UTF-8
// name of at most 4096 bytes (names are cut to 259 units when used).
inline constexpr uint32_t kPLOVExtensionMaxSize = kPLOVExtensionFixedSize + 4096;
inline constexpr int32_t kPLOVChildStateEnding = 128;
inline constexpr int32_t kPLOVChildStateCompleted = 256;
inline constexpr uint32_t kPLOVLengthFlag = 0x80000000u;

struct PLOVSubContext {
  int32_t id;
  char16_t* name;  // owned copy
  // Written by the application and by the workers that see the server's
  // acknowledgements; read by the status functions.
  std::atomic<int32_t> state;
  uint32_t spare;
  uint64_t nextSequence;
  uint64_t size;
  uint64_t spare64;
  PLOVArrayList* messages;
};

struct PLOVSubBufferHeader {
  uint32_t headerLength;
  uint32_t childId;
  uint64_t offset;
  uint32_t lengthWord;
  uint32_t attributes;
  uint32_t creationLow, creationHigh;
  uint32_t accessLow, accessHigh;
  uint32_t writeLow, writeHigh;
  uint64_t fileSize;
  uint64_t reserved;
  char16_t* name;       // owned
  uint32_t nameLength;  // units of name, a NUL inside counted
  uint8_t headerParsed;
  uint32_t headerReceived;
  uint8_t raw[kPLOVBlockHeaderSize];
  uint8_t extensionParsed;
  uint32_t extensionReceived;
  uint8_t* extension;  // owned
  uint8_t dataComplete;
  uint32_t dataConsumed;
};

PLOVSubContext* PLOVSubContextNew();
// The child keeps its own copy of the name.
BOOL PLOVSubContextConstruct(const char16_t* name, int32_t id, PLOVSubContext* child);
// Frees the child, its name, its message list and the messages left in it.
void PLOVSubContextDispose(PLOVSubContext* child);
BOOL PLOVSubContextIsRequiredToEnd(PLOVSubContext* child, uint8_t* out);
BOOL PLOVSubContextIsOnTransfer(PLOVSubContext* child, uint8_t* out);
BOOL PLOVSubContextNextSequence(PLOVSubContext* child, uint32_t length);
// Data header: bit 31 of the length word is the last flag. With length 0
// it is the end header of the child, and bit 31 then marks it abandoned.
BOOL PLOVSubContextMakeBlockHeader(uint8_t* out, uint32_t length, PLOVSubContext* child,
                                   uint8_t last);
BOOL PLOVSubContextUpdateSequenceReadScatter(PLOVSubContext* child, uint64_t position);
struct PLOVMessaging;
BOOL PLOVSubContextAddMessaging(PLOVMessaging* message, PLOVSubContext* child);
BOOL PLOVSubContextTakeMessaging(PLOVSubContext* child, PLOVMessaging** out);

PLOVSubBufferHeader* PLOVSubBufferHeaderNew();
BOOL PLOVSubBufferHeaderConstruct(PLOVSubBufferHeader* parser);
BOOL PLOVSubBufferHeaderInitToParse(PLOVSubBufferHeader* parser);
void PLOVSubBufferHeaderDispose(PLOVSubBufferHeader* parser);
// Reports count more raw header bytes; refuses a header length below 16 or
// an extension above the accepted size or shorter than its fixed fields.
BOOL PLOVSubBufferHeaderUpdateParsed(uint32_t count, PLOVSubBufferHeader* parser);
// Makes the extension buffer for a parsed header that announces one.
BOOL PLOVSubBufferHeaderPrepareExtension(PLOVSubBufferHeader* parser);
BOOL PLOVSubBufferHeaderUpdateExtParsed(uint32_t count, PLOVSubBufferHeader* parser);
BOOL PLOVSubBufferHeaderUpdateDataRead(PLOVSubBufferHeader* parser, uint32_t count);
BOOL PLOVSubBufferHeaderIsParsed(PLOVSubBufferHeader* parser, uint8_t* out);
// Data bytes the parsed header announces (bit 31 removed).
uint32_t PLOVSubBufferHeaderDataLength(const PLOVSubBufferHeader* parser);
// An end header (no data) ends a child; bit 31 on it marks it abandoned.
bool PLOVSubBufferHeaderIsEnd(const PLOVSubBufferHeader* parser);
bool PLOVSubBufferHeaderIsAbandoned(const PLOVSubBufferHeader* parser);
