#!/bin/sh
# The engine modules share the program's core: every symbol a module names that the
# program defines is exported by the program, so the module's references bind to the
# program's copy (one set of statics, one core); and every symbol a module leaves
# undefined is found in the program's exports or in a library the module loads. A
# symbol missing from the program's export list would otherwise only show at a user's
# first connect, or as a second copy of some state.
#   module_symbols_test.sh PROGRAM MODULE...
set -eu
program=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
names() { awk 'NF >= 2 { n = ($1 == "U" || $1 == "w" || $1 == "v") ? $2 : $3; sub(/@.*/, "", n); print n }'; }
libraries() { ldd "$1" | awk '$3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'; }
nm --defined-only --extern-only "$program" | names | sort -u > "$work/program"
nm -D --defined-only "$program" | names | sort -u > "$work/exported"
status=0
for module in "$@"; do
  nm -D --defined-only "$module" | names | sort -u > "$work/defines"
  [ -s "$work/defines" ] || { echo "no symbols read from $module" >&2; exit 1; }
  hidden=$(comm -12 "$work/defines" "$work/program" | comm -23 - "$work/exported")
  for library in $(libraries "$module"); do nm -D --defined-only "$library" | names; done |
    sort -u - "$work/exported" > "$work/available"
  # Weak references (w, v) may stay unresolved.
  missing=$(nm -D --undefined-only "$module" | awk '$1 == "U"' | names | sort -u |
    comm -23 - "$work/available")
  if [ -n "$hidden" ]; then
    echo "$(basename "$module") has its own copy of symbols the program does not export:" >&2
    echo "$hidden" | head -20 >&2
    status=1
  fi
  if [ -n "$missing" ]; then
    echo "$(basename "$module") needs symbols nothing in its scope defines:" >&2
    echo "$missing" | head -20 >&2
    status=1
  fi
done
exit $status
