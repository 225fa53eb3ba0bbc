#!/usr/bin/env bash
# The Debian packages installed as a user installs them, into a throwaway copy of this machine:
# an overlay of / in private mount, IPC and network namespaces, entered with chroot. There the
# system bus runs from its installed configuration and starts the broker from the installed
# activation file; an account that may not write its log folder logs through a caller built
# against the installed libvelqlog-dev, the broker writes its lines, velqlog-check run by that
# account says the broker answers, and the installed unit passes systemd-analyze verify. The
# packages pass lintian; the machine's /etc/opt, /var/opt and /dev/shm are as they were.
# The packages go in as an upgrade over the previous release (previous_version.sh), while a
# caller logs through the broker: the old broker is ended, the new one answers, no record is
# lost, the edited configuration stays. Then they are removed (the broker ends, configuration
# and logs stay) and purged: the copy is then as it was before the install, but for the logs.
# Last, the build installed from source into /usr/local serves the caller through the bus too.
#   installed_system_test.sh BUILD WORK SOURCE CONFIG_FILE LOG_ROOT
set -euo pipefail
build=$1 work=$2/installed-system previous=$2/previous-version/debs source=$3 config_file=$4 log_root=$5
. "$source/tests/consumers/common.sh"
skip() { echo "SKIPPED: $*"; exit 77; }

