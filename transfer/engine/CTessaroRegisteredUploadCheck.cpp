/*
 * Matches a delivery id and a path against the registered-upload records. These are read from the
 * store once per object, or given to it. The disk is looked at only after some record matches the
 * delivery and the cleaned path.
 */
#include "transfer/engine/CTessaroRegisteredUploadCheck.h"

#include <sys/stat.h>

#include "platform/file.h"
#include "platform/text.h"

namespace {

// 'f' for a regular file, 'd' for a folder, 0 for anything else or nothing.
char16_t TypeNow(const std::u16string& path) {
  platform::FileInfo info;
  // A path that cannot be stat-ed yields 0, which no record type equals, so it is never
  // registered.
  if (!platform::StatPath(path, info)) return 0;
  if (info.isDirectory) return u'd';
  // Only regular files count as 'f'. Devices, sockets, pipes and the like yield 0.
  return S_ISREG(info.mode) ? u'f' : 0;
}

}  // namespace

CTessaroRegisteredUploadCheck::CTessaroRegisteredUploadCheck() {
  std::u16string why;
  m_records = CkvRegisteredUploads::Read(&why);
  // A non-empty reason is kept as the store problem, prefixed with the store's path. The records
  // that Read returned are kept all the same.
  if (!why.empty()) {
    m_storeProblem = platform::Utf8ToUtf16(CkvRegisteredUploads::FilePath()) + u": " + why;
  }
}

CTessaroRegisteredUploadCheck::CTessaroRegisteredUploadCheck(
    std::vector<CkvRegisteredUpload> records)
    : m_records(std::move(records)) {}

bool CTessaroRegisteredUploadCheck::IsRegistered(std::u16string_view deliveryId,
                                                 std::u16string_view path) const {
  std::u16string clean;
  // An empty delivery id never matches, whatever the records hold.
  if (deliveryId.empty() || !CkvRegisteredUploads::CleanPath(path, clean)) return false;
  char16_t type = 0;
  bool looked = false;
  for (const CkvRegisteredUpload& record : m_records) {
    if (!platform::EqualsNoCaseAscii(record.deliveryId, deliveryId)) continue;
    std::u16string recorded;
    if (!CkvRegisteredUploads::CleanPath(record.path, recorded) || recorded != clean) continue;
    // The stat runs at most once per call and only on the first matching record, so every later
    // record with the same path reuses its type.
    if (!looked) {
      type = TypeNow(clean);
      looked = true;
    }
    // A matching record of the other type does not end the search. A later record for the same
    // path whose type fits still returns true.
    if (type != 0 && type == record.type) return true;
  }
  return false;
}
