#!/bin/sh
# Runs one test program in private IPC and network namespaces, so that System V queues,
# sockets, routes and interfaces of the test never touch the host's. Loopback is brought up
# inside; the namespaces vanish with the process.
if [ "${VEXA_ISOLATED:-}" = 1 ]; then
  ip link set lo up 2>/dev/null
  exec "$@"
fi
export VEXA_ISOLATED=1
exec unshare --ipc --net -- "$0" "$@"
