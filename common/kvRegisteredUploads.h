#pragma once
// The registered-uploads store: the local files and folders that the user
// registered, with the attachment panel, for upload into a delivery. The
// transfer manager uploads a path that a StartUpload reply names only when it
// is registered here for that reply's delivery, so that a server can never
// make it read and send a file the user did not pick.
//
// One per-user file, "registered-uploads.json" in $XDG_STATE_HOME/Tessaro
// (else ~/.local/state/Tessaro). The folder is 0700 and the user's own, the
// file 0600; neither is ever used through a symbolic link. The file is
// replaced whole and atomically, so a reader sees the set before a write or
// the set after it, never a mixture.
//
// How the programs use it:
//   - The attachment panel, just before it sends a PushAttachments request,
//     registers the request's paths:
//         CkvRegisteredUploads::Add(deliveryId, {{path, u'f'}, {folder, u'd'}});
//     A delivery collects attachments over several runs, so Add makes a
//     union with what is registered already; the newest 200 deliveries are
//     kept.
//   - The transfer manager only reads: the engine's check
//     (transfer/engine/CTessaroRegisteredUploadCheck.h) reads the store once
//     per StartUpload reply and accepts a path only when a record matches
//     it.
//
// A missing store means nothing is registered. A store that cannot be
// trusted or read (a link, another owner, open to other users, not a
// regular file, malformed) means the same, with a WRN line in the log.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One registered path.
struct CkvRegisteredUpload {
  std::u16string deliveryId;
  std::u16string path;   // the native absolute path as it was pushed
  char16_t type = u'f';  // u'f' a file, u'd' a folder
  int64_t added = 0;     // seconds since 1970 (UTC)
};

class CkvRegisteredUploads {
 public:
  static constexpr size_t kMaxDeliveries = 200;
  static constexpr std::string_view kFileName = "registered-uploads.json";

  // The store's folder and file (native paths); empty when there is no
  // home to put them in.
  static std::string FolderPath();
  static std::string FilePath();

  // Every record of the store; empty (with a WRN line unless the store is
  // simply missing) when it cannot be used. `problem`, when given, gets why
  // a store that is there cannot be used ("the file is open to other
  // users"), else an empty text.
  static std::vector<CkvRegisteredUpload> Read(std::u16string* problem = nullptr);

  // Registers paths (path, type u'f' or u'd') for a delivery at the current
  // time, keeps the newest kMaxDeliveries deliveries and replaces the store.
  // Writers take the store's lock file, so two programs adding at once both
  // keep their records. False, with the last-error value set, when the
  // folder cannot be made safe or the file cannot be written; a relative
  // path or a type other than 'f' or 'd' is refused with ERROR_BAD_ARGUMENTS
  // before anything is written.
  static bool Add(std::u16string_view deliveryId,
                  const std::vector<std::pair<std::u16string, char16_t>>& paths);

  // Keeps the records of the newest maxDeliveries deliveries (a delivery is
  // as new as its newest record; delivery ids compare without case).
  static void Prune(std::vector<CkvRegisteredUpload>& records,
                    size_t maxDeliveries = kMaxDeliveries);

  // The lexical form paths are compared in: "//" collapsed and a trailing
  // "/" dropped. False for a relative path and for one with a "." or ".."
  // part, which never matches anything.
  static bool CleanPath(std::u16string_view path, std::u16string& clean);

  // The store's text for records, and records from a text (false when the
  // text is not a store).
  static std::string Serialize(const std::vector<CkvRegisteredUpload>& records);
  static bool Parse(std::string_view text, std::vector<CkvRegisteredUpload>& records);
};
