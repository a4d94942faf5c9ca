#!/bin/sh
# Installs the Debian packages the build and the tests need, only those that are missing.
# Idempotent; run as root on Debian 12 (make run and make test call it).
set -e
PKGS="build-essential cmake g++ googletest libgtest-dev libgmock-dev zlib1g-dev libpri-dev
      python3 python3-pytest python3-scapy iproute2 util-linux tshark
      gcc-arm-linux-gnueabi g++-arm-linux-gnueabi linux-headers-amd64"

missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if ! dpkg --print-foreign-architectures | grep -qx armel; then
  dpkg --add-architecture armel
  need_update=1
fi
if [ -n "$missing" ]; then
  echo "setup: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections 2>/dev/null || true
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
elif [ -n "${need_update:-}" ]; then
  apt-get update -qq
fi

# zlib for the ARM cross build: the armel packages are unpacked into a private sysroot
# (installing them through dpkg would tie the host's libc version to the armel one).
SYSROOT=/opt/vexa-armel
if [ ! -f $SYSROOT/usr/include/zlib.h ]; then
  [ -n "${need_update:-}" ] && apt-get update -qq
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download -qq zlib1g:armel zlib1g-dev:armel 2>/dev/null)
  mkdir -p $SYSROOT
  for d in "$tmp"/*.deb; do dpkg-deb -x "$d" $SYSROOT; done
  rm -rf "$tmp"
fi

