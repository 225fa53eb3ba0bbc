#!/usr/bin/env bash
# The Debian packages: built with CPack, judged by lintian, their contents and control files
# checked, installed into a private dpkg root (never this machine's), a C caller built against
# the installed libvelqlog-dev and run with the root's /etc/opt and /var/opt in a private mount
# namespace, then removed: the edited configuration and the logs stay. They go in as an upgrade
# over the previous release (previous_version.sh), the edited configuration kept; a purge then
# leaves the root as it was before the install, but for the logs.
#   debian_packages_test.sh BUILD WORK SOURCE CONFIG_FILE LOG_ROOT
set -euo pipefail
build=$1 work=$2/debian-packages previous=$2/previous-version/debs source=$3 config_file=$4 log_root=$5
. "$source/tests/consumers/common.sh"

rm -rf "$work" && mkdir -p "$work"
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
runtime=$(echo "$work"/out/libvelqlog0_*.deb)
dev=$(echo "$work"/out/libvelqlog-dev_*.deb)
[ -f "$runtime" ] && [ -f "$dev" ] || fail "libvelqlog0 and libvelqlog-dev not built: $(ls "$work/out")"
version=$(dpkg-deb -f "$runtime" Version)

# lintian: no error or warning on the library's packages; the others' tags are shown.
lintian --fail-on error,warning --display-info "$runtime" "$dev" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian"; }
lintian --display-info --show-overrides "$runtime" "$dev" 2>&1 | grep -E "^[EWIO]:" || true
for other in "$work"/out/*.deb; do
    case "$other" in "$runtime" | "$dev") ;; *) lintian --display-info "$other" 2>&1 | grep -v "running with root" || true ;; esac
done

# What each package holds.
contents() { dpkg-deb --contents "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
expect() { contents "$1" | grep -cx >/dev/null -- "$2" || fail "$(basename "$1") lacks $2"; }
absent() { ! contents "$1" | grep -c >/dev/null -- "$2" || fail "$(basename "$1") holds $2"; }
expect "$runtime" "$config_file"
expect "$runtime" "$log_root/"
expect "$runtime" "/usr/lib/x86_64-linux-gnu/libvelqlog.so.${version%%.*}"
expect "$runtime" "/usr/lib/x86_64-linux-gnu/libvelqlog.so.$version"
absent "$runtime" "libvelqlog.so$"
absent "$runtime" "\.debug$"
expect "$dev" "/usr/lib/x86_64-linux-gnu/libvelqlog.so"
expect "$dev" "/usr/include/velqlog.h"
expect "$dev" "/usr/include/velqlog_version.h"
# The system's folders the configuration and the log root sit in are not the package's.
absent "$runtime" "^/etc/opt/$"
absent "$runtime" "^/var/opt/$"
for doc in configuration.md log-format.md shipping.md operations.md broker.md; do expect "$runtime" "/usr/share/doc/libvelqlog0/$doc"; done
expect "$dev" "/usr/lib/x86_64-linux-gnu/cmake/velqlog/velqlogConfig.cmake"
expect "$dev" "/usr/lib/x86_64-linux-gnu/pkgconfig/velqlog.pc"
dpkg-deb --info "$runtime" conffiles | grep -cx >/dev/null "$config_file" || fail "$config_file is not a conffile"
dpkg-deb -f "$dev" Depends | grep -c >/dev/null "libvelqlog0 (= $version)" || fail "libvelqlog-dev does not depend on libvelqlog0 (= $version)"
dpkg-deb -f "$runtime" Depends | grep -c >/dev/null "libc6" || fail "libvelqlog0 has no shared-library dependencies"

# A private dpkg root; its database knows nothing of the system's packages, hence
# --force-depends; the maintainer scripts run without chroot, with DPKG_ROOT.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --force-not-root --force-script-chrootless --force-depends \
    --log=/dev/null "$@" >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg $*"; }; }
# Every path of the root but dpkg's own records, with its type and mode.
root_listing() { (cd "$root" && find . -mindepth 1 ! -path './var/lib/dpkg*' -printf '%p %y %m\n' | sort); }
# The system's folders, which a machine has before velqlog comes.
install -d -m 755 "$root/etc/opt" "$root/var/opt"
root_listing >"$work/root-before"

# The previous release first, its configuration edited; the upgrade keeps the edit.
dpkg_root --install "$previous"/libvelqlog0_*.deb "$previous"/libvelqlog-dev_*.deb
previous_version=$(dpkg-deb -f "$(echo "$previous"/libvelqlog0_*.deb)" Version)
[ "$previous_version" != "$version" ] || fail "the previous release is $previous_version, as the one under test"
cmp -s "$root$config_file" "$source/config/VELQClientLog.ini" || fail "sample configuration not installed"
printf '%s\n' "; edited before the upgrade" >>"$root$config_file"
dpkg_root --install "$runtime" "$dev"
grep -q "^; edited before the upgrade" "$root$config_file" || fail "the upgrade replaced the edited configuration"
[ ! -e "$root/usr/lib/x86_64-linux-gnu/libvelqlog.so.$previous_version" ] || fail "the upgrade left the previous library"
IFS=. read -r major minor patch <<<"$version"
grep -qx "#define VELQLOG_VERSION_PATCH $patch" "$root/usr/include/velqlog_version.h" ||
    fail "the installed header does not say version $version"
[ "$(stat -c %a "$root$log_root")" = 1777 ] || fail "postinst left $log_root with mode $(stat -c %a "$root$log_root")"
for shared in VELQlog qojtradelog; do
    [ "$(stat -c %a "$root$log_root/$shared")" = 1777 ] || fail "postinst did not make the shared $shared folder 1777"
done

# The administrator sets the caller's level; reinstalling keeps the edit (a conffile).
printf '%s\n' "[ConsumerC]" "LogLevel=trace" >>"$root$config_file"
dpkg_root --install "$runtime"
grep -q "^\[ConsumerC\]" "$root$config_file" || fail "reinstalling replaced the edited configuration"

# A caller built against the installed development package, run against the installed library.
mark="debian-package-$$"
build_consumer c cmake "$work/c" -DCMAKE_PREFIX_PATH="$root/usr"
in_sandbox "$root/etc/opt" "$root/var/opt" env LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu" \
    "$work/c/consumer_c" "$mark"
grep -rqs "c caller $mark" "$root$log_root" || fail "no record of the caller under $root$log_root"

# Removing keeps the configuration (until purge) and the logs.
dpkg_root --remove libvelqlog-dev libvelqlog0
[ ! -e "$root/usr/lib/x86_64-linux-gnu/libvelqlog.so.$version" ] || fail "the library stayed after removal"
grep -q "^\[ConsumerC\]" "$root$config_file" || fail "removal took the configuration"
grep -rqs "c caller $mark" "$root$log_root" || fail "removal took the logs"
# Purge: the root is as it was before the install, but for the logs.
dpkg_root --purge libvelqlog-dev libvelqlog0
[ ! -e "$root$config_file" ] || fail "the purge left $config_file"
grep -rqs "c caller $mark" "$root$log_root" || fail "the purge took the logs"
root_listing | grep -v "^\.$log_root" | diff <(grep -v "^\.$log_root" "$work/root-before") - >"$work/root.diff" ||
    { cat "$work/root.diff"; fail "the purge left the root other than it was before the install"; }
echo "Debian packages $(basename "$runtime") $(basename "$dev"): lintian clean, installed, used and removed in $root"
