/*
 * Waits up to a timeout for a status write made after the call, measured from the row's current
 * write count; Cancel sets a flag and wakes the waiters, so the current wait ends and every later
 * one returns at once.
 */
#include "transfer/engine/CTessaroTransferWait.h"

#include "transfer/engine/CTransportFileEntry.h"

void CTessaroRowStatusWait::Wait(uint64_t ms) {
  if (m_cancelled.load()) return;
  m_row.WaitForStatusWrite(m_row.GetStatusWriteCount(), ms, &m_cancelled);
}

void CTessaroRowStatusWait::Cancel() {
  m_cancelled.store(true);
  m_row.WakeStatusWaiters();
}

uint64_t CTessaroRowStatusWait::StatusWrites() const { return m_row.GetStatusWriteCount(); }
