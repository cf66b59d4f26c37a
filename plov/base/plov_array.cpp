/*
 * Growable, lock-guarded arrays of non-null pointers, plus zero-filled byte and wide-character
 * buffers, all allocated with malloc-family calls so one free routine releases any of them. A list
 * is made in two steps: PLOVArrayListNew allocates the record, then PLOVArrayListConstruct gives
 * it ten zeroed slots and a mutex. Add and RemoveByIndex take the lock, then call Extend or Reduce
 * to resize the slots by step while it is held. Capacity never drops below the starting ten, and
 * Clear goes back to that size without touching the entries.
 */
#include "plov/base/plov_array.h"

#include <cstdlib>
#include <cstring>

#include "platform/error.h"
#include "plov/base/plov_log.h"

PLOV_MODULE(u"plov_array");

namespace {
// Starting slot count, kept in initialCapacity as the floor that Reduce and Clear return to.
constexpr int32_t kInitialCapacity = 10;

// Slot arrays and strings come from malloc so that PLOVFreeArray frees both.
void** NewSlots(int32_t n) {
  // When InjectFailure reports true, the caller sees null exactly as for an exhausted calloc.
  if (plov::sys::InjectFailure()) return nullptr;
  return static_cast<void**>(calloc(static_cast<size_t>(n), sizeof(void*)));
}
}  // namespace

// The record only becomes usable after PLOVArrayListConstruct; an allocation failure sets
// ERROR_NOT_ENOUGH_MEMORY and returns null.
PLOVArrayList* PLOVArrayListNew() {
  PLOV_ENTER0();
  PLOVArrayList* l = plov::sys::NewRecord<PLOVArrayList>();
  if (!l) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(l);
}

// Slots are allocated before the mutex. If the mutex cannot be made, the slots are freed and items
// is reset to null, so a later Dispose does not free them twice.
BOOL PLOVArrayListConstruct(PLOVArrayList* list, int32_t step) {
  PLOV_ENTER(u"0x%p, %d", list, step);
  if (!list || step <= 0) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  list->items = NewSlots(kInitialCapacity);
  if (!list->items) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  list->lock = plov::sys::CreateMutex(u"PLOVArrayList#Mutex");
  if (!list->lock) {
    free(list->items);
    list->items = nullptr;
    PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
  }
  list->count = 0;
  list->capacity = kInitialCapacity;
  list->initialCapacity = kInitialCapacity;
  list->step = step;
  PLOV_RETURN(TRUE);
}

// Both steps tolerate a record whose Construct failed: free of a null items does nothing, and a
// null lock is skipped.
void PLOVArrayListDispose(PLOVArrayList* list) {
  PLOV_ENTER(u"0x%p", list);
  if (!list) PLOV_RETURN_VOID();
  free(list->items);
  if (list->lock) plov::sys::CloseMutex(list->lock);
  delete list;
  PLOV_RETURN_VOID();
}

// Takes no lock: Add calls it with the lock held and only when count has reached capacity, so
// count + step is the old capacity plus step (count 10, step 5 gives 15 slots). On allocation
// failure the old slots stay in place untouched.
BOOL PLOVArrayListExtend(PLOVArrayList* list) {
  PLOV_ENTER(u"0x%p", list);
  if (!list) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  int32_t next = list->count + list->step;
  PLOV_INFO(u"PLOV[1000]:Extending an array list (0x%p, %d, %d, %d).", list, list->step,
            list->capacity, next);
  void** slots = NewSlots(next);
  if (!slots) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  // Only the count live entries are copied; the extra slots stay zero from calloc.
  if (list->count > 0) memcpy(slots, list->items, sizeof(void*) * static_cast<size_t>(list->count));
  free(list->items);
  PLOV_WARN(u"PLOV[1001]:An array list is extended (0x%p, %d, %d, %d).", list, list->step,
            list->capacity, next);
  list->items = slots;
  list->capacity = next;
  PLOV_RETURN(TRUE);
}

// Copies count entries into capacity - step slots, so the caller must make sure count fits;
// RemoveByIndex calls it only when count is below capacity - 2 * step.
BOOL PLOVArrayListReduce(PLOVArrayList* list) {
  PLOV_ENTER(u"0x%p", list);
  if (!list) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  int32_t next = list->capacity - list->step;
  PLOV_INFO(u"PLOV[1002]:Reducing an array list (0x%p, %d, %d, %d).", list, list->step,
            list->capacity, next);
  void** slots = NewSlots(next);
  if (!slots) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  if (list->count > 0) memcpy(slots, list->items, sizeof(void*) * static_cast<size_t>(list->count));
  free(list->items);
  PLOV_WARN(u"PLOV[1003]:An array list is reduced (0x%p, %d, %d, %d).", list, list->step,
            list->capacity, next);
  list->items = slots;
  list->capacity = next;
  PLOV_RETURN(TRUE);
}

