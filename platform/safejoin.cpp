/*
 * Turns a server-supplied path or name into a relative form that stays below a local base folder,
 * or refuses it with a SafeName reason. SafeRelativePath drops one leading separator, runs the
 * whole-string checks, then splits at either separator and checks each kept part before joining
 * with "/". SafeJoin adds the base and the unit limit, and CheckSingleName applies the same checks
 * to a name that must be one part. Every refusal sets the matching last-error value through
 * Refuse, and every success sets ERROR_SUCCESS.
 */
#include "platform/safejoin.h"

#include "platform/error.h"
#include "platform/text.h"

namespace platform {

namespace {

// Counted in UTF-8 bytes, not UTF-16 units: a part of 128 two-byte characters is 256 bytes and is
// refused at only 128 units.
constexpr size_t kMaxNameBytes = 255;

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// True for a letter then ':' at the start, as in "C:", "c:x" or "C:\x"; whatever follows the colon
// is not looked at.
bool IsDriveForm(std::u16string_view text) {
  if (text.size() < 2 || text[1] != u':') return false;
  const char16_t c = text[0];
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

SafeName Refuse(SafeName reason) {
  SetLastError(SafeNameError(reason));
  return reason;
}

// The checks that come before any splitting: NUL and absolute forms.
SafeName CheckWhole(std::u16string_view text) {
  // In SafeRelativePath a leading separator seen here is the second of two ("//x", "\\server"); in
  // CheckSingleName it is the first.
  if (text.find(u'\0') != std::u16string_view::npos) return SafeName::kNul;
  if (!text.empty() && IsSeparator(text[0])) return SafeName::kAbsolute;
  if (IsDriveForm(text)) return SafeName::kAbsolute;
  return SafeName::kOk;
}

// A drive form names another root on a Windows recipient wherever it
// stands ("a/C:x" is "C:x" below "a" only here), so every part is checked.
SafeName CheckPart(std::u16string_view part) {
  if (part == u"..") return SafeName::kParentRef;
  if (IsDriveForm(part)) return SafeName::kAbsolute;
  if (Utf16ToUtf8(part).size() > kMaxNameBytes) return SafeName::kTooLong;
  return SafeName::kOk;
}

}  // namespace

const char* SafeNameText(SafeName reason) {
  switch (reason) {
    case SafeName::kOk:
      return "ok";
    case SafeName::kEmpty:
      return "empty name";
    case SafeName::kParentRef:
      return "parent folder reference";
    case SafeName::kAbsolute:
      return "absolute path";
    case SafeName::kNul:
      return "NUL character";
    case SafeName::kTooLong:
      return "name too long";
    case SafeName::kSeparator:
      return "separator in name";
  }
  return "invalid name";
}

uint32_t SafeNameError(SafeName reason) {
  switch (reason) {
    case SafeName::kOk:
      return ERROR_SUCCESS;
    case SafeName::kTooLong:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return ERROR_INVALID_NAME;
  }
}

SafeName SafeRelativePath(std::u16string_view wirePath, std::u16string& relative) {
  relative.clear();
  // One leading separator is dropped: nested paths arrive as "/a/b" or
  // "\a\b" and are still meant below the base. Two of them start a share
  // name ("\\server"), which stays refused with the other absolute forms.
  if (!wirePath.empty() && IsSeparator(wirePath[0]) &&
      !(wirePath.size() > 1 && IsSeparator(wirePath[1]))) {
    wirePath.remove_prefix(1);
  }
  if (SafeName r = CheckWhole(wirePath); r != SafeName::kOk) return Refuse(r);
  std::u16string joined;
  size_t pos = 0;
  // "<=" lets the text after the last separator, or the whole text when there is none, become the
  // final part; pos then passes size and the loop ends. Example: "a//./b" splits into "a", "",
  // ".", "b" and yields "a/b".
  while (pos <= wirePath.size()) {
    size_t end = pos;
    while (end < wirePath.size() && !IsSeparator(wirePath[end])) ++end;
    const std::u16string_view part = wirePath.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == u".") continue;
    if (SafeName r = CheckPart(part); r != SafeName::kOk) return Refuse(r);
    if (!joined.empty()) joined.push_back(u'/');
    joined.append(part);
  }
  // Nothing kept, as for "/" or "./.", is refused rather than naming the base itself.
  if (joined.empty()) return Refuse(SafeName::kEmpty);
  relative = std::move(joined);
  SetLastError(ERROR_SUCCESS);
  return SafeName::kOk;
}

SafeName SafeJoin(std::u16string_view base, std::u16string_view wirePath, std::u16string& out,
                  size_t limit) {
  out.clear();
  if (base.empty()) return Refuse(SafeName::kEmpty);
  if (base.find(u'\0') != std::u16string_view::npos) return Refuse(SafeName::kNul);
  std::u16string relative;
  if (SafeName r = SafeRelativePath(wirePath, relative); r != SafeName::kOk) return r;
  std::u16string joined(base);
  // base is not empty here, so back() is valid; a base already ending in "/" gets no second one.
  if (joined.back() != u'/') joined.push_back(u'/');
  joined.append(relative);
  // Strictly under limit: with the default 260, a 259-unit joined path passes and a 260-unit one
  // is refused.
  if (joined.size() >= limit) return Refuse(SafeName::kTooLong);
  out = std::move(joined);
  SetLastError(ERROR_SUCCESS);
  return SafeName::kOk;
}

SafeName CheckSingleName(std::u16string_view name, size_t limit) {
  // CheckWhole runs first, so "/a" or "C:" is reported as kAbsolute, not kSeparator.
  if (SafeName r = CheckWhole(name); r != SafeName::kOk) return Refuse(r);
  if (name.empty() || name == u".") return Refuse(SafeName::kEmpty);
  for (char16_t c : name) {
    if (IsSeparator(c)) return Refuse(SafeName::kSeparator);
  }
  if (SafeName r = CheckPart(name); r != SafeName::kOk) return Refuse(r);
  if (name.size() >= limit) return Refuse(SafeName::kTooLong);
  SetLastError(ERROR_SUCCESS);
  return SafeName::kOk;
}

}  // namespace platform
