#!/bin/sh
# lock_leftovers_test.sh LAUNCHER LOCK_HOLDER TESTS FILTER: runs the tests FILTER selects through
# the launcher every test program runs through, from a namespace of its own that starts as a
# clean machine does (an empty /dev/shm, no System V segments), and fails when they leave a name
# or a segment there. First it makes sure that the look sees a lock made without the launcher.
set -eu
if [ "${1:-}" != --inside ]; then
    unshare --ipc --mount true 2>/dev/null || { echo "this account may not make namespaces"; exit 77; }
    exec unshare --ipc --mount --propagation private \
        sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$0" --inside "$@"' "$0" "$@"
fi
shift
launcher=$1 holder=$2 tests=$3 filter=$4
left() {
    ls -A /dev/shm
    tail -n +2 /proc/sysvipc/shm
}

"$holder" 'Global\LeftoverProbeProcLocker' /dev/null 0 release
if [ -z "$(left)" ]; then
    echo "a lock made here without the launcher was not seen"
    exit 1
fi
find /dev/shm -mindepth 1 -delete
ipcrm --all=shm
[ -z "$(left)" ]

# Each test in a process of its own, as the suite runs them (a fork child of a process whose
# earlier tests started threads is another case, which some sanitizers cannot follow).
status=0
for name in $("$tests" --gtest_list_tests --gtest_filter="$filter" |
              awk '/^[^ ]/ {suite = $1} /^  [^ ]/ {print suite $1}'); do
    out=$("$launcher" "$tests" --gtest_filter="$name" 2>&1) || { echo "$out"; status=1; }
done
[ "$status" = 0 ] || exit 1
rest=$(left)
if [ -n "$rest" ]; then
    echo "left behind by the tests:"
    echo "$rest"
    exit 1
fi
