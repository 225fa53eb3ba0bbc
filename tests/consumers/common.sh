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

# doc_commands FILE NAME: the commands of FILE's code block marked "<!-- commands: NAME -->", as
# the reader copies them (the block's indent taken off).
doc_commands() {
    awk -v mark="<!-- commands: $2 -->" '
        $0 == mark { found = 1; next }
        found && /^    / { sub(/^    /, ""); print; started = 1; next }
        found && /^$/ { if (started) exit; next }
        found { exit }' "$1"
}

# run_doc_commands FILE NAME DIR STAGE: runs them in DIR as bash runs a pasted block, stopping at
# the first that fails. This machine is not changed: "sudo apt install" only simulates (apt-get
# -s, which still finds the files and their dependencies), "sudo cmake --install" goes into the
# DESTDIR STAGE; any other sudo command is refused.
run_doc_commands() {
    local commands
    commands=$(doc_commands "$1" "$2")
    [ -n "$commands" ] || fail "$1 has no commands marked '$2'"
    commands=$(sed -e 's/^\(\s*\)sudo apt install /\1apt-get install -s -q /' \
                   -e "s|^\(\s*\)sudo cmake --install |\1DESTDIR='$4' cmake --install |" <<<"$commands")
    ! grep -q "sudo " <<<"$commands" || fail "$1 ($2): a sudo command the test cannot run here: $(grep "sudo " <<<"$commands")"
    # Builds take at most 4 jobs: the tests share the machine.
    (cd "$3" && CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4} bash -euo pipefail -c "$commands") \
        >"$3/doc-$2.log" 2>&1 ||
        { cat "$3/doc-$2.log"; fail "the commands '$2' of $1 failed in $3"; }
}