# Everything below runs inside the namespaces (the script calls itself with --copy).
if [ "${6:-}" = "--copy" ]; then
    out=$work/out root=$work/root scratch=$work/scratch
    account=velqcaller app=ConsumerC mark="installed-system-$$"
    started=()
    stop_started() {
        local pid p
        # A run cut short may not know the pid of what the bus started: any process left in the
        # copy is one of the test's.
        for p in /proc/[0-9]*; do
            [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && started+=("${p#/proc/}")
        done
        for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
        for pid in "${started[@]}"; do
            for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
            kill -KILL "$pid" 2>/dev/null || true
        done
        started=()
    }
    trap stop_started EXIT
    in_copy() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
    as_account() { in_copy setpriv --reuid="$account" --regid="$account" --clear-groups "$@"; }

    # ---- What the installed broker service does for an account (kept apart from the install
    # steps above and below).
    # broker_line METHOD APP LOG TEXT LEVEL: one call of the service as the account from busctl,
    # whose record names busctl and the pid it runs with; prints what the service answered.
    broker_line() {
        as_account sh -c '
            method=$1 app=$2 log=$3 text=$4 level=$5
            line="[2024-03-05 14:07:09.042] [loglevel=$level] [status=0x00000005] <<===>> [pid(busctl:$$) tid($$)] [main.c(9)] [main] [$text]"
            set -- $(printf %s "$line" | od -An -tu1 -v)
            exec busctl --system call com.velq.LogBroker /com/velq/LogBroker com.velq.LogBroker "$method" ssay "$app" "$log" $# "$@"
        ' broker_line "$@" 2>&1 || true
    }
    broker_service_cases() {
        local uid gid outer answer n shm_before seg_before written fmt_direct ex_direct had_root had_folder
        uid=$(in_copy id -u "$account") gid=$(in_copy id -g "$account")
        # The configuration is put back and the fallback folders' files taken away afterwards:
        # the steps after these find the copy as they left it.
        cp "$root$config_file" "$work/ini-before-service-cases"
        had_root=$([ -d "$root/var/opt/VELQROOT" ] && echo yes || true)
        had_folder=$([ -d "$root/var/opt/VELQROOT/VELQlog" ] && echo yes || true)

        # A pid namespace and a user namespace of the account's own (`unshare -Urpf`, run beside
        # the copy: a user namespace cannot be made inside a chroot), where the sender is pid 1,
        # init's pid here: the line is written with the pid the service knows it by.
        # The bus socket is named from its folder: its full path may be longer than a socket
        # address holds.
        answer=$(cd "$root/run/dbus" && setpriv --reuid="$uid" --regid="$gid" --clear-groups env -i PATH=/usr/bin:/bin \
            DBUS_SYSTEM_BUS_ADDRESS="unix:path=./system_bus_socket" unshare -Urpf sh -c '
                outer=$(sed -n "s/^PPid:[[:space:]]*//p" /proc/self/status)
                echo "$outer"
                line="[2024-03-05 14:07:09.042] [loglevel=error!] [status=0x00000005] <<===>> [pid(busctl:$$) tid($$)] [main.c(9)] [main] [$1]"
                set -- $(printf %s "$line" | od -An -tu1 -v)
                exec busctl --system call com.velq.LogBroker /com/velq/LogBroker com.velq.LogBroker LogOneMessage ssay "$0" forged $# "$@"
            ' "$app" "forged $mark" 2>&1) || fail "the call from a namespace of the account's own: $answer"
        outer=$(head -n1 <<<"$answer")
        grep -qF "forged $mark" "$folder/forged.log" 2>/dev/null || fail "no line from the namespace: $answer"
        grep -qF "[pid(busctl:$outer) tid(1)]" "$folder/forged.log" ||
            fail "the line from the namespace does not name its sender's pid $outer: $(cat "$folder/forged.log")"

        # The application's level: a trace record into an application whose level is error is
        # not written.
        printf '%s\n' "[QuietC]" "DirName=QuietC" "LogLevel=error" >>"$root$config_file"
        answer=$(broker_line LogOneMessage QuietC quiet "quiet $mark" "trace ")
        grep -q "below-level" <<<"$answer" || fail "a trace record into an error-level application: $answer"
        [ ! -e "$root/var/opt/VELQLogs/QuietC/quiet.log" ] || fail "the trace record was written"
        answer=$(broker_line LogOneMessage QuietC quiet "loud $mark" "error!")
        [ -z "$answer" ] || fail "an error record into an error-level application: $answer"

        # 300 application names the configuration does not name: no System V segment and no
        # shared-memory name for any of them (the copy's IPC and /dev/shm are its own).
        shm_before=$(find "$root/dev/shm" -mindepth 1 | wc -l)
        seg_before=$(($(wc -l </proc/sysvipc/shm) - 1))
        for n in $(seq 300); do
            answer=$(broker_line LogOneMessage "Unnamed$n" unnamed "unnamed $n $mark" "error!")
            [ -z "$answer" ] || fail "application Unnamed$n: $answer"
        done
        written=$(grep -c "unnamed .* $mark" "$root/var/opt/VELQLogs/unnamed.log") || true
        [ "$written" = 300 ] || fail "$written of 300 records of unnamed applications written"
        [ "$(find "$root/dev/shm" -mindepth 1 | wc -l)" = "$shm_before" ] ||
            fail "shared-memory names made for unnamed applications: $(ls "$root/dev/shm")"
        [ "$(($(wc -l </proc/sysvipc/shm) - 1))" = "$seg_before" ] ||
            fail "System V segments made for unnamed applications: $(cat /proc/sysvipc/shm)"

        # New log names: at most 100 of one account in one folder (the unnamed applications'
        # folder, where it has made one already); the next is refused (too-many-logs).
        local made=0
        for n in $(seq 120); do
            answer=$(broker_line LogOneMessage "Many$n" "many$n" "many $n $mark" "error!")
            [ -z "$answer" ] || break
            made=$((made + 1))
        done
        grep -q too-many-logs <<<"$answer" || fail "new log name $n: $answer"
        # (Or 100, had 36 s passed since its first: the cap gives a name back every 36 s.)
        [ "$made" -ge 99 ] && [ "$made" -le 100 ] &&
            [ "$(find "$root/var/opt/VELQLogs" -maxdepth 1 -name 'many*.log' | wc -l)" = "$made" ] ||
            fail "$made new log names written before the refusal, not 99"

        # One account's bytes: lines of 65,000 bytes from four senders at once, faster than 1 MiB
        # a second. The service writes the byte burst (4 MiB) and 1 MiB a second, then refuses
        # the rest (byte-limited).
        local big start elapsed refused bytes most sender
        big=$(head -c 64900 /dev/zero | tr '\0' b)
        start=$(date +%s%N)
        for sender in 1 2 3 4; do
            for n in $(seq 50); do broker_line LogOneMessage "$app" big "$sender $n $big" "error!"; echo; done \
                >"$work/big-answers-$sender" &
        done
        wait
        elapsed=$(($(date +%s%N) - start))
        ! grep -v -e '^$' -e byte-limited -e rate-limited "$work"/big-answers-* ||
            fail "lines of 65,000 bytes: $(grep -hv -e '^$' -e byte-limited "$work"/big-answers-* | head -n 3)"
        refused=$(cat "$work"/big-answers-* | grep -c byte-limited) || true
        bytes=$(cat "$folder"/big*.log | wc -c)
        most=$((4194304 + elapsed * 1048576 / 1000000000 + 4 * 65536))
        [ "$refused" -gt 0 ] || fail "200 lines of 65,000 bytes ($bytes bytes) in $((elapsed / 1000000)) ms, none refused"
        [ "$bytes" -le "$most" ] || fail "$bytes bytes written in $((elapsed / 1000000)) ms, more than $most"

        # Without LogPath, each method writes where its entry point writes for root itself:
        # logFmt's record in the fallback's VELQlog folder, logFmtEx's in the fallback root.
        printf '%s\n' "[$app]" "LogLevel=trace" >"$root$config_file"
        # A file changed within the last second does not replace the settings the service has in
        # force for the application: its second is let pass.
        sleep 1.1
        in_copy /tmp/caller/consumer_c "direct-$mark" >/dev/null 2>&1 || fail "the caller as root"
        fmt_direct=$(grep -rlF -- "c caller direct-$mark" "$root/var/opt/VELQROOT" | head -n1) || true
        ex_direct=$(grep -rlF -- "c caller ex direct-$mark" "$root/var/opt/VELQROOT" | head -n1) || true
        [ "$fmt_direct" = "$root/var/opt/VELQROOT/VELQlog/consumer_c.log" ] || fail "root's logFmt record in '$fmt_direct'"
        [ "$ex_direct" = "$root/var/opt/VELQROOT/consumer_c.log" ] || fail "root's logFmtEx record in '$ex_direct'"
        for method in LogFmtMessage LogOneMessage; do
            answer=$(broker_line "$method" "$app" consumer_c "handed $method $mark" "error!")
            [ -z "$answer" ] || fail "$method without LogPath: $answer"
        done
        grep -qF "handed LogFmtMessage $mark" "$fmt_direct" || fail "LogFmtMessage did not write where logFmt writes"
        grep -qF "handed LogOneMessage $mark" "$ex_direct" || fail "LogOneMessage did not write where logFmtEx writes"
        cp "$work/ini-before-service-cases" "$root$config_file"
        sleep 1.1
        rm -f "$fmt_direct" "$ex_direct"
        [ -n "$had_folder" ] || rmdir "$root/var/opt/VELQROOT/VELQlog"
        [ -n "$had_root" ] || rmdir "$root/var/opt/VELQROOT"
        echo "broker service: a namespace's pid 1 written as $outer; level applied; 300 unnamed applications, no IPC; $made new log names, then too-many-logs; $bytes bytes of 65,000-byte lines in $((elapsed / 1000000)) ms, then byte-limited; each method where its entry point writes"
    }

    mount --make-rprivate /
    mkdir -p "$root" "$scratch"
    mount -t tmpfs -o mode=0700 velq-copy "$scratch"
    mkdir "$scratch/upper" "$scratch/work"
    mount -t overlay velq-copy -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root" ||
        { echo "SKIPPED: no overlay of / here"; exit 77; }
    mount -t proc proc "$root/proc"
    mount --bind /sys "$root/sys"
    mount --bind /dev "$root/dev"
    for d in run tmp dev/shm; do mount -t tmpfs -o mode=1777 velq-copy "$root/$d"; done
    chmod 755 "$root/run"
    # Maintainer scripts start no service in the copy; they may end one.
    printf '#!/bin/sh\ncase "$2" in stop | try-restart) exit 0 ;; esac\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"

    # The packages and the callers' sources go in with the test: the copy's /tmp and /run are its
    # own, and the build tree may lie below either.
    mkdir -p "$root/tmp/velq/debs" "$root/tmp/velq/previous" "$root/tmp/velq/consumers"
    cp "$out"/*.deb "$root/tmp/velq/debs/"
    cp "$previous"/*.deb "$root/tmp/velq/previous/"
    cp -r "$source/tests/consumers/c" "$source/tests/consumers/consumer.cmake" "$source/tests/consumers/steady_caller.c" \
        "$root/tmp/velq/consumers/"
    debs=() previous_debs=()
    for deb in "$out"/*.deb; do debs+=("/tmp/velq/debs/${deb##*/}"); done
    for deb in "$previous"/*.deb; do previous_debs+=("/tmp/velq/previous/${deb##*/}"); done
    apt_get() {
        DEBIAN_FRONTEND=noninteractive in_copy apt-get -y -q --no-install-recommends -o Dpkg::Options::=--force-confold \
            "$@" >>"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get $*"; }
    }

    # The account, and a log folder it may not write: its records go to the broker.
    in_copy useradd --system --no-create-home --shell /usr/sbin/nologin "$account"
    install -d -m 755 -o root -g root "$root/var/opt/VELQLogs" "$root/var/opt/VELQLogs/$app"
    folder=$root/var/opt/VELQLogs/$app
    ! as_account test -w "/var/opt/VELQLogs/$app" || fail "the account may write its log folder"

    # What the copy holds before the install: every path it changed against the machine, with
    # what stands there now. Paths equal to the machine's again count as unchanged; apt's and
    # dpkg's own records and caches are left out.
    copy_changes() {
        (cd "$scratch/upper" && find . -mindepth 1 -printf '/%P\n') | sort | while IFS= read -r p; do
            case "$p" in
            /var/lib/dpkg/* | /var/lib/apt/* | /var/lib/PackageKit/* | /var/cache/* | /var/log/apt/* | /var/log/dpkg.log | \
                /var/log/alternatives.log | /etc/ld.so.cache) continue ;;
            esac
            now=$(stat -c '%F %a %u:%g' "$root$p" 2>/dev/null) || now=absent
            was=$(stat -c '%F %a %u:%g' "$p" 2>/dev/null) || was=absent
            if [ "$now" = "$was" ] && { [ ! -f "$p" ] || cmp -s "$p" "$root$p"; }; then continue; fi
            echo "$p $now"
        done
    }
    copy_changes >"$work/copy-before"

    # The previous release first, its configuration edited by the administrator.
    apt_get install "${previous_debs[@]}"
    previous_version=$(in_copy dpkg-query -W -f '${Version}' velqlog-broker)
    version=$(dpkg-deb -f "$out"/velqlog-broker_*.deb Version)
    [ "$previous_version" != "$version" ] || fail "the previous release is $previous_version, as the one under test"
    printf '%s\n' "; edited: the account's folder" "[PublicConfig]" "LogPath=/var/opt/VELQLogs" "LogFileMaxSize=1048576" \
        "[$app]" "DirName=$app" "LogLevel=trace" >"$root$config_file"
    cp "$root$config_file" "$work/ini-edited"

    # The system bus from the installed configuration; it activates the broker through its
    # launch helper and the installed activation file.
    install -d -m 755 "$root/run/dbus"
    bus_pid=$(in_copy dbus-daemon --system --fork --print-pid) || fail "dbus-daemon --system"
    started+=("$bus_pid")
    for _ in $(seq 50); do [ -S "$root/run/dbus/system_bus_socket" ] && break; sleep 0.1; done
    broker_on_bus() {
        in_copy busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
            GetConnectionUnixProcessID s com.velq.LogBroker 2>/dev/null | sed -n 's/^u //p' || true
    }
    probe() { as_account busctl --system call com.velq.LogBroker /com/velq/LogBroker com.velq.LogBroker Probe 2>>"$work/probe.log"; }
    # Waits up to 15 s for a condition.
    wait_for() {
        local i
        for i in $(seq 1 150); do eval "$1" && return 0; sleep 0.1; done
        return 1
    }

    # A caller that keeps logging through the broker, built against the previous release.
    in_copy sh -c 'cc -O2 -Wall -Wextra -Werror /tmp/velq/consumers/steady_caller.c $(pkg-config --cflags --libs velqlog) \
        -o /tmp/steady_caller' >"$work/steady.log" 2>&1 || { cat "$work/steady.log"; fail "building the steady caller"; }
    stop_file=/tmp/velq-steady-stop
    as_account /tmp/steady_caller "$app" "$mark" "$stop_file" >"$work/steady.out" 2>&1 &
    steady_pid=$!
    started+=("$steady_pid")
    logs=$root/var/opt/VELQLogs
    steady_count() { grep -rhF "steady $mark " "$logs" 2>/dev/null | wc -l; }
    wait_for '[ "$(steady_count)" -ge 100 ]' || fail "the steady caller's records do not reach the broker"
    old_broker=$(broker_on_bus)
    [ -n "$old_broker" ] || fail "no broker on the bus while the caller logs"
    started+=("$old_broker")
    [ "$(probe)" = "s \"$previous_version\"" ] || fail "the previous broker answers $(probe)"

    # The upgrade, while the caller logs.
    apt_get install "${debs[@]}"
    ! kill -0 "$old_broker" 2>/dev/null || fail "the previous broker (pid $old_broker) still runs after the upgrade"
    at_upgrade=$(steady_count)
    wait_for '[ "$(steady_count)" -ge $((at_upgrade + 100)) ]' || fail "the caller's records stopped at the upgrade"
    [ "$(probe)" = "s \"$version\"" ] || fail "after the upgrade the broker answers $(probe), not $version"
    new_broker=$(broker_on_bus)
    started+=("$new_broker")
    [ "$(readlink "/proc/$new_broker/exe")" = "$root/usr/libexec/velqlog-broker" ] ||
        [ "$(readlink "/proc/$new_broker/exe")" = /usr/libexec/velqlog-broker ] ||
        fail "after the upgrade the broker runs $(readlink "/proc/$new_broker/exe")"
    touch "$root$stop_file"
    wait "$steady_pid" || fail "the steady caller exited $?: $(cat "$work/steady.out")"
    last=$(tail -n1 "$work/steady.out")
    # Every record once, in order.
    grep -rhF "steady $mark " "$logs" | grep -o "\[steady $mark [0-9]*\]$" | tr -d "]" | sed 's/.* //' >"$work/steady-numbers"
    seq 1 "$last" | cmp -s - "$work/steady-numbers" ||
        fail "of the caller's $last records, the file holds $(wc -l <"$work/steady-numbers") (first differences: $(seq 1 "$last" | diff - "$work/steady-numbers" | head -n 5 | tr '\n' ' '))"
    cmp -s "$root$config_file" "$work/ini-edited" || fail "the upgrade changed the edited configuration"
    echo "upgraded $previous_version -> $version while a caller logged: $last records through the brokers of pid $old_broker and $new_broker"

    # The installed broker files name the installed places.
    activation=/usr/share/dbus-1/system-services/com.velq.LogBroker.service
    unit=/usr/lib/systemd/system/velqlog-broker.service
    exec_line=$(sed -n 's/^Exec=//p' "$root$activation")
    [ "$exec_line" = /usr/libexec/velqlog-broker ] || fail "$activation starts '$exec_line'"
    [ "$(sed -n 's/^ExecStart=//p' "$root$unit")" = "$exec_line" ] || fail "$unit starts another program than $activation"
    doc=$(sed -n 's|^Documentation=.*file://\([^ ]*\).*|\1|p' "$root$unit")
    [ -f "$root$doc" ] || fail "$unit documents itself with $doc, which is not installed"
    local_paths=$(in_copy dpkg -L velqlog-broker velqlog-tools libvelqlog0 libvelqlog-dev | while read -r f; do
        if [ -f "$root$f" ] && grep -q "/usr/local" "$root$f"; then echo "$f"; fi; done)
    [ -z "$local_paths" ] || fail "installed files name /usr/local: $local_paths"
    in_copy systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify $unit"; }

    # A caller built in the copy against the installed development package, through pkg-config.
    in_copy cmake -S /tmp/velq/consumers/c -B /tmp/caller -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DVELQLOG_VIA=pkg-config >"$work/caller.log" 2>&1 && in_copy cmake --build /tmp/caller >>"$work/caller.log" 2>&1 ||
        { cat "$work/caller.log"; fail "building the caller against the installed package"; }

    # The caller, as the account; its pid is the shell's, which execs it.
    caller_out=$(as_account sh -c 'echo $$; exec /tmp/caller/consumer_c "$1"' caller "$mark" 2>&1) ||
        fail "the caller failed: $caller_out"
    caller_pid=$(head -n1 <<<"$caller_out")
    broker_pid=$(in_copy busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
        GetConnectionUnixProcessID s com.velq.LogBroker 2>&1 | sed -n 's/^u //p') || true
    [ -n "$broker_pid" ] || fail "no broker on the bus after the caller's records"
    started+=("$broker_pid")
    [ "$(readlink "/proc/$broker_pid/exe")" = "$root/usr/libexec/velqlog-broker" ] ||
        [ "$(readlink "/proc/$broker_pid/exe")" = /usr/libexec/velqlog-broker ] ||
        fail "the broker runs $(readlink "/proc/$broker_pid/exe"), not the installed program"

    # Each record written by the broker (root's file, in the folder the account may not write),
    # naming the caller's pid.
    for text in "c caller $mark" "c caller ex $mark"; do
        file=$(grep -rlF -- "$text" "$folder" | head -n1) || true
        [ -n "$file" ] || { ls -lR "$folder"; fail "no line '$text' under $folder"; }
        [ "$(stat -c %u "$file")" = 0 ] || fail "$file belongs to $(stat -c %U "$file"), not to the broker"
        grep -F -- "$text" "$file" | grep -qF "<<===>> [pid(" || fail "the line '$text' is no record line"
        grep -F -- "$text" "$file" | grep -qE "<<===>> \[pid\([^)]*:$caller_pid\)" ||
            fail "the line '$text' does not name the caller's pid $caller_pid: $(grep -F -- "$text" "$file")"
    done

    broker_service_cases

    # The check, run by the account, says its records go to a broker that answers.
    check_rc=0
    check_out=$(as_account velqlog-check "$app" 2>&1) || check_rc=$?
    grep -q "^broker: .*answers yes" <<<"$check_out" ||
        { echo "$check_out"; fail "velqlog-check does not say that the broker answers"; }
    [ "$check_rc" = 0 ] || { echo "$check_out"; fail "velqlog-check $app exited $check_rc"; }

    # Removal ends the broker; the edited configuration and the logs stay.
    apt_get remove libvelqlog0 libvelqlog-dev velqlog-broker velqlog-tools velqlog-dbg
    brokers_left=$(for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && readlink "$p/exe" 2>/dev/null | grep -q velqlog-broker &&
            echo "${p#/proc/}"; done || true)
    [ -z "$brokers_left" ] || fail "a broker still runs after the removal: pid $brokers_left"
    cmp -s "$root$config_file" "$work/ini-edited" || fail "the removal changed or took the configuration"
    grep -rqF "c caller $mark" "$root/var/opt/VELQLogs" || fail "the removal took the logs"

    # Purge takes the configuration and what the packages made, nothing else: the copy is as it
    # was before the install, but for the logs, which stay.
    # (As docs/install.md says: only libvelqlog0 has a configuration left to purge.)
    apt_get purge libvelqlog0
    [ ! -e "$root$config_file" ] || fail "the purge left $config_file"
    for fhs in /etc/opt /var/opt; do [ -d "$root$fhs" ] || fail "the purge took $fhs"; done
    copy_changes >"$work/copy-after"
    [ "$(steady_count)" -eq "$last" ] || fail "the purge took the logs"
    grep -v "^/var/opt/VELQLogs/" "$work/copy-after" | diff <(grep -v "^/var/opt/VELQLogs/" "$work/copy-before") - >"$work/copy.diff" ||
        { cat "$work/copy.diff"; fail "the purge left the copy other than it was before the install"; }

    # A from-source install with the broker, to /usr/local, works as installed: the bus finds the
    # activation file there and the policy where the install also puts it, once reloaded as the
    # install says.
    DESTDIR=$scratch/from-source cmake --install "$build" --prefix /usr/local >"$work/from-source.log" 2>&1 ||
        { cat "$work/from-source.log"; fail "cmake --install --prefix /usr/local"; }
    grep -q "velqlog-broker: policy in /etc/dbus-1/system.d; where systemd runs: sudo systemctl daemon-reload && sudo systemctl reload dbus" \
        "$work/from-source.log" || fail "the from-source install does not say what is left to do"
    cp -a "$scratch/from-source/." "$root/"
    in_copy ldconfig
    cp "$work/ini-edited" "$root$config_file"
    in_copy busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus ReloadConfig ||
        fail "the bus did not reload its configuration"
    as_account /tmp/caller/consumer_c "from-source-$mark" >"$work/from-source-caller.log" 2>&1 ||
        fail "the caller failed against the from-source install: $(cat "$work/from-source-caller.log")"
    grep -rqF "c caller from-source-$mark" "$root/var/opt/VELQLogs" ||
        fail "no broker of the from-source install wrote the caller's records"
    local_broker=$(broker_on_bus)
    started+=("$local_broker")
    [ "$(readlink "/proc/$local_broker/exe")" = "$root/usr/local/libexec/velqlog-broker" ] ||
        fail "the broker on the bus runs $(readlink "/proc/$local_broker/exe"), not the one under /usr/local"

    stop_started
    echo "in the copy: installed $(ls "$out" | tr '\n' ' '); broker pid $broker_pid wrote the records of pid $caller_pid"
    exit 0
fi

[ "$(id -u)" -eq 0 ] || skip "needs root (an overlay of /, chroot, another account)"
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || skip "no overlay file system"

rm -rf "$work" && mkdir -p "$work"
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
rm -rf "$work/out/_CPack_Packages"

# lintian on every package: no error, no warning (overrides carry their reason).
lintian --fail-on error,warning --display-info "$work"/out/*.deb >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian"; }

# Every ELF file shipped is stripped; the debug package holds the debug information of each, under
# the path gdb looks in.
mkdir "$work/unpacked"
for deb in "$work"/out/*.deb; do dpkg-deb -x "$deb" "$work/unpacked"; done
while IFS= read -r -d '' f; do
    case "$f" in
    */usr/lib/debug/*) readelf -S "$f" 2>/dev/null | grep '\.debug_info' >/dev/null || fail "$f holds no debug information" ;;
    *)
        readelf -h "$f" >/dev/null 2>&1 || continue
        ! readelf -S "$f" 2>/dev/null | grep -E '\.symtab|\.debug_info' >/dev/null || fail "${f#"$work/unpacked"} is not stripped"
        link=$(readelf -p .gnu_debuglink "$f" 2>/dev/null | sed -n 's/^ *\[ *0\] *//p')
        rel=${f#"$work/unpacked"}
        [ -n "$link" ] && [ -f "$work/unpacked/usr/lib/debug$(dirname "$rel")/$link" ] ||
            fail "$rel has no debug file in velqlog-dbg (its debug link: '$link')"
        ;;
    esac
done < <(find "$work/unpacked" -type f \( -perm -u+x -o -name '*.so*' -o -name '*.debug' \) -print0)
for page in usr/share/man/man1/velqlog-check.1.gz usr/share/man/man8/velqlog-broker.8.gz; do
    zcat "$work/unpacked/$page" | grep '^\.TH' >/dev/null || fail "no manual page $page"
done

# What the copy may not leave behind on the machine.
snapshot() { find /etc/opt /var/opt /dev/shm -printf '%p %y %m %U\n' 2>/dev/null | sort; }
snapshot >"$work/before"
rc=0
unshare --mount --ipc --net --propagation private bash "$0" "$1" "$2" "$3" "$4" "$5" --copy || rc=$?
snapshot >"$work/after"
diff "$work/before" "$work/after" >"$work/machine.diff" ||
    { cat "$work/machine.diff"; fail "the machine's /etc/opt, /var/opt or /dev/shm changed"; }
exit $rc
