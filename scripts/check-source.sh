#!/usr/bin/env bash
# Source checks that scripts/test.sh runs before building:
#  1. formatting: clang-format (.clang-format at the top) would change nothing;
#  2. product code calls none of the unbounded or shell-running C functions
#     sprintf, vsprintf, strcpy, strcat, gets, system, popen (comments and
#     string literals do not count).
# Without arguments it checks the C++ sources git tracks or would add
# (untracked files that are not ignored; outside git, every source but the
# build and install folders); with arguments, those files only.
# Product code is everything outside tests/, testing/ and bench/.
# Exits non-zero when a check fails, naming each file and line.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$#" -gt 0 ]; then
  files=("$@")
elif git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
    '*.h' '*.hpp' '*.cpp' '*.cc' | sort -u | while read -r f; do [ -f "$f" ] && echo "$f"; done)
else
  # Not a git checkout: every source outside the build and install folders.
  mapfile -t files < <(find . \( -path ./build -o -path ./dist -o -path ./.git \) -prune -o \
    -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) -print |
    sed 's|^\./||' | sort)
fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "check-source: no files" >&2
  exit 1
fi

status=0

if ! clang-format --dry-run --Werror --style="file:$PWD/.clang-format" "${files[@]}"; then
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

if [ "$status" -eq 0 ]; then
  echo "check-source: ${#files[@]} files formatted, no banned call"
fi
exit "$status"
