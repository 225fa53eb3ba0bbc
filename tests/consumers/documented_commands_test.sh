#!/usr/bin/env bash
# The commands README.md and docs/install.md give for building and installing, run as a reader
# runs them: in a fresh clone of the tree under test (its last commit), block by block, from the
# blocks the docs mark with "<!-- commands: NAME -->" (common.sh: run_doc_commands). Then what
# the docs say the commands make is there: the Debian packages, the Windows installer and its
# debug archive, the from-source install with the broker and its bus policy.
#   documented_commands_test.sh BUILD WORK SOURCE
set -euo pipefail
build=$1 work=$2/documented-commands source=$3
. "$source/tests/consumers/common.sh"

rm -rf "$work" && mkdir -p "$work"
git clone -q --no-hardlinks "$source" "$work/clone" || fail "git clone $source"
clone=$work/clone stage=$work/stage
version=$(sed -n 's/^project(velqlog VERSION \([0-9.]*\) .*/\1/p' "$clone/CMakeLists.txt")
[ -n "$version" ] || fail "no project() version in CMakeLists.txt"

# Each block once, README's first: the later ones find their build folders made.
run_doc_commands "$clone/README.md" install "$clone" "$stage"
for block in debian windows from-source; do run_doc_commands "$clone/docs/install.md" "$block" "$clone" "$stage"; done

for package in libvelqlog0 libvelqlog-dev velqlog-broker velqlog-tools velqlog-dbg; do
    [ -f "$clone/build/deb/${package}_${version}_amd64.deb" ] || fail "no ${package}_${version}_amd64.deb in build/deb"
done
grep -q "velqlog-broker_${version}_amd64.deb" "$clone/doc-install.log" || fail "apt did not take the packages' files"
for f in "velqlog-$version-setup.exe" "velqlog-$version-debug.zip"; do
    [ -f "$clone/build/windows/$f" ] || fail "no build/windows/$f"
done
# The README's pkg-config line, against the from-source install (its .pc file finds its prefix).
mkdir -p "$work/pkg-config"
cp "$source/tests/consumers/steady_caller.c" "$work/pkg-config/app.c"
PKG_CONFIG_LIBDIR=$(echo "$stage"/usr/local/lib/*/pkgconfig) run_doc_commands "$clone/README.md" pkg-config "$work/pkg-config" "$stage"
readelf -d "$work/pkg-config/a.out" | grep "libvelqlog.so.0" >/dev/null || fail "the README's pkg-config line made no caller of libvelqlog"
[ -f "$stage/usr/local/libexec/velqlog-broker" ] || fail "the from-source install has no broker"
ls "$stage"/usr/local/lib/*/libvelqlog.so."$version" >/dev/null || fail "the from-source install has no library"
[ -f "$stage/etc/dbus-1/system.d/com.velq.LogBroker.conf" ] || fail "the from-source install gives the bus no policy"
grep -q "velqlog-broker: policy in /etc/dbus-1/system.d" "$clone/doc-from-source.log" ||
    fail "the from-source install does not say what is left to do"
# A passing run leaves no clone with three builds behind; a failing one keeps it to look at.
rm -rf "$work"
echo "fresh clone: the install commands of README.md and docs/install.md ran; packages, installer and install tree made"
