#pragma once
// Growable arrays of pointers under the process-wide "PLOVArrayList#Mutex",
// used as first-in first-out lists of received messages; zero-filled byte
// and wide strings.

#include <cstdint>

#include "plov/base/plov_sys.h"
#include "plov/plov_api.h"

struct PLOVArrayList {
  plov::sys::Mutex* lock;
  int32_t count;
  int32_t capacity;
  void** items;
  int32_t initialCapacity;
  int32_t step;
};

PLOVArrayList* PLOVArrayListNew();
BOOL PLOVArrayListConstruct(PLOVArrayList* list, int32_t step);
// Frees the slots, the lock handle and the record; the entries are not touched.
void PLOVArrayListDispose(PLOVArrayList* list);
BOOL PLOVArrayListAdd(PLOVArrayList* list, void* element);
BOOL PLOVArrayListRemoveByIndex(PLOVArrayList* list, int32_t index, void** out);
BOOL PLOVArrayListSize(PLOVArrayList* list, int32_t* out);
BOOL PLOVArrayListClear(PLOVArrayList* list);
BOOL PLOVArrayListExtend(PLOVArrayList* list);
BOOL PLOVArrayListReduce(PLOVArrayList* list);

// n zero bytes / n zero wide characters; null for n = 0 or when memory is
// short (no error code set). Free with PLOVFreeArray.
uint8_t* PLOVCharArrayNew(uint32_t n);
char16_t* PLOVTcharArrayNew(uint32_t n);
char16_t* PLOVWCharArrayNew(uint32_t n);
void PLOVFreeArray(void* array);
