#pragma once

#include <filesystem>
#include <string>

namespace testenv {

// The fresh temporary tree of this test process (HOME, TMPDIR,
// XDG_RUNTIME_DIR and XDG_CONFIG_HOME all live below it).
const std::filesystem::path& Root();

// The folder that holds the test program, the deliverables and the
// libraries they load.
std::filesystem::path BinDir();

// A new empty folder below Root(), unique within the process.
std::filesystem::path MakeDir(const std::string& hint);

// Writes bytes to a file, creating parent folders.
void WriteFile(const std::filesystem::path& p, const std::string& bytes);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

}  // namespace testenv
