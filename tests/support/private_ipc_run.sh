#!/bin/sh
# private_ipc_run.sh PROGRAM ARGS...: runs a test program in a private IPC and mount namespace with
# a /dev/shm of its own, so that the named locks and System V segments it makes, and those of the
# children and services it starts, end with it. An account that may not make namespaces runs the
# program as it is.
if unshare --ipc --mount true 2>/dev/null; then
    exec unshare --ipc --mount --propagation private \
        sh -c 'mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm && exec "$@"' private_ipc_run "$@"
fi
exec "$@"
