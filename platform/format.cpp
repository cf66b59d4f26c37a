/*
 * Renders printf-style text into UTF-16 with one parser, FormatCore, which walks the format,
 * builds a FormatDirective per conversion and asks an ArgSource for each "*" value and each
 * conversion's argument. PackSource hands out arguments already captured with their types, in
 * order. VaSource pulls them from a copied va_list, using the conversion and length modifier to
 * pick the C type. Render checks that the argument's kind fits the conversion and either calls an
 * Append* helper or writes a "%!c(type)" marker. The narrow entry points turn the UTF-8 format
 * into UTF-16 first and convert the result back to UTF-8.
 */
#include "platform/format.h"

#include <cstdio>
#include <vector>

#include "platform/text.h"

namespace platform {

namespace {

using format_detail::ArgKind;
using format_detail::FormatArg;

// Length modifiers as parsed. For integers ReadInteger treats kL, kWide and kBigL like kNone,
// reading 32 bits.
enum class Length : uint8_t { kNone, kHH, kH, kL, kLL, kBigL, kSize, kWide };

// One parsed conversion: "%" flags width precision length conversion.
struct FormatDirective {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool hash = false;
  // -1 means no width was written; an explicit 0 from ReadNumber is kept.
  int width = -1;
  // -1 means no precision; "." alone gives 0.
  int precision = -1;
  Length length = Length::kNone;
  char16_t conv = 0;
};

// Where the arguments come from: the typed pack or a va_list. Each source
// answers what the conversion asks for.
class ArgSource {
 public:
  virtual ~ArgSource() = default;
  // The argument for a conversion; false when there is none left.
  virtual bool Next(const FormatDirective& fs, FormatArg& out) = 0;
  // The argument of a "*" width or precision; false when missing or not an
  // integer (then `typeName` names what was found).
  virtual bool NextInt(int& out, const char*& typeName) = 0;
};

// Ignores the directive and hands out arguments strictly in order, so a "*" value takes the next
// argument and moves every later conversion one place on.
class PackSource final : public ArgSource {
 public:
  explicit PackSource(std::span<const FormatArg> args) : args_(args) {}

  bool Next(const FormatDirective&, FormatArg& out) override {
    if (pos_ >= args_.size()) return false;
    out = args_[pos_++];
    return true;
  }

  bool NextInt(int& out, const char*& typeName) override {
    if (pos_ >= args_.size()) {
      typeName = "MISSING";
      return false;
    }
    const FormatArg& a = args_[pos_++];
    typeName = a.typeName;
    // The argument is consumed even when it is not an integer, so the following conversion takes
    // the one after it.
    if (a.kind != ArgKind::kSigned && a.kind != ArgKind::kUnsigned) return false;
    out = static_cast<int>(a.i);
    return true;
  }

 private:
  std::span<const FormatArg> args_;
  size_t pos_ = 0;
};

class VaSource final : public ArgSource {
 public:
  // Works on its own copy of the list, ended in the destructor; the caller still ends its own
  // va_list. Copying is deleted because each va_copy needs exactly one va_end.
  explicit VaSource(va_list args) { va_copy(args_, args); }
  ~VaSource() override { va_end(args_); }
  VaSource(const VaSource&) = delete;
  VaSource& operator=(const VaSource&) = delete;

