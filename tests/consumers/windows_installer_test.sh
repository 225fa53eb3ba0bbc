#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh prefix of its own inside the build tree: silent
# install, files (stripped, their debug files in the separate archive), docs, CR LF configuration,
# fallback root, uninstall key, the broker's AppID and the PATH entry checked; an edited
# configuration survives a reinstall; C and C++ callers built against the installed files (mingw
# through find_package and pkg-config, and C linked by lld-link with the MSVC-style velqlog.lib)
# log through the installed DLL. Callers that may not write their log, one without COM and one
# in a single-threaded apartment, have their records written by the installed broker, started
# cold, as the library writes them. The uninstall key's QuietUninstallString, run while the
# broker runs, returns once everything is gone: nothing under Program Files or in Temp, the
# configuration and the logs kept. Then an installer with a stand-in broker registers and
# unregisters it. The installer goes in as an upgrade over the previous release
# (previous_version.sh) while its broker runs: the edited configuration stays, the previous
# broker leaves and the one that answers is the new version's.
#   windows_installer_test.sh BUILD WORK SOURCE
set -euo pipefail
build=$1 work=$2/windows-installer previous=$2/previous-version source=$3
. "$source/tests/consumers/common.sh"
run=$source/cmake/wine-run.sh
wineserver=/usr/lib/wine/wineserver

