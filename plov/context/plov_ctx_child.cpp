/*
 * Keeps the per-child state of gather and scatter handles and parses the 20-byte block headers
 * that come before each piece of child data. A PLOVSubContext is made by New and then Construct.
 * It holds a running sequence that MakeBlockHeader stamps into outgoing headers, a state that the
 * status functions read, and a first-in first-out queue of messages that it owns until they are
 * taken or disposed. A PLOVSubBufferHeader is fed in steps: raw header bytes through UpdateParsed,
 * then an extension buffer from PrepareExtension filled through UpdateExtParsed, then data counts
 * through UpdateDataRead. InitToParse clears it between headers.
 */
#include "plov/context/plov_ctx_child.h"

#include <cstring>

#include "platform/error.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_mb.h"
#include "plov/base/plov_msg.h"
#include "plov/base/plov_util.h"
#include "plov/wire/plov_codec.h"

PLOV_MODULE(u"plov_ctx_child");

namespace {
constexpr int32_t kMessageListStep = 20;
}

PLOVSubContext* PLOVSubContextNew() {
  PLOV_ENTER0();
  PLOVSubContext* c = plov::sys::NewRecord<PLOVSubContext>();
  if (!c) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(c);
}

BOOL PLOVSubContextConstruct(const char16_t* name, int32_t id, PLOVSubContext* child) {
  PLOV_ENTER(u"%s, %d, 0x%p", name, id, child);
  if (!child || id < 0) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3410]:Initializing a child handle (0x%p, %d).", child, id);
  // State starts at -1, which matches neither 0 nor kPLOVChildStateEnding, so a new child reports
  // neither needing to end nor transferring until its state is set elsewhere.
  child->id = id;
  child->state = -1;
  child->spare = 0;
  child->nextSequence = child->size = child->spare64 = 0;
  child->name = nullptr;
  // A null name leaves child->name null. If the copy fails, the call fails before the message list
  // exists, so nothing else has to be freed.
  if (name && !PLOVMakeString(name, PLOVStringLength(name), &child->name)) PLOV_FAIL_KEEP();
  PLOVArrayList* list = PLOVArrayListNew();
  // If the list cannot be made, the name copied above is freed and cleared, so a failed Construct
  // leaves no owned memory behind.
  if (!list || !PLOVArrayListConstruct(list, kMessageListStep)) {
    PLOVArrayListDispose(list);
    PLOVFreeArray(child->name);
    child->name = nullptr;
    PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  }
  child->messages = list;
  PLOV_DEBUG(u"PLOV[3411]:Initializing a child handle is done (0x%p).", child);
  PLOV_RETURN(TRUE);
}

void PLOVSubContextDispose(PLOVSubContext* child) {
  PLOV_ENTER(u"0x%p", child);
  if (!child) PLOV_RETURN_VOID();
  if (child->messages) {
    void* m = nullptr;
    int32_t n = 0;
    // Drains the queue from the front and disposes each message the child still owns. The loop
    // also stops if the size query or a removal fails, and the list is then disposed with whatever
    // is left in it.
    while (PLOVArrayListSize(child->messages, &n) && n > 0 &&
           PLOVArrayListRemoveByIndex(child->messages, 0, &m))
      PLOVMessagingDispose(static_cast<PLOVMessaging*>(m));
    PLOVArrayListDispose(child->messages);
  }
  PLOVFreeArray(child->name);
  delete child;
  PLOV_RETURN_VOID();
}

BOOL PLOVSubContextIsRequiredToEnd(PLOVSubContext* child, uint8_t* out) {
  PLOV_ENTER(u"0x%p, 0x%p", child, out);
  if (!child || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3400]:Checking if a child handle needs to end (0x%p, %d).", child,
             child->state.load());
  *out = child->state == 0 ? 1 : 0;
  PLOV_DEBUG(u"PLOV[3401]:Checking if a child handle needs to end is done (%u).", unsigned(*out));
  PLOV_RETURN(TRUE);
}

BOOL PLOVSubContextIsOnTransfer(PLOVSubContext* child, uint8_t* out) {
  PLOV_ENTER(u"0x%p, 0x%p", child, out);
  if (!child || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3402]:Checking if a child handle is on transfering data (0x%p, %d).", child,
             child->state.load());
  *out = (child->state == 0 || child->state == kPLOVChildStateEnding) ? 1 : 0;
  PLOV_DEBUG(u"PLOV[3403]:Checking if a child handle is on transfering data is done (%u).",
             unsigned(*out));
  PLOV_RETURN(TRUE);
}

