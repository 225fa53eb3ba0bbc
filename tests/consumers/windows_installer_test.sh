#!/usr/bin/env bash
# The Windows installer under Wine, in a prefix of its own inside the build tree: silent
# install, files, fallback root and uninstall key checked; an edited configuration survives a
# reinstall; C and C++ callers built against the installed files (mingw through find_package
# and pkg-config, and C linked by lld-link with the MSVC-style velqlog.lib) log through the
# installed DLL; silent uninstall removes what it installed and keeps the configuration and the
# logs. Then an installer with a broker program registers and unregisters it.
#   windows_installer_test.sh BUILD WORK SOURCE
set -euo pipefail
build=$1 work=$2/windows-installer source=$3
. "$source/tests/consumers/common.sh"
run=$source/cmake/wine-run.sh
wineserver=/usr/lib/wine/wineserver

rm -rf "$work" && mkdir -p "$work"
cmake --build "$build" --target installer >"$work/installer.log" 2>&1 || { cat "$work/installer.log"; fail "installer target"; }
setup=$(echo "$build"/velqlog-*-setup.exe)
check_debuglink "$build/installer-stage/bin/velqlog.dll" x86_64-w64-mingw32-objcopy
version=${setup##*/velqlog-}
version=${version%-setup.exe}

# A fresh prefix, copied from a ready one kept beside the build's own.
base=$build/wineprefix-installer-base
if [ ! -f "$base/.velqlog-ready" ]; then
    "$run" "$base" cmd /c exit
fi
WINEPREFIX=$base "$wineserver" -k 2>/dev/null || true
prefix=$work/wineprefix
cp -a "$base" "$prefix"
trap 'WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true' EXIT
wine() { "$run" "$prefix" "$@"; }

inst="$prefix/drive_c/Program Files/velqlog"
ini="$prefix/drive_c/Program Files/VELQClient/Common/VELQClientLog.ini"
logroot="$prefix/drive_c/VELQROOT"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\velqlog'
installed=(bin/velqlog.dll lib/libvelqlog.dll.a lib/velqlog.lib include/velqlog.h lib/cmake/velqlog/velqlogConfig.cmake
           lib/cmake/velqlog/velqlogConfigVersion.cmake lib/cmake/velqlog/velqlogTargets.cmake lib/pkgconfig/velqlog.pc
           uninstall.exe)
# The programs beside the library, when the build makes them.
for program in velqlog-broker.exe velqlog-check.exe; do
    [ ! -f "$build/installer-stage/bin/$program" ] || installed+=("bin/$program")
done

# Waits for a process the installer or uninstaller left running to finish its work.
wait_for() {
    local i
    for i in $(seq 1 100); do eval "$1" && return 0; sleep 0.2; done
    fail "timed out waiting for: $1"
}

wine "$setup" /S || fail "silent install exited $?"
for f in "${installed[@]}"; do [ -f "$inst/$f" ] || fail "not installed: $f"; done
cmp -s "$ini" "$source/config/VELQClientLog.ini" || fail "sample configuration not installed at $ini"
[ -d "$logroot" ] || fail "no fallback root C:\\VELQROOT"
wine reg query "$key" /v UninstallString >"$work/reg.log" 2>&1 || fail "no uninstall key $key"
wine reg query "$key" /v DisplayVersion | grep -c >/dev/null "$version" || fail "uninstall key without DisplayVersion $version"

printf '%s\r\n' "[ConsumerC]" "LogLevel=trace" "[ConsumerCxx]" "LogLevel=trace" >>"$ini"
wine "$setup" /S || fail "second silent install exited $?"
grep -q "ConsumerCxx" "$ini" || fail "reinstalling replaced the edited configuration"

# Callers built against the installed files only. pkg-config is given a path without the
# space of "Program Files", through a link: the .pc file finds its prefix from where it is.
ln -s "$inst" "$work/velqlog"
export PKG_CONFIG_LIBDIR=$work/velqlog/lib/pkgconfig
toolchain=-DCMAKE_TOOLCHAIN_FILE=$source/tests/consumers/mingw-consumer.cmake
for lang in c cxx; do
    build_consumer "$lang" cmake "$work/$lang-cmake" "$toolchain" -DCMAKE_PREFIX_PATH="$inst"
    build_consumer "$lang" pkg-config "$work/$lang-pkg-config" "$toolchain" -DCMAKE_PREFIX_PATH="$work/velqlog"
done
IFS=. read -r major minor patch <<<"$(pkg-config --modversion velqlog)"
mingw=/usr/x86_64-w64-mingw32/lib
libgcc=$(dirname "$(x86_64-w64-mingw32-gcc-posix -print-libgcc-file-name)")
mkdir -p "$work/c-lld-link"
clang --target=x86_64-w64-windows-gnu -Wall -Wextra -Wformat=2 -pedantic -Werror \
    -DEXPECTED_VERSION_NUMBER=$((major * 10000 + minor * 100 + patch)) -I"$inst/include" \
    -c "$source/tests/consumers/c/main.c" -o "$work/c-lld-link/main.o"
lld-link /nologo /lldmingw /alternatename:__image_base__=__ImageBase /subsystem:console /entry:mainCRTStartup \
    /out:"$work/c-lld-link/consumer_c.exe" /libpath:"$mingw" /libpath:"$libgcc" \
    "$mingw/crt2.o" "$mingw/crtbegin.o" "$work/c-lld-link/main.o" "$inst/lib/velqlog.lib" \
    libmingw32.a libgcc.a libgcc_eh.a libmoldname.a libmingwex.a libmsvcrt.a libkernel32.a "$mingw/crtend.o" ||
    fail "lld-link with velqlog.lib"

mark="windows-installer-$$"
callers=("$work/c-cmake/consumer_c.exe" "$work/cxx-cmake/consumer_cxx.exe" "$work/c-pkg-config/consumer_c.exe"
         "$work/cxx-pkg-config/consumer_cxx.exe" "$work/c-lld-link/consumer_c.exe")
for exe in "${callers[@]}"; do
    x86_64-w64-mingw32-objdump -p "$exe" | grep -c >/dev/null "DLL Name: velqlog.dll" || fail "$exe does not import velqlog.dll"
    [ ! -e "$(dirname "$exe")/velqlog.dll" ] || fail "a velqlog.dll lies beside $exe"
    # Only the installed DLL can be found: through the search path, not beside the program.
    WINEPATH='C:\Program Files\velqlog\bin' wine "$exe" "$mark" || fail "$exe exited $?"
done
[ "$(grep -rh "c caller $mark" "$logroot" | wc -l)" -eq 3 ] || fail "C callers' records not all under C:\\VELQROOT"
[ "$(grep -rh "c++ caller $mark" "$logroot" | wc -l)" -eq 2 ] || fail "C++ callers' records not all under C:\\VELQROOT"

# The uninstaller copies itself away and returns at once: wait for it to finish.
wine "$inst/uninstall.exe" /S || fail "silent uninstall exited $?"
wait_for '[ ! -e "$inst" ]'
! wine reg query "$key" >/dev/null 2>&1 || fail "uninstall key $key stayed"
grep -q "ConsumerCxx" "$ini" || fail "uninstalling took the configuration"
grep -rqs "c caller $mark" "$logroot" || fail "uninstalling took the logs"

# With a broker program among the installed files, the installer registers it and the
# uninstaller unregisters it.
stage=$work/broker-stage
cp -a "$build/installer-stage" "$stage"
x86_64-w64-mingw32-gcc-posix -static -Wall -Wextra -Werror "$source/tests/consumers/fake_broker.c" -o "$stage/bin/velqlog-broker.exe"
makensis -V2 -NOCD -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$work/broker-setup.exe" -DBROKER \
    "$source/packaging/velqlog.nsi" >"$work/makensis.log" 2>&1 || { cat "$work/makensis.log"; fail "makensis -DBROKER"; }
calls="$prefix/drive_c/broker-calls.txt"
wine "$work/broker-setup.exe" /S || fail "silent install with the broker exited $?"
[ -f "$inst/bin/velqlog-broker.exe" ] || fail "broker not installed"
[ "$(tr -d '\r' <"$calls")" = "/RegServer" ] || fail "broker calls after install: $(cat "$calls")"
wine "$inst/uninstall.exe" /S || fail "silent uninstall with the broker exited $?"
wait_for '[ ! -e "$inst" ]'
[ "$(tr -d '\r' <"$calls" | tr '\n' ' ')" = "/RegServer /UnregServer " ] || fail "broker calls after uninstall: $(cat "$calls")"
# A passing run leaves no 700 MB prefix behind; a failing one keeps it to look at.
WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
rm -rf "$prefix"
echo "velqlog $version installer: installed, used by 5 callers, reinstalled, uninstalled; broker registered and unregistered"
