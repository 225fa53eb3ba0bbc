#!/usr/bin/env bash
# The previous release as the upgrade tests install it: this tree built again as the patch
# release before (VELQLOG_PREVIOUS_PATCH), with only what its packages hold (library, broker,
# check command), with the compiler and build type of the build under test; then its Debian
# packages (Linux) or its installer (Windows).
#   previous_version.sh BUILD WORK SOURCE   -> WORK/previous-version/{debs/*.deb | velqlog-*-setup.exe}
set -euo pipefail
build=$1 out=$2/previous-version source=$3
. "$source/tests/consumers/common.sh"
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
args=(-G Ninja -DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" -DVELQLOG_PREVIOUS_PATCH=ON
      -DVELQLOG_BUILD_BROKER=ON -DVELQLOG_BUILD_TOOLS=ON)
toolchain=$(cache CMAKE_TOOLCHAIN_FILE)
[ -z "$toolchain" ] || args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
mkdir -p "$out"
cmake -S "$source" -B "$out/build" "${args[@]}" >"$out/configure.log" 2>&1 || { cat "$out/configure.log"; fail "configure"; }
if [ -n "$toolchain" ]; then
    cmake --build "$out/build" -j 4 --target installer >"$out/build.log" 2>&1 || { cat "$out/build.log"; fail "installer"; }
    rm -f "$out"/velqlog-*-setup.exe
    cp "$out"/build/velqlog-*-setup.exe "$out/"
else
    cmake --build "$out/build" -j 4 >"$out/build.log" 2>&1 || { cat "$out/build.log"; fail "build"; }
    rm -rf "$out/debs"
    (cd "$out/build" && cpack -G DEB -B "$out/debs" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack"; }
    rm -rf "$out/debs/_CPack_Packages"
fi
echo "previous release: $(cd "$out" && ls -d debs/*.deb velqlog-*-setup.exe 2>/dev/null | tr "\n" " ")"
