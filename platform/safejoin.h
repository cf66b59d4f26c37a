#pragma once
// The one gate for file and folder names that come from a server.
//
// A wire path is split at "/" and "\"; empty and "." parts are dropped; one
// leading separator is dropped too ("/a/b" is "a/b" below the base); a ".."
// part, a NUL character and the other absolute forms ("//x", "\\server\x",
// "C:\x", "C:x", also after one leading separator, and a drive part such as
// "a/C:\x" anywhere) are refused, so a joined path never leaves its base
// folder, here or on a Windows recipient. A single name (CheckSingleName) takes
// no separator at all. The joined path must stay under the limit (UTF-16
// units) and each part within the file system's name limit (255 bytes of
// UTF-8). A refused name sets the last-error value
// (ERROR_FILENAME_EXCED_RANGE for a name too long, ERROR_INVALID_NAME
// otherwise) and leaves the output empty.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr size_t kMaxPathUnits = 260;

enum class SafeName {
  kOk = 0,
  kEmpty,      // nothing left once empty and "." parts are dropped
  kParentRef,  // a ".." part
  kAbsolute,   // a root, drive or share form
  kNul,        // a NUL character
  kTooLong,    // over the path limit, or a part over the name limit
  kSeparator,  // a single name holding "/" or "\"
};

// A short English word for logs and the skipped-items list.
const char* SafeNameText(SafeName reason);
// The Win32 error number that a refusal sets.
uint32_t SafeNameError(SafeName reason);

// The parts of wirePath joined with "/", without the base.
SafeName SafeRelativePath(std::u16string_view wirePath, std::u16string& relative);

// base + "/" + the safe relative form of wirePath, which must stay under
// limit units. base is a local folder and is taken as it is.
SafeName SafeJoin(std::u16string_view base, std::u16string_view wirePath, std::u16string& out,
                  size_t limit = kMaxPathUnits);

// A name that must be one part (a message id, a top-level folder or file
// name): the same rules, and no separator at all; under limit units.
SafeName CheckSingleName(std::u16string_view name, size_t limit = kMaxPathUnits);

}  // namespace platform
