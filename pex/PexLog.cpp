/*
 * Keeps the host's log table in an atomic pointer; release and acquire ordering lets other threads
 * see the table's entries filled.
 */
#include "pex/PexLog.h"

namespace {
std::atomic<const PexLogTable*> g_table{nullptr};
}

void PexInstallLogTable(const PexLogTable* table) {
  g_table.store(table, std::memory_order_release);
}

const PexLogTable* PexGetLogTable() { return g_table.load(std::memory_order_acquire); }

PexLogCallback PexLogEntry(std::size_t slot) {
  const PexLogTable* table = PexGetLogTable();
  // No table, or a slot of 9 or more, gives null, so nothing is logged.
  if (table == nullptr || slot >= kPexLogTableSize) return nullptr;
  return table->entries[slot];
}
