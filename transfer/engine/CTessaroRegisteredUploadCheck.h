#pragma once
// The check that stands between a StartUpload reply and the local file
// system: a path the reply names is uploaded only when the user registered
// it for the row's delivery with the attachment panel (the store in
// common/kvRegisteredUploads.h).
//
// How the programs use it: the start handling makes one check per
// StartUpload reply (it reads the store once) and asks IsRegistered for each
// "files" path before it makes an upload entry; a path that is not
// registered gets no entry (nothing is stat-ed, opened or shown for it) and
// goes into the row's m_vRefusedUploadPaths. FillUploadEntries
// (TransportRowFill.h) does exactly that, and the uploader factory checks
// the row's entries once more before it opens anything. Test harnesses
// build their rows through the same functions.
//
// A path is registered when a record has the delivery id (compared without
// case), the same path after lexical clean-up ("//" collapsed, a trailing
// "/" dropped) and the type the path has now (a regular file for "f", a
// folder for "d"; links followed, as the user picked the path itself). A
// relative path, or one holding "." or ".." parts, never matches.

#include <string>
#include <string_view>
#include <vector>

#include "common/kvRegisteredUploads.h"

class CTessaroRegisteredUploadCheck {
 public:
  // Reads the store once.
  CTessaroRegisteredUploadCheck();
  // Checks against the given records.
  explicit CTessaroRegisteredUploadCheck(std::vector<CkvRegisteredUpload> records);

  // Only a path with a matching record is looked at on disk.
  bool IsRegistered(std::u16string_view deliveryId, std::u16string_view path) const;

  // For a store that is there but could not be used: the store's file and
  // why ("<path>: the file is malformed"); else an empty text.
  const std::u16string& StoreProblem() const { return m_storeProblem; }

 private:
  std::vector<CkvRegisteredUpload> m_records;
  std::u16string m_storeProblem;
};