BOOL PLOVSubContextNextSequence(PLOVSubContext* child, uint32_t length) {
  PLOV_ENTER(u"0x%p, %u", child, length);
  if (!child) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3404]:Taking the next sequence of a child handle (0x%p, %u, %llu).", child,
             length, static_cast<unsigned long long>(child->nextSequence));
  // MakeBlockHeader stamps whatever value this holds at the moment it is called, so the order of
  // the two calls decides which offset a block's header carries. For example, nextSequence 0 with
  // length 4096 becomes 4096.
  child->nextSequence += length;
  PLOV_RETURN(TRUE);
}

BOOL PLOVSubContextMakeBlockHeader(uint8_t* out, uint32_t length, PLOVSubContext* child,
                                   uint8_t last) {
  PLOV_ENTER(u"0x%p, %u, 0x%p, %u", out, length, child, unsigned(last));
  if (!out || !child) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3406]:Making a block header (0x%p, %u, %d, %u).", child, length, child->id,
             unsigned(last));
  // Bit 31 of length is dropped and then set again only for the last block. For example, length 0
  // with last 1 gives 0x80000000, which the header describes as an abandoned end header.
  uint32_t word = length & ~kPLOVLengthFlag;
  if (last) word |= kPLOVLengthFlag;
  // out must hold kPLOVBlockHeaderSize (20) bytes. The leading 16 is the header length that
  // UpdateParsed reads as a header with no extension, and the remaining fields fill the next 16
  // bytes.
  plov::codec::PutU32(out, 16);
  plov::codec::PutU32(out + 4, static_cast<uint32_t>(child->id));
  plov::codec::PutU64(out + 8, child->nextSequence);
  plov::codec::PutU32(out + 16, word);
  PLOV_DEBUG(u"PLOV[3407]:Making a block header is done (%u).", word);
  PLOV_RETURN(TRUE);
}

BOOL PLOVSubContextUpdateSequenceReadScatter(PLOVSubContext* child, uint64_t position) {
  PLOV_ENTER(u"0x%p, %llu", child, static_cast<unsigned long long>(position));
  if (!child) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3408]:Updating a sequence read in scatter (0x%p, %llu, %llu).", child,
             static_cast<unsigned long long>(position),
             static_cast<unsigned long long>(child->size));
  // The child completes once the application position reaches size. Construct sets size to 0, so a
  // call made before size is set completes the child at once.
  if (position >= child->size) child->state = kPLOVChildStateCompleted;
  PLOV_DEBUG(u"PLOV[3409]:Updating a sequence read in scatter is done (%d).", child->state.load());
  PLOV_RETURN(TRUE);
}

BOOL PLOVSubContextAddMessaging(PLOVMessaging* message, PLOVSubContext* child) {
  PLOV_ENTER(u"0x%p, 0x%p", message, child);
  if (!message || !child || !child->messages) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[340C]:Adding a message to a child handle (0x%p, 0x%p).", child, message);
  // On success the message joins the back of the queue and the child owns it; Dispose frees
  // anything still queued.
  if (!PLOVArrayListAdd(child->messages, message)) PLOV_FAIL_KEEP();
  PLOV_DEBUG(u"PLOV[340D]:Adding a message to a child handle is done (0x%p).", child);
  PLOV_RETURN(TRUE);
}

BOOL PLOVSubContextTakeMessaging(PLOVSubContext* child, PLOVMessaging** out) {
  PLOV_ENTER(u"0x%p, 0x%p", child, out);
  if (!child || !out || !child->messages) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[340A]:Taking a message of a child handle (0x%p).", child);
  *out = nullptr;
  int32_t n = 0;
  if (!PLOVArrayListSize(child->messages, &n)) PLOV_FAIL_KEEP();
  void* m = nullptr;
  // An empty queue is not an error: the call succeeds with *out null. Otherwise the oldest message
  // is removed, and the caller owns it from then on.
  if (n > 0) {
    if (!PLOVArrayListRemoveByIndex(child->messages, 0, &m)) PLOV_FAIL_KEEP();
    *out = static_cast<PLOVMessaging*>(m);
  }
  PLOV_RETURN(TRUE);
}

