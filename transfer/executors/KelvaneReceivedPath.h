#pragma once
// Local places for entries that a server names. Names from the server never
// leave the save folder: a top-level name must be one safe name, a relative
// path is split at "/" and "\" into safe names, and folders and files are
// created one component at a time below the save folder without following
// symbolic links. Paths are counted in UTF-16 units against the 260-unit
// limit of the received-entry rules.

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane_path {

inline constexpr size_t kMaxPath = 260;

// One name: not empty, not "." or "..", no separator, NUL or drive prefix.
bool IsSafeName(std::u16string_view name);

// A relative path split into safe names (empty and "." parts dropped); false
// for "..", NUL, absolute and drive forms. An empty path gives no parts.
bool SplitSafeRelative(std::u16string_view path, std::vector<std::u16string>* parts);

// save + "/" + parts joined with "/".
std::u16string Join(std::u16string_view save, const std::vector<std::u16string>& parts);

// Creates the folders of parts below save (save itself with its parents
// when missing). False with the last-error value set: 206 for a name too
// long for the file system, 267 when a component is not a folder (a link
// included).
bool EnsureFolders(std::u16string_view save, const std::vector<std::u16string>& parts);

// Creates a new file at parts (the last one is the file name) below save,
// for writing; never replaces an existing file or follows a link. -1 with
// the last-error value (80 when the name exists) on failure.
int CreateNewFile(std::u16string_view save, const std::vector<std::u16string>& parts);

// Opens the file at parts below save for writing, creating it and its
// folders when missing; never follows a link. The file is emptied when
// truncate is set. -1 with the last-error value on failure.
int OpenOrCreateFile(std::u16string_view save, const std::vector<std::u16string>& parts,
                     bool truncate);

}  // namespace kelvane_path