BOOL PLOVArrayListAdd(PLOVArrayList* list, void* element) {
  PLOV_ENTER(u"0x%p, 0x%p", list, element);
  // Null elements are refused, so a null slot never holds a live entry.
  if (!list || !element) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[1008]:Adding an element to an array list (0x%p, 0x%p).", list, element);
  plov::sys::Guard g(list->lock);
  // PLOV_FAIL_KEEP passes on the error code that Extend set.
  if (list->count >= list->capacity && !PLOVArrayListExtend(list)) PLOV_FAIL_KEEP();
  list->items[list->count++] = element;
  PLOV_DEBUG(u"PLOV[1009]:Adding an element to an array list is done (0x%p, %d).", list,
             list->count);
  PLOV_RETURN(TRUE);
}

BOOL PLOVArrayListRemoveByIndex(PLOVArrayList* list, int32_t index, void** out) {
  PLOV_ENTER(u"0x%p, %d, 0x%p", list, index, out);
  if (!list || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[1002]:Removing an element from an array list (0x%p, %d).", list, index);
  plov::sys::Guard g(list->lock);
  // The index must name a live entry; an empty list or an out-of-range index fails with
  // ERROR_BAD_ARGUMENTS.
  if (list->count <= 0 || index < 0 || index >= list->count)
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  void* element = list->items[index];
  // memmove handles the overlapping ranges; count 5 and index 1 shift the three entries after the
  // removed one down by one slot.
  memmove(list->items + index, list->items + index + 1,
          sizeof(void*) * static_cast<size_t>(list->count - index - 1));
  // The vacated last slot is cleared, so no stale pointer stays beyond count.
  list->items[--list->count] = nullptr;
  // Shrinks by one step only while the result stays at or above initialCapacity. With initial 10,
  // step 5 and capacity 20, dropping to count 9 gives 15 >= 10 and 9 < 10, so capacity becomes 15.
  if (list->capacity - list->step >= list->initialCapacity &&
      list->count < list->capacity - 2 * list->step) {
    if (!PLOVArrayListReduce(list)) {
      // The entry has left the list; hand it out anyway so that it is not lost.
      *out = element;
      PLOV_FAIL_KEEP();
    }
  }
  *out = element;
  PLOV_DEBUG(u"PLOV[100F]:Removing an element from an array list is done (0x%p, 0x%p).", list,
             element);
  PLOV_RETURN(TRUE);
}

// The count is read under the lock, but it may change as soon as the lock is released.
BOOL PLOVArrayListSize(PLOVArrayList* list, int32_t* out) {
  PLOV_ENTER(u"0x%p, 0x%p", list, out);
  if (!list || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  plov::sys::Guard g(list->lock);
  *out = list->count;
  PLOV_RETURN(TRUE);
}

BOOL PLOVArrayListClear(PLOVArrayList* list) {
  PLOV_ENTER(u"0x%p", list);
  if (!list) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[1004]:Clearing an array list (0x%p).", list);
  plov::sys::Guard g(list->lock);
  // Old count and capacity are saved only for the warning line below.
  int32_t count = list->count;
  int32_t capacity = list->capacity;
  // New slots are allocated before the old ones are freed, so a failed allocation leaves the list
  // as it was. The entries themselves are dropped, not freed.
  void** slots = NewSlots(list->initialCapacity);
  if (!slots) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  free(list->items);
  list->items = slots;
  list->count = 0;
  list->capacity = list->initialCapacity;
  PLOV_WARN(u"PLOV[1005]:An array list is cleared (0x%p, %d, %d).", list, count, capacity);
  PLOV_RETURN(TRUE);
}

uint8_t* PLOVCharArrayNew(uint32_t n) {
  PLOV_ENTER(u"%u", n);
  // A zero size and an injected failure both give null without setting an error code.
  if (n == 0 || plov::sys::InjectFailure()) PLOV_RETURN_PTR((uint8_t*)nullptr);
  PLOV_RETURN_PTR(static_cast<uint8_t*>(calloc(n, 1)));
}

char16_t* PLOVTcharArrayNew(uint32_t n) {
  PLOV_ENTER(u"%u", n);
  if (n == 0 || plov::sys::InjectFailure()) PLOV_RETURN_PTR((char16_t*)nullptr);
  // n counts characters, so calloc zeroes 2n bytes.
  PLOV_RETURN_PTR(static_cast<char16_t*>(calloc(n, sizeof(char16_t))));
}

char16_t* PLOVWCharArrayNew(uint32_t n) { return PLOVTcharArrayNew(n); }

// Accepts anything from the allocators above, including a list's slot array, because all of them
// use calloc.
void PLOVFreeArray(void* array) { free(array); }
