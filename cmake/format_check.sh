#!/bin/sh
# CTest format.check: every tracked C and C++ source is laid out as `make format` lays it.
# Prints the first offending lines and fails when one is not.
cd "$(dirname "$0")/.." || exit 1
command -v clang-format >/dev/null || { echo "clang-format is missing (scripts/setup.sh installs it)"; exit 1; }
out=$(git ls-files -z '*.c' '*.cpp' '*.h' '*.inc' | xargs -0 clang-format --dry-run -Werror --style=file 2>&1)
if [ -n "$out" ]; then
  printf '%s\n' "$out" | head -n 40
  echo "not formatted: $(printf '%s\n' "$out" | grep -c 'error:') places; run make format"
  exit 1
fi
echo "$(git ls-files '*.c' '*.cpp' '*.h' '*.inc' | wc -l) files formatted"