PLOVSubBufferHeader* PLOVSubBufferHeaderNew() {
  PLOV_ENTER0();
  PLOVSubBufferHeader* p = plov::sys::NewRecord<PLOVSubBufferHeader>();
  if (!p) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(p);
}

namespace {
// Frees both owned buffers and then zeroes every field, so all counters, flags and pointers
// restart at zero and the freed pointers are not left dangling.
void ResetParser(PLOVSubBufferHeader* p) {
  PLOVFreeArray(p->name);
  PLOVFreeArray(p->extension);
  memset(static_cast<void*>(p), 0, sizeof *p);
}
}  // namespace

BOOL PLOVSubBufferHeaderConstruct(PLOVSubBufferHeader* parser) {
  PLOV_ENTER(u"0x%p", parser);
  if (!parser) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  ResetParser(parser);
  PLOV_RETURN(TRUE);
}

BOOL PLOVSubBufferHeaderInitToParse(PLOVSubBufferHeader* parser) {
  PLOV_ENTER(u"0x%p", parser);
  if (!parser) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3410]:Initializing a header to parse (0x%p).", parser);
  ResetParser(parser);
  PLOV_DEBUG(u"PLOV[3411]:Initializing a header to parse is done (0x%p).", parser);
  PLOV_RETURN(TRUE);
}

void PLOVSubBufferHeaderDispose(PLOVSubBufferHeader* parser) {
  PLOV_ENTER(u"0x%p", parser);
  if (!parser) PLOV_RETURN_VOID();
  ResetParser(parser);
  delete parser;
  PLOV_RETURN_VOID();
}

BOOL PLOVSubBufferHeaderUpdateParsed(uint32_t count, PLOVSubBufferHeader* parser) {
  PLOV_ENTER(u"%u, 0x%p", count, parser);
  if (!parser) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3412]:Updating a parsed header (0x%p, %u, %u).", parser, count,
             parser->headerReceived);
  // headerReceived never exceeds 20, so the subtraction cannot wrap. A count that would run past
  // the 20 header bytes, or any call after the header is complete, is refused and leaves the state
  // unchanged.
  if (parser->headerParsed || count > kPLOVBlockHeaderSize - parser->headerReceived)
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  uint32_t received = parser->headerReceived + count;
  // The caller copies each piece of header bytes into raw at headerReceived before reporting it.
  // The fields are decoded only once all 20 bytes are present.
  if (received == kPLOVBlockHeaderSize) {
    const uint8_t* r = parser->raw;
    uint32_t headerLength = plov::codec::GetU32(r);
    // A header shorter than its fixed part, or announcing an extension that
    // is shorter than the extension's fixed fields or larger than any name
    // needs, is refused before anything is sized from it.
    if (headerLength < 16 || (headerLength > 16 && (headerLength - 16 < kPLOVExtensionFixedSize ||
                                                    headerLength - 16 > kPLOVExtensionMaxSize)))
      PLOV_FAIL(platform::ERROR_INVALID_DATA);
    parser->headerLength = headerLength;
    parser->childId = plov::codec::GetU32(r + 4);
    parser->offset = plov::codec::GetU64(r + 8);
    parser->lengthWord = plov::codec::GetU32(r + 16);
    parser->headerParsed = 1;
  }
  // When the header is refused above, the count is not recorded and headerParsed stays 0.
  parser->headerReceived = received;
  PLOV_DEBUG(u"PLOV[3413]:Updating a parsed header is done (%u, %u).", received,
             unsigned(parser->headerParsed));
  PLOV_RETURN(TRUE);
}

BOOL PLOVSubBufferHeaderPrepareExtension(PLOVSubBufferHeader* parser) {
  PLOV_ENTER(u"0x%p", parser);
  // Only a parsed header whose length exceeds 16 has an extension. A second call keeps the
  // existing buffer.
  if (!parser || !parser->headerParsed || parser->headerLength <= 16)
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (parser->extension) PLOV_RETURN(TRUE);
  // The buffer is one byte longer than the extension. For example, header length 60 gives 44
  // extension bytes and a 45-byte buffer.
  parser->extension = PLOVCharArrayNew(parser->headerLength - 15);
  if (!parser->extension) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN(TRUE);
}

