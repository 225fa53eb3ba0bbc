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
    cmake --build "$dir" >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; fail "build $lang via $via"; }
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
