#pragma once
// The message record of the block protocol: type, length, flags and a
// fourth word, then length payload bytes (kept with a zero byte behind
// them). On the wire: the 16 header bytes big-endian and the payload,
// scrambled, in standard Base64 with pads, one message a line.

#include <cstdint>

#include "plov/plov_api.h"

struct PLOVMessage {
  uint32_t type;
  uint32_t length;
  uint32_t flags;
  uint32_t word;
  uint8_t* payload;  // owned; length bytes and a zero byte
};

PLOVMessage* PLOVMessageNew();
BOOL PLOVMessageConstruct(PLOVMessage* message);
void PLOVMessageDispose(PLOVMessage* message);
BOOL PLOVMessageDuplicate(PLOVMessage* message, PLOVMessage** outCopy);
// Base64 length (with pads) of a message with this payload length.
BOOL PLOVMessageGetEncodedLength(uint32_t payloadLength, uint32_t* outLength);
// A new zero-terminated text (PLOVFreeArray) and its length.
BOOL PLOVMessageEncode(PLOVMessage* message, uint8_t** outText, uint32_t* outLength);
// A new message from a line text; refuses texts that do not decode, fewer
// than 16 bytes and a length field beyond the bytes present.
BOOL PLOVMessageDecode(const char16_t* text, PLOVMessage** outMessage);
// Sets the payload to a copy of n bytes (a zero byte is kept behind them).
BOOL PLOVMessageSetPayload(PLOVMessage* message, const uint8_t* bytes, uint32_t n);
