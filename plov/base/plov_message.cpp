/*
 * Manages the PLOVMessage record (allocation, reset, payload ownership and copying) and converts
 * it to and from its one-line wire text. Encoding packs the four header words and the payload into
 * one buffer, scrambles it with PLOVQueryEncode and wraps the result in Base64 mode 0 with
 * PLOVBase64Encode. Decoding goes the other way through plov::codec::DecodeMessage, then builds a
 * new record whose payload is set by PLOVMessageSetPayload. The record owns its payload pointer:
 * PLOVMessageSetPayload replaces it and PLOVMessageDispose frees it.
 */
#include "plov/base/plov_message.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"
#include "plov/base/plov_array.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_mb.h"
#include "plov/base/plov_sys.h"
#include "plov/wire/plov_codec.h"

PLOV_MODULE(u"plov_net");

PLOVMessage* PLOVMessageNew() {
  PLOV_ENTER0();
  PLOVMessage* m = plov::sys::NewRecord<PLOVMessage>();
  if (!m) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(m);
}

// Clears the fields without freeing any existing payload, so it belongs on a fresh record, not one
// that already holds a payload.
BOOL PLOVMessageConstruct(PLOVMessage* message) {
  PLOV_ENTER(u"0x%p", message);
  if (!message) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  message->type = message->length = message->flags = message->word = 0;
  message->payload = nullptr;
  PLOV_RETURN(TRUE);
}

void PLOVMessageDispose(PLOVMessage* message) {
  PLOV_ENTER(u"0x%p", message);
  if (!message) PLOV_RETURN_VOID();
  PLOVFreeArray(message->payload);
  delete message;
  PLOV_RETURN_VOID();
}

BOOL PLOVMessageSetPayload(PLOVMessage* message, const uint8_t* bytes, uint32_t n) {
  PLOV_ENTER(u"0x%p, 0x%p, %u", message, bytes, n);
  // n == 0xFFFFFFFF is refused because n + 1 would wrap to 0. A null bytes is allowed only with n
  // == 0, which still yields a one-element buffer.
  if (!message || (!bytes && n > 0) || n == 0xFFFFFFFFu) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  uint8_t* p = PLOVCharArrayNew(n + 1);
  if (!p) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  if (n) memcpy(p, bytes, n);
  // The old payload is freed only after the new one is allocated and filled, so a failure leaves
  // the message as it was.
  PLOVFreeArray(message->payload);
  message->payload = p;
  message->length = n;
  PLOV_RETURN(TRUE);
}

BOOL PLOVMessageDuplicate(PLOVMessage* message, PLOVMessage** outCopy) {
  PLOV_ENTER(u"0x%p, 0x%p", message, outCopy);
  if (!message || !outCopy) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVMessage* c = PLOVMessageNew();
  if (!c) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  c->type = message->type;
  c->flags = message->flags;
  c->word = message->word;
  // A record with a null payload is copied as an empty one, whatever its length field holds.
  if (!PLOVMessageSetPayload(c, message->payload, message->payload ? message->length : 0)) {
    // The half-built copy is freed, so a failure hands nothing to the caller.
    PLOVMessageDispose(c);
    PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  }
  *outCopy = c;
  PLOV_RETURN(TRUE);
}

BOOL PLOVMessageGetEncodedLength(uint32_t payloadLength, uint32_t* outLength) {
  PLOV_ENTER(u"%u, 0x%p", payloadLength, outLength);
  if (!outLength) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[004C]:Getting an encoded length of a message (%u).", payloadLength);
  *outLength = static_cast<uint32_t>(plov::codec::EncodedMessageLength(payloadLength));
  PLOV_DEBUG(u"PLOV[004D]:Getting an encoded length of a message is done (%u).", *outLength);
  PLOV_RETURN(TRUE);
}

BOOL PLOVMessageEncode(PLOVMessage* message, uint8_t** outText, uint32_t* outLength) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p", message, outText, outLength);
  if (!message || !outText || !outLength || (message->length && !message->payload))
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[004E]:Encoding a message (0x%p, %u, %u, %u, %u).", message, message->type,
             message->length, message->flags, message->word);
  // Room for the 16 header bytes at offsets 0, 4, 8 and 12, the payload, and one spare element.
  uint8_t* raw = PLOVCharArrayNew(message->length + 17);
  if (!raw) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  plov::codec::PutU32(raw, message->type);
  plov::codec::PutU32(raw + 4, message->length);
  plov::codec::PutU32(raw + 8, message->flags);
  plov::codec::PutU32(raw + 12, message->word);
  if (message->length) memcpy(raw + 16, message->payload, message->length);
  int32_t scrambledLength = 0;
  uint8_t* scrambled = nullptr;
  // The scrambled form is 4 bytes longer. Example: a 5-byte payload gives 21 raw bytes, 25
  // scrambled bytes and, in padded Base64, 36 characters.
  BOOL ok = PLOVQueryEncode(raw, static_cast<int32_t>(message->length + 16), &scrambledLength,
                            &scrambled);
  // Each intermediate buffer is freed right after the next stage, on success and failure alike, so
  // only the final text reaches the caller.
  PLOVFreeArray(raw);
  if (!ok) PLOV_FAIL_KEEP();
  int32_t textLength = 0;
  uint8_t* text = nullptr;
  ok = PLOVBase64Encode(scrambled, scrambledLength, &textLength, &text, 0);
  PLOVFreeArray(scrambled);
  if (!ok) PLOV_FAIL_KEEP();
  *outText = text;
  *outLength = static_cast<uint32_t>(textLength);
  PLOV_DEBUG(u"PLOV[004F]:Encoding a message is done (%u).", *outLength);
  PLOV_RETURN(TRUE);
}

BOOL PLOVMessageDecode(const char16_t* text, PLOVMessage** outMessage) {
  PLOV_ENTER(u"0x%p, 0x%p", text, outMessage);
  if (!text || !outMessage) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[0050]:Decoding a message (0x%p).", text);
  // The text is read up to its zero terminator.
  std::string utf8 = platform::Utf16ToUtf8(text);
  plov::codec::Message parsed;
  if (!plov::codec::DecodeMessage(utf8, parsed)) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVMessage* m = PLOVMessageNew();
  if (!m) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  m->type = parsed.type;
  m->flags = parsed.flags;
  m->word = parsed.word;
  // Only the parsed payload bytes are carried over; length is set by PLOVMessageSetPayload from
  // their count, and a failure frees the new record.
  if (!PLOVMessageSetPayload(m, reinterpret_cast<const uint8_t*>(parsed.payload.data()),
                             static_cast<uint32_t>(parsed.payload.size()))) {
    PLOVMessageDispose(m);
    PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  }
  *outMessage = m;
  PLOV_DEBUG(u"PLOV[0051]:Decoding a message is done (0x%p, %u, %u).", m, m->type, m->length);
  PLOV_RETURN(TRUE);
}
