#pragma once
// The settings store: INI files in place of the registry and of any secret
// built into the code.
//
// Values come from two layers: the defaults file installed beside the
// programs ("tessaro.ini" in the program's folder), and the user's file
// $XDG_CONFIG_HOME/Tessaro/<name>.ini read over it. Reads look in the
// user's layer first; writes go to the user's layer only, and Save writes
// that layer back (0600, in a 0700 folder) with its comments and any line it
// could not read kept as they were.
//
// Section and key names compare without regard to ASCII case. Files are
// UTF-8 (a leading byte-order mark is skipped, and kept by Save). Lines are "[Section]",
// "key=value" (blanks around key and value dropped), or comments starting
// with ";" or "#". A Settings object may be used from several threads.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Settings {
 public:
  Settings() = default;

  // Reads both layers; the user's file is <name>.ini in UserConfigFolder().
  // Missing files are empty layers; an unreadable one fails. Lines that are
  // not settings are counted in BadLines() and kept.
  bool Load(std::u16string_view name = u"tessaro");
  // The same with explicit files (either may be empty: no such layer).
  bool LoadFiles(const std::string& defaultsPath, const std::string& userPath);

  std::optional<std::u16string> Find(std::u16string_view section, std::u16string_view key) const;
  std::u16string GetString(std::u16string_view section, std::u16string_view key,
                           std::u16string_view fallback = u"") const;
  // Decimal, or hexadecimal with "0x"; a value that is not a whole number in
  // range gives the fallback.
  int64_t GetInt(std::u16string_view section, std::u16string_view key, int64_t fallback) const;

  // Fails with ERROR_INVALID_PARAMETER for names or values that the file
  // cannot hold (line breaks, NUL, "=" or a leading "[" in a key, "]" in a
  // section name, empty names).
  bool SetString(std::u16string_view section, std::u16string_view key, std::u16string_view value);
  bool SetInt(std::u16string_view section, std::u16string_view key, int64_t value);
  // Removes the user's value, so the default shows again.
  bool Remove(std::u16string_view section, std::u16string_view key);

  // Writes the user's layer back to the file it was read from.
  bool Save() const;

  const std::string& UserPath() const { return userPath_; }
  // Line numbers (from 1) of the lines that were not settings, per layer.
  std::vector<int> BadLines(bool userLayer) const;

 private:
  struct Line {
    bool raw = false;  // kept as it is: a comment, a blank or a bad line
    std::string text;  // the raw line
    std::u16string key;
    std::u16string value;
  };
  struct Section {
    std::u16string name;  // empty for the lines before the first header
    std::string header;   // the header line as read
    std::vector<Line> lines;
  };
  struct Layer {
    // The byte-order mark the file began with, if any: Save writes it back,
    // so that a second mark behind it still stands where it stood.
    std::string mark;
    std::vector<Section> sections;
    std::vector<int> badLines;
  };

  static bool ReadLayer(const std::string& path, Layer& layer);
  static void ParseLayer(std::string_view text, Layer& layer);
  static const Line* FindIn(const Layer& layer, std::u16string_view section,
                            std::u16string_view key);

  mutable std::mutex mutex_;
  Layer defaults_;
  Layer user_;
  std::string userPath_;
};

// The process's settings, loaded from "tessaro" on first use.
Settings& ProcessSettings();

}  // namespace platform
