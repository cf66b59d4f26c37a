#pragma once
// How the start handling turns a start reply into what a row transfers,
// after its settings are filled (TransportSettingFill.h):
//
//   - an upload row gets its message texts and one upload entry per "files"
//     element that the user registered for the row's delivery; every path is
//     checked before any entry is made (an unregistered one is never stat-ed
//     or opened and goes into m_vRefusedUploadPaths); the element's type
//     "d" (without case) makes a folder from its "path", or from its "name"
//     when the path is empty; an entry that finds neither a file nor a folder
//     is dropped;
//   - a single-message download row gets the save folder, the message's
//     texts and decryption values and one download entry per data path;
//   - the row of one message of a multiple-message reply gets the save
//     folder, the message's texts, decryption values, file count and size,
//     and no download entries.
//
// Both also copy the acceleration request from the row's settings and add
// up the file counts and sizes the reply declares. The row must hold its
// settings and parameters.

#include <string_view>

class CTessaroPexMultipleMessageId;
class CTessaroPexSingleMessageId;
class CTessaroPexStartUploadResponse;
class CTessaroRegisteredUploadCheck;
class CTransportFileEntry;

void FillUploadEntries(CTransportFileEntry& row, const CTessaroPexStartUploadResponse& reply,
                       const CTessaroRegisteredUploadCheck& check);

void FillSingleMessageDownload(CTransportFileEntry& row, const CTessaroPexSingleMessageId& message,
                               std::u16string_view saveFolder);

void FillMultipleMessageDownload(CTransportFileEntry& row,
                                 const CTessaroPexMultipleMessageId& message,
                                 std::u16string_view saveFolder);