  bool Next(const FormatDirective& fs, FormatArg& out) override {
    // Cleared first so no field from a previous argument carries over.
    out = FormatArg{};
    switch (fs.conv) {
      case u'd':
      case u'i':
        out.kind = ArgKind::kSigned;
        out.typeName = "int";
        ReadInteger(fs.length, true, out);
        return true;
      case u'u':
      case u'o':
      case u'x':
      case u'X':
        out.kind = ArgKind::kUnsigned;
        out.typeName = "unsigned";
        ReadInteger(fs.length, false, out);
        return true;
      case u'c':
        out.kind = ArgKind::kChar;
        out.typeName = "char";
        out.size = 2;
        out.u = static_cast<uint16_t>(va_arg(args_, int));
        out.i = static_cast<int64_t>(out.u);
        return true;
      case u's':
      case u'S': {
        // %S and %hs are narrow; %s, %ls and %ws are UTF-16.
        const bool narrow = (fs.conv == u'S') != (fs.length == Length::kH);
        if (narrow) {
          const char* s = va_arg(args_, const char*);
          out = format_detail::MakeArg(s);
        } else {
          const char16_t* s = va_arg(args_, const char16_t*);
          out = format_detail::MakeArg(s);
        }
        return true;
      }
      // %n still reads its pointer so later arguments stay in step; FormatCore prints a marker and
      // never writes through it.
      case u'p':
      case u'n':
        out.kind = ArgKind::kPointer;
        out.typeName = "pointer";
        out.p = va_arg(args_, const void*);
        return true;
      // Reached only for f F e E g G a A, because FormatCore calls Next only after IsConversion
      // passed.
      default:  // floating point
        out.kind = ArgKind::kDouble;
        out.typeName = "double";
        if (fs.length == Length::kBigL) {
          out.d = va_arg(args_, long double);
        } else {
          out.d = va_arg(args_, double);
        }
        return true;
    }
  }

  // A va_list carries no type or count, so this always succeeds; a missing argument cannot be
  // noticed here.
  bool NextInt(int& out, const char*& typeName) override {
    typeName = "int";
    out = va_arg(args_, int);
    return true;
  }

 private:
  // hh and h read an int, as default promotion passes it, and narrow it. For example -1 with %hhu
  // becomes 255 with size 1. ll, j, z and t read a long long of 8 bytes.
  void ReadInteger(Length length, bool isSigned, FormatArg& out) {
    int64_t value;
    uint8_t size;
    switch (length) {
      case Length::kHH:
        value = isSigned ? static_cast<signed char>(va_arg(args_, int))
                         : static_cast<unsigned char>(va_arg(args_, int));
        size = 1;
        break;
      case Length::kH:
        value = isSigned ? static_cast<int16_t>(va_arg(args_, int))
                         : static_cast<uint16_t>(va_arg(args_, int));
        size = 2;
        break;
      case Length::kLL:
      case Length::kSize:
        value = va_arg(args_, long long);
        size = 8;
        break;
      default:  // int and the 32-bit long
        value = isSigned ? static_cast<int64_t>(va_arg(args_, int))
                         : static_cast<int64_t>(va_arg(args_, unsigned int));
        size = 4;
        break;
    }
    out.size = size;
    out.i = value;
    // u keeps the two's-complement bits; AppendInteger reads them again at the stored size.
    out.u = static_cast<uint64_t>(value);
  }

