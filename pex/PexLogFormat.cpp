/*
 * Expands printf-style conversions in a UTF-16 format text from a list of typed arguments, as
 * built by the header's MakeArg overloads. FormatArgs walks the format once: it copies plain
 * characters, turns %% into %, skips any run of l letters and consumes the next argument for each
 * conversion letter. AppendNumber writes decimal digits. An unknown conversion letter still
 * consumes its argument and shows <?>.
 */
#include "pex/PexLogFormat.h"

#include <string>

namespace pexlog_detail {
namespace {

void AppendNumber(std::u16string& out, unsigned long long v, bool negative) {
  // Twenty-four places are enough for the 20 digits of the largest unsigned 64-bit value.
  char16_t digits[24];
  int n = 0;
  // The do-while makes zero still give the single digit 0. Digits are stored least significant
  // first and written out in reverse: 305 is stored as 5, 0, 3 and appended as "305".
  do {
    digits[n++] = static_cast<char16_t>(u'0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) out.push_back(u'-');
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

std::u16string FormatArgs(std::u16string_view format, const std::vector<Arg>& args) {
  std::u16string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char16_t c = format[i];
    // A % as the very last character is copied as it is.
    if (c != u'%' || i + 1 >= format.size()) {
      out.push_back(c);
      continue;
    }
    std::size_t j = i + 1;
    if (format[j] == u'%') {
      out.push_back(u'%');
      i = j;
      continue;
    }
    while (j < format.size() && format[j] == u'l') ++j;
    // A trailing % followed only by l letters is copied unchanged from the % onward.
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    char16_t conv = format[j];
    i = j;
    // When the arguments run out, the conversion shows <?>. Because i was already moved to the
    // conversion letter, that letter is not copied.
    if (next >= args.size()) {
      out += u"<?>";
      continue;
    }
    const Arg& a = args[next++];
    switch (conv) {
      case u's':
        if (a.kind == Arg::kText) {
          out.append(a.text);
        } else {
          out += u"<?>";
        }
        break;
      case u'd':
      case u'i':
        if (a.kind == Arg::kSigned) {
          // The negation is done in unsigned arithmetic, so the smallest long long gives the
          // magnitude 9223372036854775808 without signed overflow.
          AppendNumber(out,
                       a.s < 0 ? 0ULL - static_cast<unsigned long long>(a.s)
                               : static_cast<unsigned long long>(a.s),
                       a.s < 0);
        } else if (a.kind == Arg::kUnsigned) {
          AppendNumber(out, a.u, false);
        } else {
          out += u"<?>";
        }
        break;
      case u'u':
        if (a.kind == Arg::kUnsigned) {
          AppendNumber(out, a.u, false);
        } else if (a.kind == Arg::kSigned) {
          // A negative signed value under %u prints its two's-complement bits: -1 prints as
          // 18446744073709551615.
          AppendNumber(out, static_cast<unsigned long long>(a.s), false);
        } else {
          out += u"<?>";
        }
        break;
      case u'p':
        if (a.kind == Arg::kPointer) {
          // Always sixteen upper-case hex digits, most significant nibble first, with no 0x
          // prefix.
          for (int shift = 60; shift >= 0; shift -= 4) {
            out.push_back(u"0123456789ABCDEF"[(a.u >> shift) & 0xF]);
          }
        } else {
          out += u"<?>";
        }
        break;
      default:
        out += u"<?>";
        break;
    }
  }
  return out;
}

}  // namespace pexlog_detail
