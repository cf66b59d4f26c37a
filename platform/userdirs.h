#pragma once
// Per-user folders. Every folder is created 0700 and checked on each use:
// it must be a real folder (a symbolic link is refused), owned by the user,
// and closed to others. A folder of ours that others may only read is
// closed again (0700); one that others may write to is refused with
// ERROR_ACCESS_DENIED, since anything in it may have been planted.
//
// Paths are native (UTF-8); each returns an empty text on failure with the
// last-error value set.

#include <sys/types.h>

#include <string>

namespace platform {

// Creates the folder (0700) when it is missing, then checks it as above.
// The parent must exist.
bool EnsurePrivateFolder(const std::string& path);

// The user's temporary folder: $TMPDIR when it is set, a real folder owned
// by the user and closed to others; else "tessaro-<uid>" below the
// system's temporary folder.
std::string UserTempFolder();
// "_Tessaro" below the temporary folder: where the logs go.
std::string UserLogFolder();
// Locks and sockets: $XDG_RUNTIME_DIR/tessaro, else "tessaro-<uid>-run"
// below the system's temporary folder.
std::string UserRuntimeFolder();
// Settings: $XDG_CONFIG_HOME/Tessaro, else $HOME/.config/Tessaro.
std::string UserConfigFolder();
// The home folder: $HOME when it is an absolute path, else the user's
// entry in the password database; empty when neither gives one.
std::string UserHomeFolder();

// The same folders as UTF-16 text.
std::u16string UserTempFolderW();
std::u16string UserLogFolderW();

}  // namespace platform
