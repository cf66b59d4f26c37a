#!/usr/bin/env bash
# Source checks that scripts/test.sh runs before building:
#  1. formatting: clang-format (.clang-format at the top) would change nothing
#     in a C++ source;
#  2. product code calls none of the unbounded or shell-running C functions
#     sprintf, vsprintf, strcpy, strcat, gets, system, popen (comments and
#     string literals do not count);
#  3. wording: no text file, comments and literals included, and no file's
#     name uses the words this project's texts keep out (the patterns of
#     `words` below: a few words and file names for outside documents,
#     "Part" with a number or standing for one, a section sign with a
#     number). Third-party text is exempt when scripts/check-source-allow.txt
#     (or the file CHECK_SOURCE_ALLOW names) lists it: one glob of paths
#     from the top folder per line, "#" starts a comment.
# Without arguments it checks the files git tracks or would add (untracked
# files that are not ignored; outside git, every file but the build and
# install folders): the C++ sources for checks 1 and 2, every text file and
# every file's name for check 3. With arguments, those files only.
# Product code is everything outside tests/, testing/ and bench/.
# Exits non-zero when a check fails, naming each file and line.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$#" -gt 0 ]; then
  all=("$@")
elif git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  mapfile -t all < <(git ls-files --cached --others --exclude-standard |
    sort -u | while read -r f; do [ -f "$f" ] && echo "$f"; done)
else
  # Not a git checkout: every file outside the build and install folders.
  mapfile -t all < <(find . \( -path ./build -o -path ./dist -o -path ./.git \) -prune -o \
    -type f -print | sed 's|^\./||' | sort)
fi

files=()
for f in "${all[@]}"; do
  case "$f" in
    *.h | *.hpp | *.cpp | *.cc) files+=("$f") ;;
  esac
done
if [ "${#all[@]}" -eq 0 ]; then
  echo "check-source: no files" >&2
  exit 1
fi

status=0

if [ "${#files[@]}" -gt 0 ] &&
  ! clang-format --dry-run --Werror --style="file:$PWD/.clang-format" "${files[@]}"; then
  echo "check-source: formatting differs; run clang-format -i on the files above" >&2
  status=1
fi

product=()
for f in "${files[@]}"; do
  case "$f" in
    tests/* | testing/* | bench/*) ;;
    *) product+=("$f") ;;
  esac
done

if [ "${#product[@]}" -gt 0 ]; then
  # Blanks comments, string and character literals (raw strings and prefixes
  # included, newlines kept so line numbers stay), then looks for the calls.
  if ! perl -e '
    my $banned = qr/\b(sprintf|vsprintf|strcpy|strcat|gets|system|popen)\s*\(/;
    my $found = 0;
    for my $file (@ARGV) {
      open(my $in, "<", $file) or die "check-source: cannot read $file\n";
      local $/;
      my $text = <$in>;
      close($in);
      $text =~ s{
          R"([^()\\\s"]{0,16})\(.*?\)\1"
        | "(?:\\.|[^"\\\n])*"
        | (?<![0-9A-Za-z_])(?:u8|u|U|L)?\x27(?:\\.|[^\x27\\\n])*\x27
        | //[^\n]*
        | /\*.*?\*/
      }{ my $m = $&; my $n = ($m =~ tr/\n//); " " . ("\n" x $n) }gsex;
      my $line = 0;
      for my $l (split /\n/, $text, -1) {
        ++$line;
        while ($l =~ /$banned/g) {
          print STDERR "$file:$line: banned call $1()\n";
          $found = 1;
        }
      }
    }
    exit $found;
  ' "${product[@]}"; then
    echo "check-source: product code calls a banned function (use the bounded or" \
      "non-shell forms: snprintf, platform/format.h, std::string, posix_spawn)" >&2
    status=1
  fi
fi

# Check 3 over the text files that no allow-list glob names.
allow="${CHECK_SOURCE_ALLOW:-scripts/check-source-allow.txt}"
globs=()
if [ -f "$allow" ]; then
  while IFS= read -r glob || [ -n "$glob" ]; do
    glob="${glob%%#*}"
    glob="${glob#"${glob%%[![:space:]]*}"}"
    glob="${glob%"${glob##*[![:space:]]}"}"
    [ -n "$glob" ] && globs+=("$glob")
  done < "$allow"
fi
texts=()
for f in "${all[@]}"; do
  exempt=0
  for glob in "${globs[@]}"; do
    # shellcheck disable=SC2053  # the glob is a pattern on purpose
    if [[ "$f" == $glob ]]; then
      exempt=1
      break
    fi
  done
  [ "$exempt" -eq 0 ] && texts+=("$f")
done

if [ "${#texts[@]}" -gt 0 ]; then
  if ! perl -e '
    # Letters in brackets keep this file from matching its own patterns.
    my @words = (
      # Also joined to a name: sp[e]c_limits, kMaxSp[e]cValue, SP[E]C_MAX. A
      # lower-case "s" starts the word after anything but a letter, a capital
      # "S" after anything but a capital (the next word of a camel-case
      # name); the word ends before anything but a lower-case letter (all
      # capitals: before anything but a letter), so that "inspect",
      # "aspectRatio", "specified" and "SPECIAL" stay ordinary words.
      qr/((?:(?<![A-Za-z])s|(?<![A-Z])S)p[e]c(?:s|ifications?)?(?![a-z]))/,
      qr/((?<![A-Z])SP[E]C(?:S|IFICATIONS?)?(?![A-Za-z]))/,
      qr/\b(P[a]rts?\s*[0-9])/,
      qr/\b(p[a]rts?\s*[0-9]+\.[0-9])/i,
      qr/\b((?i:the|a|an|this|that|these|those|its|their|each|every|both|all|other|which|whose)\s+P[a]rts?)\b/,
      qr/\b(pi[e]ce-?0[0-9])/i,
      qr/\b(overvi[e]w\.md)\b/i,
      # The section sign (UTF-8 C2 A7) with a number.
      qr/(\xC2\xA7\s*[0-9])/,
    );
    my $found = 0;
    for my $file (@ARGV) {
      for my $word (@words) {
        while ($file =~ /$word/g) {
          print STDERR "$file: banned word \"$1\" in the file name\n";
          $found = 1;
        }
      }
      next if -B $file;
      open(my $in, "<", $file) or die "check-source: cannot read $file\n";
      my $line = 0;
      while (my $l = <$in>) {
        ++$line;
        for my $word (@words) {
          while ($l =~ /$word/g) {
            print STDERR "$file:$line: banned word \"$1\"\n";
            $found = 1;
          }
        }
      }
      close($in);
    }
    exit $found;
  ' "${texts[@]}"; then
    echo "check-source: reword the lines above as this system's own text, or list" \
      "third-party text in scripts/check-source-allow.txt" >&2
    status=1
  fi
fi

if [ "$status" -eq 0 ]; then
  echo "check-source: ${#files[@]} files formatted, no banned call, ${#texts[@]} texts worded"
fi
exit "$status"
