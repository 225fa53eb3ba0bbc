# Shared by the install and package tests: building the callers in c/ and cxx/ as projects of
# their own, and running programs with the machine-wide folders of a sandbox.

fail() { echo "FAIL: $*" >&2; exit 1; }

# build_consumer LANG VIA BUILD_DIR [cmake args...]: configures and builds one caller, warnings
# as errors; VIA is cmake (find_package) or pkg-config.
build_consumer() {
    local lang=$1 via=$2 dir=$3
    shift 3
    cmake -S "$source/tests/consumers/$lang" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DVELQLOG_VIA="$via" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; fail "configure $lang via $via"; }
    cmake --build "$dir" -j 4 >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; fail "build $lang via $via"; }
}

# in_sandbox ETC_OPT VAR_OPT COMMAND...: runs COMMAND in a private mount namespace where the
# given folders stand in for /etc/opt and /var/opt, which the installed library reads.
in_sandbox() {
    local etc=$1 var=$2
    shift 2
    local unshare=(unshare --mount)
    [ "$(id -u)" -eq 0 ] || unshare=(unshare --mount --map-root-user)
    "${unshare[@]}" bash -c 'set -e
        mount --make-rprivate /
        mount --bind "$1" /etc/opt
        mount --bind "$2" /var/opt
        shift 2
        exec "$@"' sandbox "$etc" "$var" "$@"
}

# check_debuglink BINARY OBJCOPY: BINARY names BINARY.debug beside it in .gnu_debuglink, with
# that file's CRC, and the .debug file holds the debug information the binary no longer has.
check_debuglink() {
    python3 - "$1" "$2" <<'PY' || fail "the debug link of $1 does not match its .debug file"
import os, subprocess, sys, tempfile, zlib
binary, objcopy = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as tmp:
    section = os.path.join(tmp, "link")
    subprocess.run([objcopy, "--dump-section", ".gnu_debuglink=" + section, binary, os.path.join(tmp, "copy")],
                   check=True)
    raw = open(section, "rb").read()
name = raw[:raw.index(b"\0")].decode()
assert name == os.path.basename(binary) + ".debug", name
debug = open(os.path.join(os.path.dirname(binary), name), "rb").read()
assert zlib.crc32(debug) == int.from_bytes(raw[-4:], "little"), "CRC"
assert b".debug_info" in debug and b".debug_info" not in open(binary, "rb").read(), "debug information"
PY
}