  va_list args_;
};

void AppendAscii(std::u16string& out, std::string_view s) {
  // Widens each byte to one unit with no UTF-8 decoding; callers pass number text from snprintf
  // and type names.
  for (char c : s) out.push_back(static_cast<unsigned char>(c));
}

void AppendMarker(std::u16string& out, char16_t conv, std::string_view what) {
  // For example conv 'd' with "string" gives "%!d(string)".
  out += u"%!";
  out.push_back(conv);
  out.push_back(u'(');
  AppendAscii(out, what);
  out.push_back(u')');
}

// Pads `body` (preceded by `prefix`) to the fs's width.
void AppendPadded(std::u16string& out, const FormatDirective& fs, std::u16string_view prefix,
                  std::u16string_view body, bool zeroPadAllowed) {
  // Example: width 6 with prefix "-" and body "42" gives a pad of 3, so "   -42", with "0"
  // "-00042", with "-" "-42   ". Zeros go after the prefix so the sign and "0x" stay in front.
  const size_t len = prefix.size() + body.size();
  const size_t width = fs.width > 0 ? static_cast<size_t>(fs.width) : 0;
  const size_t pad = width > len ? width - len : 0;
  if (fs.minus) {
    out += prefix;
    out += body;
    out.append(pad, u' ');
  } else if (fs.zero && zeroPadAllowed) {
    out += prefix;
    out.append(pad, u'0');
    out += body;
  } else {
    out.append(pad, u' ');
    out += prefix;
    out += body;
  }
}

// The value of an integer argument at its own size, as signed or unsigned.
uint64_t Truncate(uint64_t v, uint8_t size) {
  // Size 0 or 8 leaves v unchanged. For example 0x12345 at size 2 gives 0x2345.
  return size >= 8 || size == 0 ? v : v & ((uint64_t{1} << (size * 8)) - 1);
}

int64_t SignExtend(uint64_t v, uint8_t size) {
  if (size >= 8 || size == 0) return static_cast<int64_t>(v);
  const unsigned bits = size * 8u;
  const uint64_t m = uint64_t{1} << (bits - 1);
  v = Truncate(v, size);
  // XOR then subtract the sign bit. At size 1, 0xFF gives (0x7F - 0x80) = -1.
  return static_cast<int64_t>((v ^ m) - m);
}

void AppendInteger(std::u16string& out, const FormatDirective& fs, const FormatArg& a) {
  const bool isSigned = fs.conv == u'd' || fs.conv == u'i';
  // Smaller integers are promoted to int first, as in a C call; the
  // conversion then reads the promoted value as signed or unsigned.
  const uint8_t size = a.size < 4 ? 4 : a.size;
  bool negative = false;
  uint64_t magnitude;
  if (isSigned) {
    const int64_t v = SignExtend(a.u, size);
    negative = v < 0;
    // Negating in unsigned arithmetic keeps INT64_MIN from overflowing; its magnitude becomes
    // 2^63.
    magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  } else {
    magnitude = Truncate(a.u, size);
  }
  unsigned base = 10;
  const char* digitSet = "0123456789abcdef";
  if (fs.conv == u'x') base = 16;
  if (fs.conv == u'X') base = 16, digitSet = "0123456789ABCDEF";
  if (fs.conv == u'o') base = 8;

  char16_t buf[64];
  size_t n = 0;
  // Digits are produced last first; 64 slots cover the 22 octal digits of a 64-bit value. Zero
  // produces no digits, so precision 0 prints nothing for 0, while the default minimum of 1 prints
  // "0".
  for (uint64_t v = magnitude; v != 0; v /= base) buf[n++] = digitSet[v % base];
  std::u16string digits;
  const size_t minDigits = fs.precision >= 0 ? static_cast<size_t>(fs.precision) : 1;
  if (n < minDigits) digits.append(minDigits - n, u'0');
  while (n > 0) digits.push_back(buf[--n]);
  // Adds the octal "0" only when the digits do not already start with one.
  if (fs.hash && base == 8 && (digits.empty() || digits[0] != u'0')) digits.insert(0, u"0");

  std::u16string prefix;
  if (negative) {
    prefix = u"-";
  } else if (isSigned && fs.plus) {
    prefix = u"+";
  } else if (isSigned && fs.space) {
    prefix = u" ";
  }
  // As in C, "0x" is added only for a non-zero value.
  if (fs.hash && base == 16 && magnitude != 0) prefix += fs.conv == u'X' ? u"0X" : u"0x";
  // Zero padding applies only without a precision, as in C, where the precision already fixes the
  // leading zeros.
  AppendPadded(out, fs, prefix, digits, fs.precision < 0);
}

void AppendPointer(std::u16string& out, const FormatDirective& fs, uint64_t value) {
  char16_t digits[16];
  // Always 16 upper-case digits, filled from the right; an all-ones value, such as int -1, prints
  // FFFFFFFFFFFFFFFF. The "0" flag is ignored.
  for (int i = 15; i >= 0; --i, value >>= 4) digits[i] = u"0123456789ABCDEF"[value & 0xF];
  AppendPadded(out, fs, u"", std::u16string_view(digits, 16), false);
}

void AppendDouble(std::u16string& out, const FormatDirective& fs, long double value) {
  const bool isLong = fs.length == Length::kBigL;
  // The fs is rebuilt from parsed parts only, so the C formatter never
  // sees anything but one well-formed floating-point conversion.
  std::string f = "%";
  if (fs.minus) f += '-';
  if (fs.plus) f += '+';
  if (fs.space) f += ' ';
  if (fs.zero) f += '0';
  if (fs.hash) f += '#';
  if (fs.width > 0) f += std::to_string(fs.width);
  if (fs.precision >= 0) {
    f += '.';
    f += std::to_string(fs.precision);
  }
  if (isLong) f += 'L';
  // conv is one of fFeEgGaA here, so narrowing it to char keeps it.
  f += static_cast<char>(fs.conv);
  auto print = [&](char* buf, size_t size) {
    return isLong ? std::snprintf(buf, size, f.c_str(), value)
                  : std::snprintf(buf, size, f.c_str(), static_cast<double>(value));
  };
  char small[128];
  // snprintf returns the full length needed. Output that fits the stack buffer is used as is;
  // otherwise a heap buffer of n+1 gets a second call. A negative result drops the conversion
  // without output.
  const int n = print(small, sizeof(small));
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(small)) {
    AppendAscii(out, std::string_view(small, n));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  print(big.data(), big.size());
  AppendAscii(out, std::string_view(big.data(), n));
}

void AppendText(std::u16string& out, const FormatDirective& fs, const FormatArg& a) {
  std::u16string converted;
  std::u16string_view text;
  if (a.null) {
    text = u"(null)";
  } else if (a.kind == ArgKind::kText16) {
    text = a.text16;
  } else {
    converted = Utf8ToUtf16(a.text8);
    text = converted;
  }
  // The precision counts UTF-16 units after conversion, not characters.
  if (fs.precision >= 0 && text.size() > static_cast<size_t>(fs.precision)) {
    text = text.substr(0, static_cast<size_t>(fs.precision));
  }
  AppendPadded(out, fs, u"", text, false);
}

void AppendChar(std::u16string& out, const FormatDirective& fs, uint64_t value) {
  std::u16string c;
  // Above 0xFFFF the value becomes a surrogate pair: 0x1F600 gives v = 0xF600, so 0xD83D then
  // 0xDE00. Beyond 0x10FFFF it prints U+FFFD; anything lower is one unit as given.
  if (value >= 0x10000 && value <= 0x10FFFF) {
    const uint64_t v = value - 0x10000;
    c.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
    c.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
  } else if (value > 0x10FFFF) {
    c.push_back(u'\uFFFD');
  } else {
    c.push_back(static_cast<char16_t>(value));
  }
  AppendPadded(out, fs, u"", c, false);
}

bool IsInteger(ArgKind k) {
  // kChar counts, so %d of a character prints its code.
  return k == ArgKind::kSigned || k == ArgKind::kUnsigned || k == ArgKind::kChar;
}

// Renders one argument for one conversion, or a marker when they do not fit.
void Render(std::u16string& out, const FormatDirective& fs, const FormatArg& a) {
  switch (fs.conv) {
    case u'd':
    case u'i':
    case u'u':
    case u'o':
    case u'x':
    case u'X':
      if (!IsInteger(a.kind)) return AppendMarker(out, fs.conv, a.typeName);
      return AppendInteger(out, fs, a);
    case u'c':
      if (!IsInteger(a.kind)) return AppendMarker(out, fs.conv, a.typeName);
      // The character is cut to its own size first, so a char keeps only its byte.
      return AppendChar(out, fs, Truncate(a.u, a.size));
    case u's':
    case u'S':
      // nullptr is captured as a null pointer and prints "(null)"; any other pointer gets a
      // marker.
      if (a.kind == ArgKind::kPointer && a.null) return AppendText(out, fs, a);  // nullptr
      if (a.kind != ArgKind::kText16 && a.kind != ArgKind::kText8) {
        return AppendMarker(out, fs.conv, a.typeName);
      }
      return AppendText(out, fs, a);
    case u'p':
      // An integer handle is widened to pointer size as a cast would do
      // (sign-extended when signed, so -1 shows as all F).
      if (a.kind == ArgKind::kSigned || a.kind == ArgKind::kUnsigned) {
        return AppendPointer(out, fs, a.u);
      }
      if (a.kind == ArgKind::kChar || a.kind == ArgKind::kDouble) {
        return AppendMarker(out, fs.conv, a.typeName);
      }
      // Text arguments also arrive here and show their data address, which MakeArg stores in p.
      return AppendPointer(out, fs, reinterpret_cast<uintptr_t>(a.p));
    default:  // floating point
      // No numeric conversion: an integer given to %f prints a marker.
      if (a.kind != ArgKind::kDouble) return AppendMarker(out, fs.conv, a.typeName);
      return AppendDouble(out, fs, a.d);
  }
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The largest width or precision taken, whether written in the format or
// passed for a "*": a larger one would only make the text huge.
constexpr int kMaxField = 100000;

// Reads a decimal number, capped at kMaxField.
int ReadNumber(std::u16string_view fmt, size_t& i) {
  int v = 0;
  while (i < fmt.size() && IsDigit(fmt[i])) {
    // Accumulation stops once v reaches kMaxField, but the digits are still consumed. "1234567"
    // stops at 123456 and returns 100000. The product never exceeds 999999.
    if (v < kMaxField) v = v * 10 + (fmt[i] - u'0');
    ++i;
  }
  return v > kMaxField ? kMaxField : v;
}

Length ReadLength(std::u16string_view fmt, size_t& i) {
  // Lookahead past the end reads NUL, so "%h" at the end of the format is safe.
  auto at = [&](size_t k) -> char16_t { return i + k < fmt.size() ? fmt[i + k] : u'\0'; };
  switch (at(0)) {
    case u'h':
      if (at(1) == u'h') return i += 2, Length::kHH;
      return i += 1, Length::kH;
    case u'l':
      if (at(1) == u'l') return i += 2, Length::kLL;
      return i += 1, Length::kL;
    case u'q':
      return i += 1, Length::kLL;
    case u'L':
      return i += 1, Length::kBigL;
    case u'j':
    case u'z':
    case u't':
      return i += 1, Length::kSize;
    case u'w':
      return i += 1, Length::kWide;
    case u'I':
      // "I64" means 64 bits, "I32" means the default, and a lone "I" is pointer-sized.
      if (at(1) == u'6' && at(2) == u'4') return i += 3, Length::kLL;
      if (at(1) == u'3' && at(2) == u'2') return i += 3, Length::kNone;
      return i += 1, Length::kSize;
    default:
      return Length::kNone;
  }
}

bool IsConversion(char16_t c) {
  // Any other character ends the directive without a conversion, and the text is copied unchanged.
  return std::u16string_view(u"diuoxXcsSpnfFeEgGaA").find(c) != std::u16string_view::npos;
}

std::u16string FormatCore(std::u16string_view fmt, ArgSource& source) {
  std::u16string out;
  out.reserve(fmt.size() + 32);
  size_t i = 0;
  while (i < fmt.size()) {
    const char16_t c = fmt[i];
    if (c != u'%') {
      // Literal text is copied in whole runs up to the next '%'.
      const size_t next = fmt.find(u'%', i);
      const size_t end = next == std::u16string_view::npos ? fmt.size() : next;
      out.append(fmt.substr(i, end - i));
      i = end;
      continue;
    }
    const size_t start = i++;
    if (i < fmt.size() && fmt[i] == u'%') {
      out.push_back(u'%');
      ++i;
      continue;
    }
    FormatDirective fs;
    // Flags may come in any order and may repeat.
    for (; i < fmt.size(); ++i) {
      const char16_t f = fmt[i];
      if (f == u'-') {
        fs.minus = true;
      } else if (f == u'+') {
        fs.plus = true;
      } else if (f == u' ') {
        fs.space = true;
      } else if (f == u'0') {
        fs.zero = true;
      } else if (f == u'#') {
        fs.hash = true;
      } else {
        break;
      }
    }
    std::string starProblem;
    // As in C, a "*" value is taken before the conversion's own argument.
    if (i < fmt.size() && fmt[i] == u'*') {
      ++i;
      int w = 0;
      const char* typeName = "";
      if (source.NextInt(w, typeName)) {
        if (w < 0) {
          fs.minus = true;
          // A negative width left-justifies. INT32_MIN cannot be negated, so it maps to INT32_MAX,
          // which the next line caps at kMaxField.
          w = w == INT32_MIN ? INT32_MAX : -w;
        }
        fs.width = w > kMaxField ? kMaxField : w;
      } else {
        starProblem = typeName;
      }
    } else if (i < fmt.size() && IsDigit(fmt[i])) {
      fs.width = ReadNumber(fmt, i);
    }
    if (i < fmt.size() && fmt[i] == u'.') {
      ++i;
      if (i < fmt.size() && fmt[i] == u'*') {
        ++i;
        int p = 0;
        const char* typeName = "";
        if (source.NextInt(p, typeName)) {
          // A negative "*" precision means none was given.
          fs.precision = p < 0 ? -1 : (p > kMaxField ? kMaxField : p);
        } else {
          starProblem = typeName;
        }
      } else {
        fs.precision = ReadNumber(fmt, i);
      }
    }
    fs.length = ReadLength(fmt, i);
    // Example: with "%5y", "%5" is copied here and "y" is copied as literal text on the next pass;
    // a lone trailing "%" comes out unchanged. A "*" value already taken stays consumed.
    if (i >= fmt.size() || !IsConversion(fmt[i])) {
      // Not a conversion: the text stands as it was written.
      out.append(fmt.substr(start, i - start));
      continue;
    }
    fs.conv = fmt[i++];
    // The conversion then takes no argument of its own.
    if (!starProblem.empty()) {
      AppendMarker(out, u'*', starProblem);
      continue;
    }
    FormatArg arg;
    if (!source.Next(fs, arg)) {
      AppendMarker(out, fs.conv, "MISSING");
      continue;
    }
    // The argument was taken so that later conversions stay in step, but nothing is written
    // through it.
    if (fs.conv == u'n') {
      AppendMarker(out, u'n', "UNSUPPORTED");
      continue;
    }
    Render(out, fs, arg);
  }
  return out;
}

}  // namespace

namespace format_detail {

std::u16string FormatPacked(std::u16string_view fmt, std::span<const FormatArg> args) {
  PackSource source(args);
  return FormatCore(fmt, source);
}

}  // namespace format_detail

std::string FormatNarrowPacked(std::string_view fmt, std::span<const FormatArg> args) {
  PackSource source(args);
  // UTF-8 text arguments are converted one by one in AppendText, not here.
  return Utf16ToUtf8(FormatCore(Utf8ToUtf16(fmt), source));
}

std::u16string FormatV(const char16_t* fmt, va_list args) {
  // A null format gives an empty result without touching the arguments.
  if (fmt == nullptr) return {};
  VaSource source(args);
  return FormatCore(fmt, source);
}

std::string FormatV(const char* fmt, va_list args) {
  if (fmt == nullptr) return {};
  VaSource source(args);
  return Utf16ToUtf8(FormatCore(Utf8ToUtf16(fmt), source));
}

std::u16string FormatC(const char16_t* fmt, ...) {
  va_list args;
  // The list starts after fmt; FormatV works on a copy, and this function ends the original.
  va_start(args, fmt);
  std::u16string out = FormatV(fmt, args);
  va_end(args);
  return out;
}

std::string FormatC(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = FormatV(fmt, args);
  va_end(args);
  return out;
}

}  // namespace platform