BOOL PLOVSubBufferHeaderUpdateExtParsed(uint32_t count, PLOVSubBufferHeader* parser) {
  PLOV_ENTER(u"%u, 0x%p", count, parser);
  if (!parser || !parser->headerParsed || parser->headerLength <= 16 || !parser->extension)
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  uint32_t extLength = parser->headerLength - 16;
  PLOV_DEBUG(u"PLOV[3414]:Updating a parsed extension (0x%p, %u, %u, %u).", parser, count,
             parser->extensionReceived, extLength);
  // As with the header, extensionReceived stays at or below extLength, so the subtraction cannot
  // wrap. Over-long counts and calls after completion are refused.
  if (parser->extensionParsed || count > extLength - parser->extensionReceived)
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  uint32_t received = parser->extensionReceived + count;
  if (received == extLength) {
    const uint8_t* e = parser->extension;
    // The fixed part is eleven fields: seven 32-bit words at offsets 0 to 24, then two 64-bit
    // values at 28 and 36, filling all 44 bytes. Each time pair is stored high word first.
    parser->attributes = plov::codec::GetU32(e);
    parser->creationHigh = plov::codec::GetU32(e + 4);
    parser->creationLow = plov::codec::GetU32(e + 8);
    parser->accessHigh = plov::codec::GetU32(e + 12);
    parser->accessLow = plov::codec::GetU32(e + 16);
    parser->writeHigh = plov::codec::GetU32(e + 20);
    parser->writeLow = plov::codec::GetU32(e + 24);
    parser->fileSize = plov::codec::GetU64(e + 28);
    parser->reserved = plov::codec::GetU64(e + 36);
    // Any bytes after the 44 fixed ones are the name. If conversion fails, the call fails, and the
    // extension stays unparsed and the old name is kept.
    if (extLength > kPLOVExtensionFixedSize) {
      int32_t chars = 0;
      char16_t* name = nullptr;
      if (!PLOVToWCharByte(e + kPLOVExtensionFixedSize,
                           static_cast<int32_t>(extLength - kPLOVExtensionFixedSize), &chars,
                           &name))
        PLOV_FAIL_KEEP();
      PLOVFreeArray(parser->name);
      parser->name = name;
      // The converted count is taken to include a terminator, so one is subtracted. A count of
      // zero or less gives a length of 0.
      parser->nameLength = static_cast<uint32_t>(chars > 0 ? chars - 1 : 0);
    }
    parser->extensionParsed = 1;
  }
  parser->extensionReceived = received;
  PLOV_DEBUG(u"PLOV[3415]:Updating a parsed extension is done (%u, %u).", received,
             unsigned(parser->extensionParsed));
  PLOV_RETURN(TRUE);
}

uint32_t PLOVSubBufferHeaderDataLength(const PLOVSubBufferHeader* parser) {
  return parser->lengthWord & ~kPLOVLengthFlag;
}

bool PLOVSubBufferHeaderIsEnd(const PLOVSubBufferHeader* parser) {
  return parser->headerParsed && PLOVSubBufferHeaderDataLength(parser) == 0;
}

bool PLOVSubBufferHeaderIsAbandoned(const PLOVSubBufferHeader* parser) {
  return PLOVSubBufferHeaderIsEnd(parser) && (parser->lengthWord & kPLOVLengthFlag) != 0;
}

BOOL PLOVSubBufferHeaderUpdateDataRead(PLOVSubBufferHeader* parser, uint32_t count) {
  PLOV_ENTER(u"0x%p, %u", parser, count);
  if (!parser) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3416]:Updating data read under a header (0x%p, %u, %u).", parser, count,
             parser->dataConsumed);
  uint32_t total = PLOVSubBufferHeaderDataLength(parser);
  // dataConsumed never exceeds total, so this subtraction cannot wrap. For a header with no data,
  // a count of 0 passes and marks the data complete at once.
  if (count > total - parser->dataConsumed) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  parser->dataConsumed += count;
  if (parser->dataConsumed >= total) parser->dataComplete = 1;
  PLOV_DEBUG(u"PLOV[3417]:Updating data read under a header is done (%u, %u).",
             parser->dataConsumed, unsigned(parser->dataComplete));
  PLOV_RETURN(TRUE);
}

BOOL PLOVSubBufferHeaderIsParsed(PLOVSubBufferHeader* parser, uint8_t* out) {
  PLOV_ENTER(u"0x%p, 0x%p", parser, out);
  if (!parser || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *out = (parser->headerParsed && (parser->headerLength == 16 || parser->extensionParsed)) ? 1 : 0;
  PLOV_RETURN(TRUE);
}
