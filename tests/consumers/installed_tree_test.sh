#!/usr/bin/env bash
# `cmake --install` of the native build into a DESTDIR, the tree checked (SONAME links,
# stripped library with its debug file, relocatable pkg-config file, sample configuration kept
# once edited, sticky log root), then C and C++ callers built against it through find_package
# and pkg-config, run with the tree's /etc/opt and /var/opt in a private mount namespace.
#   installed_tree_test.sh BUILD WORK SOURCE CONFIG_FILE LOG_ROOT
set -euo pipefail
build=$1 work=$2/installed-tree source=$3 config_file=$4 log_root=$5
. "$source/tests/consumers/common.sh"

rm -rf "$work" && mkdir -p "$work"
stage=$work/stage
install_tree() { DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }; }
install_tree
prefix=$stage/usr

# The library under its SONAME, stripped, its debug information beside it.
real=$(find "$prefix" -name 'libvelqlog.so.*.*.*' ! -name '*.debug')
libdir=$(dirname "$real")
soname=$(readelf -d "$real" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libvelqlog.so.$(cut -d. -f1 <<<"${real##*.so.}")" ] || fail "SONAME $soname of $real"
[ "$(readlink "$libdir/$soname")" = "$(basename "$real")" ] || fail "$soname does not link to $(basename "$real")"
[ "$(readlink "$libdir/libvelqlog.so")" = "$soname" ] || fail "libvelqlog.so does not link to $soname"
! readelf -S "$real" | grep -cE >/dev/null '\.symtab|\.debug_info' || fail "$real is not stripped"
readelf -S "$real.debug" | grep -c >/dev/null '\.debug_info' || fail "$real.debug has no debug information"
check_debuglink "$real" objcopy

# The programs beside it stripped too, each with its debug file; where the build has a broker, its
# unit and activation file name the program where this install put it, whatever prefix the build
# was configured with.
for exe in "$prefix/bin/velqlog-check" "$prefix/libexec/velqlog-broker"; do
    [ -f "$exe" ] || continue
    ! readelf -S "$exe" | grep -cE >/dev/null '\.symtab|\.debug_info' || fail "$exe is not stripped"
    check_debuglink "$exe" objcopy
done
if [ -f "$prefix/libexec/velqlog-broker" ]; then
    other=$work/other-prefix
    DESTDIR=$other cmake --install "$build" --prefix /opt/velq-elsewhere --component broker >"$work/install-broker.log" 2>&1 ||
        { cat "$work/install-broker.log"; fail "cmake --install --component broker"; }
    for f in "$other/opt/velq-elsewhere/share/dbus-1/system-services/com.velq.LogBroker.service" \
             "$other/opt/velq-elsewhere/lib/systemd/system/velqlog-broker.service"; do
        grep -qE "^Exec(Start)?=/opt/velq-elsewhere/libexec/velqlog-broker$" "$f" || fail "$f: $(grep "^Exec" "$f")"
    done
    grep -q "^Documentation=.*file:///opt/velq-elsewhere/share/doc/velqlog-broker/broker.md" \
        "$other/opt/velq-elsewhere/lib/systemd/system/velqlog-broker.service" || fail "the unit's Documentation="
    # Outside /usr the policy goes where the system bus reads it too, and the install says what is left.
    cmp -s "$other/etc/dbus-1/system.d/com.velq.LogBroker.conf" "$build/service/com.velq.LogBroker.conf" ||
        fail "an install under /opt/velq-elsewhere puts no bus policy into /etc/dbus-1/system.d"
    grep -q "velqlog-broker: policy in /etc/dbus-1/system.d; where systemd runs: sudo systemctl daemon-reload" \
        "$work/install-broker.log" || fail "the install under /opt/velq-elsewhere does not say what is left to do"
    [ ! -e "$stage/etc/dbus-1" ] || fail "an install under /usr put a bus policy into /etc/dbus-1"
fi

# pkg-config: relocated with the tree, reporting the fixed places.
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig
[ "$(pkg-config --variable=configfile velqlog)" = "$config_file" ] || fail "pkg-config configfile"
[ "$(pkg-config --variable=logroot velqlog)" = "$log_root" ] || fail "pkg-config logroot"
include=$(pkg-config --cflags-only-I velqlog | sed 's/^ *-I//; s/ *$//')
[ "$(realpath "$include")" = "$(realpath "$prefix/include")" ] || fail "pkg-config --cflags gives $include"

# The sample configuration and the shared log root, inside the DESTDIR; an edited
# configuration survives the next install.
ini=$stage$config_file
cmp -s "$ini" "$source/config/VELQClientLog.ini" || fail "sample configuration not installed at $ini"
[ "$(stat -c %a "$stage$log_root")" = 1777 ] || fail "log root mode $(stat -c %a "$stage$log_root")"
[ "$(stat -c %a "$stage$log_root/VELQlog")" = 1777 ] || fail "shared VELQlog folder not 1777"
printf '%s\n' "; edited by the administrator: the callers' levels" \
    "[ConsumerC]" "LogLevel=trace" "[ConsumerCxx]" "LogLevel=trace" >>"$ini"
install_tree
grep -q "edited by the administrator" "$ini" || fail "cmake --install replaced an edited configuration"

# Callers, each way, then run against the installed library.
mark="installed-tree-$$"
for via in cmake pkg-config; do
    for lang in c cxx; do
        build_consumer "$lang" "$via" "$work/$lang-$via" -DCMAKE_PREFIX_PATH="$prefix"
        ldd "$work/$lang-$via/consumer_$lang" | grep -c >/dev/null "$soname => $libdir/$soname" || fail "consumer_$lang ($via) does not load $libdir/$soname"
    done
done
grep -q "velqlog configuration file: $config_file" "$work/c-cmake.configure.log" || fail "velqlog_CONFIG_FILE not reported by the CMake package"
in_sandbox "$stage/etc/opt" "$stage/var/opt" bash -c '
    for exe in "$@"; do "$exe" "'"$mark"'" || exit 1; done' run \
    "$work/c-cmake/consumer_c" "$work/cxx-cmake/consumer_cxx" "$work/c-pkg-config/consumer_c" "$work/cxx-pkg-config/consumer_cxx"

# A project that adds the source tree with add_subdirectory finds it with the same find_package
# (the README says so), and its caller logs where an installed one does.
(unset PKG_CONFIG_LIBDIR && build_consumer c subdirectory "$work/c-subdirectory" -DVELQLOG_SOURCE_DIR="$source")
in_sandbox "$stage/etc/opt" "$stage/var/opt" "$work/c-subdirectory/consumer_c" "subdirectory-$$"
grep -rqs "c caller subdirectory-$$" "$stage$log_root" || fail "the add_subdirectory caller's records are not under $log_root"

# No LogPath in the sample configuration: the records are under the fallback root.
for text in "c caller $mark" "c++ caller $mark"; do
    [ "$(grep -rh "$text" "$stage$log_root" | wc -l)" -eq 2 ] || fail "'$text' not logged twice under $stage$log_root"
done
echo "installed tree at $stage: library, links, debug file, package files and callers all good"
