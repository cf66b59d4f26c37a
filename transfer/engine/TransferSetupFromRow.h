#pragma once
// What the two direction factories build alike for a row's transfer: the
// settings' transfer server, time-outs and retry policy, the user agent
// (which takes its keys out of `strings`, the copy of the settings' string
// map the transfer keeps), the Pex session id, the acceleration request and
// the acceleration parameters of the row's direction, one recorder, the
// default state controller and modifier of that direction, the wait on the
// row and the row's HTTP layer. The row must hold its settings.

#include <map>
#include <string>

#include "transfer/engine/CTessaroTransfer.h"

class CTransportFileEntry;

CTessaroTransferSetup TransferSetupFromRow(CTransportFileEntry& row,
                                           std::map<std::u16string, std::u16string>& strings);

// The row's side of a transfer: one recorder, the default state controller
// and modifier of the row's direction, and the wait on the row.
void AttachRowState(CTessaroTransferSetup& setup, CTransportFileEntry& row);
