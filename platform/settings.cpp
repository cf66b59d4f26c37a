/*
 * Keeps two parsed INI layers, defaults and user, behind one mutex and answers reads from the user
 * layer first. ParseLayer turns file text into sections of Line entries and keeps each line's
 * text, so Save writes comments, bad lines and unchanged entries back as they were read. Only
 * entries that SetString changes or adds are rebuilt as "key=value". Loading parses both files
 * outside the lock and swaps them in together. Set, Remove and Save act on the user layer alone,
 * and nothing reaches disk until Save is called.
 */
#include "platform/settings.h"

#include <iterator>

#include "platform/dynlib.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/numbers.h"
#include "platform/text.h"
#include "platform/userdirs.h"

namespace platform {

namespace {

// The size cap passed to ReadWholeFile: 4 << 20 is 4,194,304 bytes.
constexpr size_t kMaxSettingsFile = 4u << 20;

bool HasAny(std::u16string_view text, std::u16string_view chars) {
  return text.find_first_of(chars) != std::u16string_view::npos;
}

// Built with an explicit length of 3 so the NUL is inside the view; the literal alone would stop
// before it.
const std::u16string_view kLineBreaksAndNul(u"\r\n\0", 3);

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

void Settings::ParseLayer(std::string_view text, Layer& layer) {
  layer = Layer();
  if (text.substr(0, 3) == kByteOrderMark) {
    layer.mark = kByteOrderMark;
    text.remove_prefix(3);
  }
  layer.sections.push_back(Section());
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view raw = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::u16string wide = Utf8ToUtf16(raw);
    const std::u16string_view line = Trim(std::u16string_view(wide));
    Line entry;
    entry.text = std::string(raw);
    // Blank lines and ';' or '#' comments are raw but not counted as bad.
    if (line.empty() || line[0] == u';' || line[0] == u'#') {
      entry.raw = true;
    } else if (line[0] == u'[') {
      const size_t close = line.find(u']');
      const std::u16string_view name = close == std::u16string_view::npos
                                           ? std::u16string_view()
                                           : Trim(line.substr(1, close - 1));
      // A header needs a non-empty trimmed name and nothing after ']'. Its text goes to s.header,
      // not into the lines.
      if (!name.empty() && Trim(line.substr(close + 1)).empty()) {
        Section s;
        s.name = std::u16string(name);
        s.header = std::string(raw);
        layer.sections.push_back(std::move(s));
        continue;
      }
      entry.raw = true;
      layer.badLines.push_back(number);
    } else {
      const size_t eq = line.find(u'=');
      const std::u16string_view key =
          eq == std::u16string_view::npos ? std::u16string_view() : Trim(line.substr(0, eq));
      // A line with no '=', an empty key, or any entry before the first header is kept raw and
      // recorded as bad.
      if (key.empty() || layer.sections.back().name.empty()) {
        entry.raw = true;
        layer.badLines.push_back(number);
      } else {
        entry.key = std::u16string(key);
        entry.value = std::u16string(Trim(line.substr(eq + 1)));
      }
    }
    layer.sections.back().lines.push_back(std::move(entry));
  }
}

bool Settings::ReadLayer(const std::string& path, Layer& layer) {
  layer = Layer();
  // An empty path means no such layer: an empty layer and success.
  if (path.empty()) return true;
  std::string text;
  if (!ReadWholeFile(path, text, kMaxSettingsFile)) {
    const uint32_t err = GetLastError();
    // A missing file or folder gives an empty layer. Any other read error fails, with its
    // last-error value left in place.
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
  }
  ParseLayer(text, layer);
  return true;
}

const Settings::Line* Settings::FindIn(const Layer& layer, std::u16string_view section,
                                       std::u16string_view key) {
  // A later entry wins over an earlier one, as when the file is read in order.
  const Line* found = nullptr;
  // Every section with a matching name is scanned, so with duplicate "[a]" headers the last entry
  // across all of them wins. The pointer is into the layer and holds only while mutex_ is held and
  // the layer is unchanged.
  for (const Section& s : layer.sections) {
    if (s.name.empty() || !EqualsNoCaseAscii(s.name, section)) continue;
    for (const Line& l : s.lines) {
      if (!l.raw && EqualsNoCaseAscii(l.key, key)) found = &l;
    }
  }
  return found;
}

bool Settings::Load(std::u16string_view name) {
  // Separators and NUL are refused so the user file stays directly inside the config folder.
  if (name.empty() || HasAny(name, u"/\\") || name.find(u'\0') != std::u16string_view::npos) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const std::string program = ProgramFolder();
  const std::string config = UserConfigFolder();
  if (config.empty()) return false;
  return LoadFiles(program.empty() ? std::string() : program + "/tessaro.ini",
                   config + "/" + Utf16ToUtf8(name) + ".ini");
}

bool Settings::LoadFiles(const std::string& defaultsPath, const std::string& userPath) {
  Layer defaults, user;
  // Both files are read before the lock is taken, so a failed read leaves the previously loaded
  // layers and path as they were.
  if (!ReadLayer(defaultsPath, defaults) || !ReadLayer(userPath, user)) return false;
  std::lock_guard lock(mutex_);
  defaults_ = std::move(defaults);
  user_ = std::move(user);
  userPath_ = userPath;
  SetLastError(ERROR_SUCCESS);
  return true;
}

std::optional<std::u16string> Settings::Find(std::u16string_view section,
                                             std::u16string_view key) const {
  std::lock_guard lock(mutex_);
  // The value is copied out while the lock is held, since the Line it comes from may change once
  // the lock is released.
  if (const Line* l = FindIn(user_, section, key)) return l->value;
  if (const Line* l = FindIn(defaults_, section, key)) return l->value;
  return std::nullopt;
}

std::u16string Settings::GetString(std::u16string_view section, std::u16string_view key,
                                   std::u16string_view fallback) const {
  auto v = Find(section, key);
  return v ? *v : std::u16string(fallback);
}

int64_t Settings::GetInt(std::u16string_view section, std::u16string_view key,
                         int64_t fallback) const {
  const auto v = Find(section, key);
  if (!v) return fallback;
  std::u16string_view text = Trim(std::u16string_view(*v));
  bool negative = false;
  std::u16string_view digits = text;
  if (!digits.empty() && (digits[0] == u'-' || digits[0] == u'+')) {
    negative = digits[0] == u'-';
    digits.remove_prefix(1);
  }
  // "0x" counts as a prefix only when a digit position follows it, so "0x" alone is read as
  // decimal and gives the fallback.
  const bool hex =
      digits.size() > 2 && digits[0] == u'0' && (digits[1] == u'x' || digits[1] == u'X');
  if (hex) digits.remove_prefix(2);
  // A second sign or a blank after the prefix is refused here, so "--5" and "0x -1" give the
  // fallback.
  if (digits.empty() || digits[0] == u'-' || digits[0] == u'+' || IsBlank(digits[0])) {
    return fallback;
  }
  size_t end = 0;
  bool overflow = false;
  const uint64_t magnitude = Wcstoui64(digits, &end, hex ? 16 : 10, &overflow);
  if (end != digits.size() || overflow) return fallback;
  if (negative) {
    // The negative range reaches one further: "-9223372036854775808" gives 2^63, which passes and
    // becomes INT64_MIN through 0 - magnitude, while "-9223372036854775809" gives the fallback.
    if (magnitude > uint64_t{1} << 63) return fallback;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return fallback;
  return static_cast<int64_t>(magnitude);
}

bool Settings::SetString(std::u16string_view section, std::u16string_view key,
                         std::u16string_view value) {
  if (HasAny(section, kLineBreaksAndNul) || HasAny(key, kLineBreaksAndNul) ||
      HasAny(value, kLineBreaksAndNul)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  section = Trim(section);
  key = Trim(key);
  // Each check keeps the line reparsable: '=' in a key would move the split, a leading '[', ';' or
  // '#' would read back as a header or comment, and ']' would end a section header early.
  if (section.empty() || key.empty() || section.find(u']') != std::u16string_view::npos ||
      key.find(u'=') != std::u16string_view::npos || key[0] == u'[' || key[0] == u';' ||
      key[0] == u'#') {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const std::u16string stored(Trim(value));
  std::lock_guard lock(mutex_);
  // The match is the last entry, the one Find returns, and its value changes in place. Clearing
  // text makes Save rebuild it as "key=value".
  if (Line* l = const_cast<Line*>(FindIn(user_, section, key))) {
    l->value = stored;
    l->text.clear();
    return true;
  }
  Section* target = nullptr;
  for (Section& s : user_.sections) {
    if (!s.name.empty() && EqualsNoCaseAscii(s.name, section)) target = &s;
  }
  // With no section of that name, a headerless one is appended, which Save writes as "[name]". An
  // empty layer first gets the nameless preamble, so section 0 keeps the shape ParseLayer gives
  // it.
  if (!target) {
    if (user_.sections.empty()) user_.sections.push_back(Section());
    Section s;
    s.name = std::u16string(section);
    user_.sections.push_back(std::move(s));
    target = &user_.sections.back();
  }
  Line l;
  l.key = std::u16string(key);
  l.value = stored;
  // Keep the new entry before the blank lines that end the section.
  auto at = target->lines.end();
  // Example: with lines "a=1", "", " ", the position backs up past both blank raw lines, so the
  // new entry lands right after "a=1".
  while (at != target->lines.begin() && std::prev(at)->raw && Trim(std::prev(at)->text).empty()) {
    --at;
  }
  target->lines.insert(at, std::move(l));
  return true;
}

bool Settings::SetInt(std::u16string_view section, std::u16string_view key, int64_t value) {
  // std::to_string gives plain decimal, which GetInt reads back.
  return SetString(section, key, Widen(std::to_string(value)));
}

bool Settings::Remove(std::u16string_view section, std::u16string_view key) {
  std::lock_guard lock(mutex_);
  bool removed = false;
  for (Section& s : user_.sections) {
    if (s.name.empty() || !EqualsNoCaseAscii(s.name, section)) continue;
    // Every matching entry in every section of that name is erased, duplicates included; the
    // defaults layer is not touched.
    std::erase_if(s.lines, [&](const Line& l) {
      const bool match = !l.raw && EqualsNoCaseAscii(l.key, key);
      removed = removed || match;
      return match;
    });
  }
  if (!removed) return Fail(ERROR_FILE_NOT_FOUND);
  return true;
}

bool Settings::Save() const {
  std::string text;
  std::string path;
  {
    // The text is built while the lock is held and written after it is released, so file writing
    // does not hold up readers.
    std::lock_guard lock(mutex_);
    path = userPath_;
    text = user_.mark;
    for (const Section& s : user_.sections) {
      // Sections added by SetString have no stored header and get a rebuilt "[name]". Read
      // sections keep their header line, and the preamble gets none.
      if (!s.name.empty() && s.header.empty()) {
        text += '[';
        text += Utf16ToUtf8(s.name);
        text += ']';
      } else if (!s.name.empty()) {
        text += s.header;
      }
      if (!s.name.empty()) text += "\n";
      for (const Line& l : s.lines) {
        text +=
            (l.raw || !l.text.empty()) ? l.text : Utf16ToUtf8(l.key) + "=" + Utf16ToUtf8(l.value);
        text += "\n";
      }
    }
  }
  // No user path was stored by a load, so there is no file to write.
  if (path.empty()) return Fail(ERROR_INVALID_STATE);
  const size_t slash = path.find_last_of('/');
  // slash > 0 skips a file directly under "/", whose folder part would be empty.
  if (slash != std::string::npos && slash > 0 && !EnsurePrivateFolder(path.substr(0, slash))) {
    return false;
  }
  return WriteFileAtomic(path, text, 0600);
}

std::vector<int> Settings::BadLines(bool userLayer) const {
  std::lock_guard lock(mutex_);
  return userLayer ? user_.badLines : defaults_.badLines;
}

Settings& ProcessSettings() {
  // Built once on first call as a function-local static and never deleted. If Load fails, the
  // object is still returned with empty layers and no user path, so Save on it fails.
  static Settings* settings = [] {
    auto* s = new Settings();
    s->Load();
    return s;
  }();
  return *settings;
}

}  // namespace platform
