#!/bin/sh
# Builds isacmod as a loadable module against the installed distribution kernel headers
# (compile only: the module is never loaded here).
set -e
kdir=$(ls -d /lib/modules/*/build 2>/dev/null | head -n 1)
[ -n "$kdir" ] || kdir=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | head -n 1)
if [ ! -f isacmod/Kbuild ]; then
  echo "kmod-build: isacmod has no Kbuild yet"; exit 0
fi
if [ -z "$kdir" ]; then
  echo "kmod-build: no kernel headers found"; exit 1
fi
out=$(mktemp -d)
cp isacmod/*.c isacmod/*.h isacmod/Kbuild "$out"/
make -s -C "$kdir" M="$out" modules
echo "kmod-build: isacmod.ko built against $kdir"
rm -rf "$out"