rm -rf "$work" && mkdir -p "$work"
cmake --build "$build" --target installer >"$work/installer.log" 2>&1 || { cat "$work/installer.log"; fail "installer target"; }
setup=$(echo "$build"/velqlog-*-setup.exe)
version=${setup##*/velqlog-}
version=${version%-setup.exe}
# Every installed binary stripped, naming its debug file; the debug files ship apart.
debug_zip=$build/velqlog-$version-debug.zip
[ -f "$debug_zip" ] || fail "no debug archive $debug_zip"
for binary in "$build"/installer-stage/bin/*.exe "$build"/installer-stage/bin/*.dll; do
    check_debuglink "$binary" x86_64-w64-mingw32-objcopy
    unzip -p "$debug_zip" "bin/${binary##*/}.debug" | cmp -s - "$binary.debug" || fail "${binary##*/}.debug not in $debug_zip"
done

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
wine reg query 'HKLM\Software' >/dev/null  # the prefix's first boot leaves its files in Temp
temp=$(echo "$prefix"/drive_c/users/*/Temp)
ls -A "$temp" >"$work/temp-before.txt"

inst="$prefix/drive_c/Program Files/velqlog"
ini="$prefix/drive_c/Program Files/VELQClient/Common/VELQClientLog.ini"
logroot="$prefix/drive_c/VELQROOT"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\velqlog'
environment='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
clsid=$(sed -n 's/^#define VELQ_LAYOUT_BROKER_CLSID "\(.*\)"$/\1/p' "$build/generated/layout/velqlog_layout.h")
installed=(bin/velqlog.dll lib/libvelqlog.dll.a lib/velqlog.lib include/velqlog.h include/velqlog_version.h
           lib/cmake/velqlog/velqlogConfig.cmake lib/cmake/velqlog/velqlogConfigVersion.cmake
           lib/cmake/velqlog/velqlogTargets.cmake lib/pkgconfig/velqlog.pc uninstall.exe doc/README.md doc/install.md
           doc/configuration.md doc/log-format.md doc/broker.md doc/shipping.md doc/operations.md)
# The programs beside the library, when the build makes them.
for program in velqlog-broker.exe velqlog-check.exe; do
    [ ! -f "$build/installer-stage/bin/$program" ] || installed+=("bin/$program")
done

# Waits up to 15 s for a condition that a process of the prefix brings about.
wait_for() {
    local i
    for i in $(seq 1 75); do eval "$1" && return 0; sleep 0.2; done
    return 1
}
# The number of entries of the system PATH that are the installed bin folder.
path_entries() {
    wine reg query "$environment" /v Path | tr -d '\r' | sed -n 's/^ *Path *REG_EXPAND_SZ *//p' | tr ';' '\n' |
        grep -cixF 'C:\Program Files\velqlog\bin' || true
}

[ "$(path_entries)" -eq 0 ] || fail "the new prefix's PATH already names the bin folder"

# The previous release first, its configuration edited, its broker running (started by a Probe,
# with the output on files so that it outlives the Probe).
previous_setup=$(echo "$previous"/velqlog-*-setup.exe)
previous_version=${previous_setup##*/velqlog-}
previous_version=${previous_version%-setup.exe}
[ -f "$previous_setup" ] && [ "$previous_version" != "$version" ] || fail "no previous release beside $version: $previous_setup"
wine "$previous_setup" /S /PATH || fail "silent install of $previous_version exited $?"
cmp -s "$ini" <(sed 's/\r$//; s/$/\r/' "$source/config/VELQClientLog.ini") ||
    fail "sample configuration not installed with CR LF line ends at $ini"
printf '%s\r\n' "; edited before the upgrade" >>"$ini"
tools=$work/tools
mkdir -p "$tools"
x86_64-w64-mingw32-gcc-posix -static -O2 -Wall -Wextra -Werror "$source/tests/consumers/probe_broker.c" -lole32 -loleaut32 \
    -luuid -o "$tools/probe_broker.exe"
probe() { wine "$tools/probe_broker.exe" "$clsid" >"$work/probe.out" 2>"$work/probe.err"; tr -d '\r' <"$work/probe.out"; }
# The version a broker answers with; asked again while none answers (Wine may refuse an activation
# that meets the leaving broker), never past another version's answer.
answering() {
    local answer i
    for i in 1 2 3 4 5 6 7 8 9 10; do
        answer=$(probe)
        [ -z "$answer" ] || break
        sleep 0.5
    done
    echo "$answer"
}
brokers() { wine "$tools/process_count.exe" velqlog-broker.exe | tr -d '\r'; }
x86_64-w64-mingw32-gcc-posix -static -O2 -Wall -Wextra -Werror "$source/tests/consumers/process_count.c" -o "$tools/process_count.exe"
if [ -f "$inst/bin/velqlog-broker.exe" ]; then
    [ "$(probe)" = "$previous_version" ] || fail "the previous broker answers '$(probe)'"
    [ "$(brokers)" -eq 1 ] || fail "$(brokers) brokers run before the upgrade"
fi

# The upgrade, while the previous broker runs.
wine "$setup" /S /PATH || fail "silent install (upgrade from $previous_version) exited $?"
grep -q "^; edited before the upgrade" "$ini" || fail "the upgrade replaced the edited configuration"
if [ -f "$inst/bin/velqlog-broker.exe" ]; then
    [ ! -e "$inst/bin/velqlog-broker.exe.old" ] || fail "the upgrade left the previous broker's program"
    answer=$(answering)
    [ "$answer" = "$version" ] || fail "after the upgrade the broker answers '$answer' ($(cat "$work/probe.err")), not $version"
    [ "$(brokers)" -eq 1 ] || fail "$(brokers) brokers run after the upgrade"
    # It left by itself, once registered anew, rather than being ended.
    grep -qs "the registration changed: leaving" "$logroot"/VELQlog/velqlog-broker*.log ||
        fail "the previous broker did not leave by itself: $(cat "$logroot"/VELQlog/velqlog-broker*.log 2>/dev/null)"
    # Registered again, the running broker leaves by itself.
    wine "$inst/bin/velqlog-broker.exe" /RegServer || fail "velqlog-broker.exe /RegServer exited $?"
    wait_for '[ "$(brokers)" -eq 0 ]' || fail "the broker did not leave when registered again"
fi
for f in "${installed[@]}"; do [ -f "$inst/$f" ] || fail "not installed: $f"; done
for binary in "$build"/installer-stage/bin/*.exe "$build"/installer-stage/bin/*.dll; do
    cmp -s "$binary" "$inst/bin/${binary##*/}" || fail "installed ${binary##*/} is not the stripped one"
done
[ -z "$(find "$inst" -name '*.debug')" ] || fail "the installer carries debug files"
[ "$(path_entries)" -eq 1 ] || fail "/PATH did not add the bin folder to the system PATH once"
if [ -f "$inst/bin/velqlog-broker.exe" ]; then
    wine reg query "HKLM\\Software\\Classes\\AppID\\$clsid" /v RunAs | grep -qF 'NT AUTHORITY\LocalService' ||
        fail "no AppID $clsid with RunAs NT AUTHORITY\LocalService"
    wine reg query "HKLM\\Software\\Classes\\CLSID\\$clsid" /v AppID | grep -qF "$clsid" || fail "the class names no AppID"
fi
[ -d "$logroot" ] || fail "no fallback root C:\\VELQROOT"
wine reg query "$key" /v UninstallString >"$work/reg.log" 2>&1 || fail "no uninstall key $key"
wine reg query "$key" /v DisplayVersion | grep -c >/dev/null "$version" || fail "uninstall key without DisplayVersion $version"
# The event source of the library's notices of dropped records (LogDropNotices).
eventsource='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\velqlog'
wine reg query "$eventsource" /v TypesSupported >/dev/null 2>&1 || fail "no event source $eventsource"
wine reg query "$eventsource" /v EventMessageFile | grep -qF 'bin\velqlog.dll' || fail "the event source names no message file"

printf '%s\r\n' "[ConsumerC]" "LogLevel=trace" "[ConsumerCxx]" "LogLevel=trace" >>"$ini"
wine "$setup" /S /PATH || fail "second silent install exited $?"
grep -q "ConsumerCxx" "$ini" || fail "reinstalling replaced the edited configuration"
[ "$(path_entries)" -eq 1 ] || fail "reinstalling with /PATH added the bin folder again"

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
# The lld-link line of docs/install.md, as given there.
mkdir -p "$work/c-lld-link"
cp "$source/tests/consumers/c/main.c" "$work/c-lld-link/app.c"
P=$inst CFLAGS="-Wall -Wextra -Wformat=2 -pedantic -Werror -DEXPECTED_VERSION_NUMBER=$((major * 10000 + minor * 100 + patch))" \
    run_doc_commands "$source/docs/install.md" lld-link "$work/c-lld-link" /nonexistent
mv "$work/c-lld-link/app.exe" "$work/c-lld-link/consumer_c.exe"
# And its pkg-config line for mingw-w64, with the blank of "Program Files".
mkdir -p "$work/c-doc-pkg-config"
cp "$source/tests/consumers/steady_caller.c" "$work/c-doc-pkg-config/app.c"
(unset PKG_CONFIG_LIBDIR && P=$inst run_doc_commands "$source/docs/install.md" mingw-pkg-config "$work/c-doc-pkg-config" /nonexistent)
x86_64-w64-mingw32-objdump -p "$work/c-doc-pkg-config/a.exe" | grep "DLL Name: velqlog.dll" >/dev/null ||
    fail "the pkg-config line of docs/install.md made no caller of velqlog.dll"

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

for tool in scripted_uninstall; do
    x86_64-w64-mingw32-gcc-posix -static -O2 -Wall -Wextra -Werror "$source/tests/consumers/$tool.c" -o "$tools/$tool.exe"
done
# The uninstall key's quiet command as a deployment script runs it: it must return only when
# the uninstall is done, leaving no process of its own behind.
scripted_uninstall() {
    local result
    result=$(wine "$tools/scripted_uninstall.exe" 'Software\Microsoft\Windows\CurrentVersion\Uninstall\velqlog' | tr -d '\r') ||
        fail "could not run the QuietUninstallString"
    [ "$result" = "exit 0 running 0" ] || fail "QuietUninstallString returned with: $result"
}

# refused_round [COMMAND]: three callers that may not write their logs hand records to the
# broker, COMMAND (if any) running from their first hand-off on; every record is then written
# once, as the library would.
refused_round() {
    [ "$(brokers)" -eq 0 ] || fail "a broker runs before any record was refused"
    cp "$ini" "$work/ini-kept"
    rm -rf "$c/refused" "$c/refused-signals" "$c"/refused-before/*/direct.log "$c"/refused-before/*/ready.log
    printf '%s\r\n' "[PublicConfig]" 'LogPath=C:\refused-before' "[Plain]" "DirName=plain" "LogLevel=trace" \
        "[Sta]" "DirName=sta" "LogLevel=trace" "[Last]" "DirName=last" "LogLevel=trace" >"$ini"
    # app, program, records: the last exits right after its only record.
    callers=("Plain plain 5" "Sta sta 5" "Last plain 1")
    pids=()
    mkdir -p "$c/refused-signals"
    for caller in "${callers[@]}"; do
        read -r app variant count <<<"$caller"
        mkdir -p "$c/refused-before/${app,,}/refused.log"
        # Standard error on a file, so that the broker COM starts for it outlives it.
        wine "$refused/caller_$variant.exe" "$app" "$mark" 'C:\refused-signals' "$count" 2>"$refused/$app.err" &
        pids+=($!)
    done
    # All three read the configuration at once, when they are all up.
    wait_for '[ "$(ls "$c/refused-signals" | grep -c "\.up$")" -eq 3 ]' || fail "the callers did not start"
    touch "$c/refused-signals/start"
    wait_for '[ "$(cat "$c"/refused-before/*/ready.log 2>/dev/null | wc -l)" -eq 3 ]' || fail "the callers did not log"
    sed -i 's/^LogPath=C:\\refused-before\r$/LogPath=C:\\refused\r/' "$ini"
    grep -q 'LogPath=C:\\refused.$' "$ini" || fail "configuration not switched"
    touch "$c/refused-signals/go"
    # Meanwhile (an upgrade).
    during_pid=
    if [ -n "$1" ]; then eval "$1" & during_pid=$!; fi
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}" || fail "${callers[$i]%% *} caller exited $?: $(cat "$refused/${callers[$i]%% *}.err")"
    done
    [ -z "$during_pid" ] || wait "$during_pid" || fail "'$1' exited $?"
    for caller in "${callers[@]}"; do
        read -r app variant count <<<"$caller"
        dir=${app,,}
        [ "$(wc -l <"$c/refused-before/$dir/direct.log")" -eq "$count" ] || fail "$app: direct records missing"
        written=$c/refused/$dir/refused.log
        wait_for '[ "$(cat "$written" 2>/dev/null | wc -l)" -ge "$count" ]' || true
        # Each line the broker wrote is byte for byte the library's own, but for the time it was made.
        cut -c26- "$c/refused-before/$dir/direct.log" >"$refused/$dir.direct"
        while IFS= read -r line; do
            grep -qxF -- "$line" "$refused/$dir.direct" || fail "$app: the broker wrote a line the library would not: $(cat -A <<<"$line")"
        done < <(cut -c26- "$written" 2>/dev/null)
        [ "$(cat "$written" 2>/dev/null | wc -l)" -eq "$count" ] ||
            fail "$app ($variant caller): $(cat "$written" 2>/dev/null | wc -l) of $count refused records written by the broker"
        cut -c26- "$written" | cmp -s - "$refused/$dir.direct" || fail "$app: the broker wrote the records out of order"
    done
    cp "$work/ini-kept" "$ini"
}

if [ -f "$inst/bin/velqlog-broker.exe" ]; then
    # Records the library may not write go to the installed broker, which COM starts on the
    # first one. Under Wine both run as one account: the callers' folder is refused by a folder
    # at the log's path, and the configuration then names another root, which the callers'
    # library reads only 5 s later and the broker, started afterwards, reads at once.
    refused=$work/refused
    mkdir -p "$refused"
    # Built as docs/install.md says: pkg-config's paths under "Program Files" through eval.
    flags=$(PKG_CONFIG_LIBDIR="$inst/lib/pkgconfig" pkg-config --cflags --libs velqlog)
    for variant in plain sta; do
        extra=
        [ "$variant" = plain ] || extra="-DSTA_CALLER -lole32"
        eval "x86_64-w64-mingw32-gcc-posix -O2 -Wall -Wextra -Werror \"\$source/tests/consumers/refused_caller.c\" $flags \
            $extra -o \"\$refused/caller_$variant.exe\"" || fail "build caller_$variant"
        x86_64-w64-mingw32-objdump -p "$refused/caller_$variant.exe" | grep -c >/dev/null "DLL Name: velqlog.dll" ||
            fail "caller_$variant does not import velqlog.dll"
    done
    ! x86_64-w64-mingw32-objdump -p "$refused/caller_plain.exe" | grep -i "DLL Name: ole32" >/dev/null || fail "the plain caller imports ole32"
    c=$prefix/drive_c
    refused_round ""
    [ "$(brokers)" -ge 1 ] || fail "the broker is not running before the uninstall"
fi

left_before=$(cat "$logroot"/VELQlog/velqlog-broker*.log 2>/dev/null | grep -c "the registration changed: leaving" || true)
scripted_uninstall
[ ! -e "$inst" ] || fail "left under Program Files: $(cd "$inst" && find . | tr '\n' ' ')"
# The running broker left by itself once unregistered, rather than being ended.
[ ! -f "$build/installer-stage/bin/velqlog-broker.exe" ] ||
    [ "$(cat "$logroot"/VELQlog/velqlog-broker*.log 2>/dev/null | grep -c "the registration changed: leaving" || true)" -gt "$left_before" ] ||
    fail "the broker did not leave by itself at the uninstall"
ls -A "$temp" | cmp -s - "$work/temp-before.txt" || fail "left in Temp: $(ls -A "$temp" | tr '\n' ' ')"
[ "$(brokers)" -eq 0 ] || fail "the broker still runs after the uninstall"
! wine reg query "$key" >/dev/null 2>&1 || fail "uninstall key $key stayed"
! wine reg query "$eventsource" >/dev/null 2>&1 || fail "the event source $eventsource stayed"
! wine reg query "HKLM\\Software\\Classes\\CLSID\\$clsid" >/dev/null 2>&1 || fail "the broker's class stayed registered"
! wine reg query "HKLM\\Software\\Classes\\AppID\\$clsid" >/dev/null 2>&1 || fail "the broker's AppID stayed"
[ "$(path_entries)" -eq 0 ] || fail "the bin folder stayed in the system PATH"
grep -q "ConsumerCxx" "$ini" || fail "uninstalling took the configuration"
grep -rqs "c caller $mark" "$logroot" || fail "uninstalling took the logs"

# The upgrade again, now while callers hand records to the previous broker: they keep the library
# they loaded (beside them, as an application's own copy), the previous broker leaves once it has
# answered, the new one takes the rest, and every record is written once.
if [ -f "$build/installer-stage/bin/velqlog-broker.exe" ]; then
    wine "$previous_setup" /S || fail "silent install of $previous_version exited $?"
    cp "$inst/bin/velqlog.dll" "$refused/velqlog.dll"
    leaves() { cat "$logroot"/VELQlog/velqlog-broker*.log 2>/dev/null | grep -c "the registration changed: leaving" || true; }
    left_before=$(leaves)
    refused_round 'wine "$setup" /S'
    # The callers' broker was running when the new one was registered, and left by itself.
    [ "$(leaves)" -gt "$left_before" ] || fail "no broker was running, or it did not leave, when the upgrade registered the new one"
    answer=$(answering)
    [ "$answer" = "$version" ] || fail "after the upgrade under callers the broker answers '$answer' ($(cat "$work/probe.err")), not $version"
    [ ! -e "$inst/bin/velqlog-broker.exe.old" ] || fail "the upgrade under callers left the previous broker's program"
    rm "$refused/velqlog.dll"
    scripted_uninstall
    [ ! -e "$inst" ] || fail "left under Program Files after the second uninstall"
fi

# With a broker program among the installed files, the installer registers it and the
# uninstaller unregisters it.
stage=$work/broker-stage
cp -a "$build/installer-stage" "$stage"
x86_64-w64-mingw32-gcc-posix -static -Wall -Wextra -Werror "$source/tests/consumers/fake_broker.c" -o "$stage/bin/velqlog-broker.exe"
makensis -V2 -NOCD -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$work/broker-setup.exe" -DLAYOUT="$build/generated/layout.nsh" -DBROKER -DBROKER_CLSID="$clsid" \
    "$source/packaging/velqlog.nsi" >"$work/makensis.log" 2>&1 || { cat "$work/makensis.log"; fail "makensis -DBROKER"; }
calls="$prefix/drive_c/broker-calls.txt"
# A system PATH longer than the installer's strings stays as it is, never cut short.
long_path="%SystemRoot%\system32;%SystemRoot%$(printf ';C:\\tools\\t%04d' $(seq 1 120))"
wine reg add "$environment" /v Path /t REG_EXPAND_SZ /d "$long_path" /f >/dev/null
path_value() { wine reg query "$environment" /v Path | tr -d '\r' | sed -n 's/^ *Path *REG_EXPAND_SZ *//p'; }
[ "$(path_value)" = "$long_path" ] || fail "could not set a long PATH"
wine "$work/broker-setup.exe" /S /PATH || fail "silent install with the broker exited $?"
[ "$(path_value)" = "$long_path" ] || fail "the installer changed a PATH of ${#long_path} characters"
[ -f "$inst/bin/velqlog-broker.exe" ] || fail "broker not installed"
[ "$(tr -d '\r' <"$calls")" = "/RegServer" ] || fail "broker calls after install: $(cat "$calls")"
# Run alone, the uninstaller returns at once and finishes from a copy in Temp, which goes too.
wine "$inst/uninstall.exe" /S || fail "uninstall.exe /S exited $?"
wait_for '[ ! -e "$inst" ] && ls -A "$temp" | cmp -s - "$work/temp-before.txt"' ||
    fail "uninstall.exe /S left: $(ls -A "$inst" "$temp" 2>/dev/null | tr '\n' ' ')"
[ "$(path_value)" = "$long_path" ] || fail "the uninstaller changed a PATH of ${#long_path} characters"
[ "$(tr -d '\r' <"$calls" | tr '\n' ' ')" = "/RegServer /UnregServer " ] || fail "broker calls after uninstall: $(cat "$calls")"
# A passing run leaves no 700 MB prefix behind; a failing one keeps it to look at.
WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
rm -rf "$prefix"
echo "velqlog $version installer: installed, used by 5 callers, refused records written by the broker, reinstalled, uninstalled; stand-in broker registered and unregistered"
