#!/bin/sh
# Installs the Debian packages the build and the tests need, only those that are missing.
# Idempotent; run as root on Debian 12 (make run and make test call it).
#
# The ARM cross build links zlib for armel. Debian's security archive no longer carries
# armel, so armel library packages cannot be installed next to the host's updated ones;
# instead the two zlib packages are fetched with apt-get download and unpacked into a
# private sysroot (ARMEL_SYSROOT) that cmake/arm-linux-gnueabi.cmake points at.
set -e
PKGS="build-essential cmake g++ googletest libgtest-dev libgmock-dev zlib1g-dev libpri-dev
      python3 python3-pytest python3-scapy iproute2 util-linux tshark
      gcc-arm-linux-gnueabi g++-arm-linux-gnueabi linux-headers-amd64 kmod
      libspandsp-dev libbcg729-dev libsrtp2-dev libssl-dev libarchive-dev
      ffmpeg tftpd-hpa python3-pyftpdlib curl chromium tmux
      apache2-utils qemu-user nftables clang clang-format libclang-rt-14-dev"
ARMEL_SYSROOT=${ARMEL_SYSROOT:-/opt/vexa-armel}

missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
updated=""
if [ -n "$missing" ]; then
  echo "setup: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections 2>/dev/null || true
  apt-get update -qq
  updated=1
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

if [ ! -f "$ARMEL_SYSROOT/usr/include/zlib.h" ] || [ ! -f "$ARMEL_SYSROOT/usr/lib/arm-linux-gnueabi/libz.a" ]; then
  echo "setup: unpacking zlib for armel into $ARMEL_SYSROOT"
  if ! dpkg --print-foreign-architectures | grep -qx armel; then
    dpkg --add-architecture armel
    updated=""
  fi
  [ -n "$updated" ] || apt-get update -qq
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download -qq zlib1g:armel zlib1g-dev:armel 2>/dev/null)
  mkdir -p "$ARMEL_SYSROOT"
  for d in "$tmp"/*.deb; do dpkg-deb -x "$d" "$ARMEL_SYSROOT"; done
  rm -rf "$tmp"
  [ -f "$ARMEL_SYSROOT/usr/lib/arm-linux-gnueabi/libz.a" ] || { echo "setup: no zlib for armel"; exit 1; }
fi
