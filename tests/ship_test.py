#!/usr/bin/env python3
"""The shipped rsyslog setup end to end: writers of several processes log through the library,
through many rotations, and one more into a nested folder (DirName=client/trade) with raw lines
of logOneItem; a forwarding rsyslogd follows the files and sends the parsed records over RELP to
a collecting rsyslogd, which is stopped for a while and started again. Every record must arrive
once, with every field as written; only a record in flight when the collector went away may
arrive a second time, as an exact copy (docs/shipping.md). The position files the forwarder
leaves for archives are swept away, those of the live files kept.

Both daemons run in the foreground on loopback, each with its own work folder, and are stopped by
their pid."""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ap = argparse.ArgumentParser()
ap.add_argument("--rsyslogd", required=True)
ap.add_argument("--writer", required=True)
ap.add_argument("--ops", required=True)
ap.add_argument("--config-file", required=True)
ap.add_argument("--sweep", help="velqlog-state-sweep; default: the one in --ops")
args = ap.parse_args()

WRITERS = 3
FIRST, SECOND = 1200, 800  # records per writer before and while the collector is down
RELP_WINDOW = 128  # omrelp's frames sent and not yet answered, at most (its default)
NESTED, RAW_EVERY = 200, 10  # records of the writer in the nested folder, a raw line after every tenth
# Writers pause between records, so that a file fills in about 100 ms: imfile misses a
# file created, filled and renamed before it has opened it (docs/shipping.md).
PAUSE_US = os.environ.get("VELQLOG_SHIP_PAUSE_US", "500")
TZ = "VQT-3"  # three hours east of UTC, for the writers and the forwarder alike
failures = []


def fail(message):
    failures.append(message)
    print("FAIL:", message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class Daemon:
    def __init__(self, name, conf, root):
        self.name, self.conf, self.root = name, conf, root
        self.pidfile = os.path.join(root, name + ".pid")
        self.proc = None

    def start(self, env=None):
        check = subprocess.run([args.rsyslogd, "-N1", "-f", self.conf], capture_output=True, text=True, env=env)
        if check.returncode != 0:
            sys.exit(f"{self.name}: configuration refused:\n{check.stdout}{check.stderr}")
        self.log = open(os.path.join(self.root, self.name + ".out"), "a")
        self.proc = subprocess.Popen([args.rsyslogd, "-n", "-f", self.conf, "-i", self.pidfile],
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env)
        if not wait_for(lambda: os.path.exists(self.pidfile), 10):
            sys.exit(f"{self.name} did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        self.log.close()


def adapted(text, replacements):
    for old, new in replacements:
        if old not in text:
            sys.exit(f"shipped configuration changed: {old!r} not found")
        text = text.replace(old, new)
    return text


root = tempfile.mkdtemp(prefix="velqlog-ship-")
forwarder = collector = None
try:
    logs = os.path.join(root, "logs")
    central = os.path.join(root, "central")
    for d in ("logs", "fwd-work", "col-work", "central"):
        os.makedirs(os.path.join(root, d))
    port = free_port()

    # The desktop's configuration, small files so that the writers rotate often.
    os.makedirs(os.path.dirname(args.config_file), exist_ok=True)
    with open(args.config_file, "w") as f:
        f.write(f"[PublicConfig]\nLogPath={logs}\nLogFileMaxSize=102400\n[ShipApp]\nDirName=shipapp\nLogLevel=trace\n"
                "[TradeApp]\nDirName=client/trade\nLogLevel=trace\n")

    # The shipped files, pointed at this test's folders and port.
    with open(os.path.join(args.ops, "rsyslog", "velqlog-forward.conf")) as f:
        forward = adapted(f.read(), [("/var/opt/VELQLogs", logs), ("/var/opt/VELQROOT", os.path.join(root, "fallback")),
                                     ('target="velq-collector"', 'target="127.0.0.1"'),
                                     ('port="2514"', f'port="{port}"'),
                                     ("/etc/rsyslog.d/velqlog.rulebase",
                                      os.path.join(args.ops, "rsyslog", "velqlog.rulebase"))])
    with open(os.path.join(root, "forward.conf"), "w") as f:
        f.write(f'global(workDirectory="{root}/fwd-work")\n' + forward)
    with open(os.path.join(args.ops, "rsyslog", "velqlog-collector.conf")) as f:
        collect = adapted(f.read(), [('port="2514"', f'port="{port}" address="127.0.0.1"'),
                                     ("/var/log/velqlog", central)])
    with open(os.path.join(root, "collect.conf"), "w") as f:
        f.write(f'global(workDirectory="{root}/col-work")\n' + collect)

    env = dict(os.environ, TZ=TZ)
    collector = Daemon("collector", os.path.join(root, "collect.conf"), root)
    forwarder = Daemon("forwarder", os.path.join(root, "forward.conf"), root)
    collector.start()
    forwarder.start(env)
    time.sleep(0.3)  # the forwarder's watches are in place

    def stored():
        out = []
        for dirpath, _, files in os.walk(central):
            for name in files:
                with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                    out.extend(line for line in f.read().split("\n") if line)
        return out

    def write_round(tag, count, nested=False):
        started = time.time()
        runs = [(f"{tag}{w}", ["ShipApp", "main", f"{tag}{w}", str(count), PAUSE_US]) for w in range(WRITERS)]
        if nested:
            runs.append(("t0", ["TradeApp", "main", "t0", str(NESTED), PAUSE_US, str(RAW_EVERY)]))
        procs = [(name, subprocess.Popen([args.writer] + argv, env=env)) for name, argv in runs]
        pids = {}
        for name, p in procs:
            if p.wait(60) != 0:
                fail(f"writer {name} exited {p.returncode}")
            pids[name] = p.pid
        return pids, started, time.time()

    nested_raws = (NESTED + RAW_EVERY - 1) // RAW_EVERY
    pids, t0, _ = write_round("a", FIRST, nested=True)
    wait_for(lambda: len(stored()) >= WRITERS * FIRST + NESTED + nested_raws, 20)
    collector.stop()
    more, _, t1 = write_round("b", SECOND)
    pids.update(more)
    # A file written on Windows, with CR LF, in a folder of its own: the last lines of the first
    # native file, as the Windows library writes them.
    native = os.path.join(logs, "shipapp", "main.log")
    with open(native, "rb") as f:
        sample = [l for l in f.read().split(b"\n") if l][-5:]
    os.makedirs(os.path.join(logs, "winapp"))
    with open(os.path.join(logs, "winapp", "crlf.log"), "wb") as f:
        f.write(b"".join(l + b"\r\n" for l in sample) + b"a raw line from logOneItem\r\n")
    time.sleep(1.0)  # the forwarder meets a collector that is not there
    collector.start()
    expected = WRITERS * (FIRST + SECOND) + NESTED + nested_raws + len(sample) + 1
    wait_for(lambda: len(stored()) >= expected, 30)
    time.sleep(0.5)  # anything beyond the expected count would show up now
    lines = stored()

    archives = [n for n in os.listdir(os.path.join(logs, "shipapp")) if re.fullmatch(r"main_\d{5}\.log", n)]
    if len(archives) < 10:
        fail(f"only {len(archives)} rotations: the test did not exercise rotation")
    print(f"{len(lines)} records stored, {expected} expected, {len(archives)} archives")

    # The position files: one left by every rotation until the sweep, then only the live files'.
    work = os.path.join(root, "fwd-work")
    def positions():
        return {n.split(":")[1] for n in os.listdir(work) if n.startswith("imfile-state:")}
    live = [os.stat(os.path.join(logs, f)) for f in ("shipapp/main.log", "client/trade/main.log", "winapp/crlf.log")]
    live_inodes = {str(st.st_ino) for st in live}
    # imfile writes a position file once it has read 512 bytes of a file.
    kept_inodes = {str(st.st_ino) for st in live if st.st_size >= 512}
    before = positions()
    sweep = subprocess.run([args.sweep or os.path.join(args.ops, "rsyslog", "velqlog-state-sweep"), work, logs,
                            os.path.join(root, "fallback")], capture_output=True, text=True)
    after = positions()
    print(f"position files: {len(before)} before the sweep, {len(after)} after; {sweep.stdout.strip()}")
    if sweep.returncode != 0:
        fail(f"the sweep failed: {sweep.stdout}{sweep.stderr}")
    if len(before - after) < len(archives) // 2:
        fail(f"{len(before)} position files for {len(archives)} rotations: the sweep was not exercised")
    if not kept_inodes <= after <= live_inodes:
        fail(f"position files after the sweep are for inodes {sorted(after)}, the live files' are {sorted(live_inodes)}")

    records = {}
    resent = []
    crlf = []
    raws = {}
    for line in lines:
        try:
            r = json.loads(line)
        except ValueError:
            fail(f"not JSON: {line[:200]}")
            continue
        if r.get("app_folder") == "winapp":
            crlf.append(r)
            continue
        if "raw" in r:
            m = re.fullmatch(r"raw t0 (\d+)", r["raw"])
            if not m or r.get("app_folder") != "trade" or not r.get("path", "").endswith("/client/trade/main.log"):
                fail(f"unexpected raw line: {line[:300]}")
            elif int(m.group(1)) in raws:
                fail(f"raw line {m.group(1)} arrived twice")
            else:
                raws[int(m.group(1))] = r
            continue
        m = re.fullmatch(r"rec (\w+) (\d+) \] \[ \[x\] \(y\) a:b", r.get("message", ""))
        if not m:
            fail(f"unexpected message: {line[:300]}")
            continue
        key = (m.group(1), int(m.group(2)))
        if key in records:
            # A record in flight when the collector went away is sent again: allowed only as an
            # exact copy, only for one of the first records written while it was away (no more
            # than RELP's window of unanswered frames; how many depends on the machine's pace).
            # A copy of any other record is a rotation read twice.
            if key[0][0] != "b" or key[1] >= RELP_WINDOW:
                fail(f"record {key} arrived twice")
            elif records[key] != r:
                fail(f"record {key} arrived twice, differently: {records[key]} and {r}")
            resent.append(key)
            continue
        records[key] = r

    # Every record, once, with every field.
    want = {(f"{t}{w}", n) for t, c in (("a", FIRST), ("b", SECOND)) for w in range(WRITERS) for n in range(c)}
    want |= {("t0", n) for n in range(NESTED)}
    if set(raws) != set(range(0, NESTED, RAW_EVERY)):
        fail(f"raw lines of the nested folder: {len(raws)} of {nested_raws} arrived")
    missing = want - set(records)
    if missing:
        fail(f"{len(missing)} records missing, e.g. {sorted(missing)[:5]}")
        where = {}
        for folder, name in sorted((dp, n) for dp, _, ns in os.walk(logs) for n in ns):
            with open(os.path.join(folder, name)) as f:
                for text in f:
                    m = re.search(r"\[rec (\w+) (\d+) ", text)
                    if m and (m.group(1), int(m.group(2))) in missing:
                        where[os.path.relpath(os.path.join(folder, name), logs)] = where.get(
                            os.path.relpath(os.path.join(folder, name), logs), 0) + 1
        print("missing records are in", where)
    levels = {1: "error", 2: "notice", 3: "trace"}
    lo = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t0 - 2 + 3 * 3600))
    hi = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t1 + 2 + 3 * 3600))
    bad = 0
    for (writer, n), r in sorted(records.items()):
        expect = {
            "level": levels[1 + n % 3],
            "status": "%08x" % ((n * 2654435761) & 0xFFFFFFFF),
            "process": "velqlog_ship_writer",
            "pid": str(pids[writer]),
            "file": "wr(it)er.cpp",
            "line": str(100 + n % 50),
            "function": "ship::write(int) const",
            "app_folder": "trade" if writer == "t0" else "shipapp",
            "log_name": "main",
            "utc_offset": "+03:00",
            "host": socket.gethostname().split(".")[0],
        }
        wrong = {k: (r.get(k), v) for k, v in expect.items() if r.get(k) != v}
        if not re.fullmatch(r"\d+", r.get("tid", "")):
            wrong["tid"] = (r.get("tid"), "a number")
        if not (re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}", r.get("time", "")) and lo <= r["time"] <= hi):
            wrong["time"] = (r.get("time"), f"local time (+03:00) between {lo} and {hi}")
        live = "/client/trade/main" if writer == "t0" else "/shipapp/main"
        if not re.fullmatch(re.escape(logs + live) + r"(_\d{5})?\.log", r.get("path", "")):
            wrong["path"] = (r.get("path"), "the live file or one of its archives")
        if wrong:
            bad += 1
            if bad <= 5:
                fail(f"record {writer} {n}: {wrong}")
    if bad > 5:
        fail(f"{bad} records with wrong fields in all")

    # The CR LF file: the same fields, no CR left in the message; the raw line kept whole.
    parsed = [r for r in crlf if "message" in r]
    raw = [r for r in crlf if "raw" in r]
    if len(parsed) != len(sample) or any(not re.fullmatch(r"rec \w+ \d+ \] \[ \[x\] \(y\) a:b", r["message"]) for r in parsed):
        fail(f"CR LF records not parsed right: {parsed}")
    if [r.get("raw") for r in raw] != ["a raw line from logOneItem"]:
        fail(f"raw line not kept whole, without the CR of its line end: {raw}")
    if len(resent) > RELP_WINDOW:
        fail(f"{len(resent)} records sent again, more than the collector's one outage explains: {resent[:10]}")
    if len(lines) != expected + len(resent):
        fail(f"{len(lines)} records stored, {expected} expected and {len(resent)} sent again")
    print(f"records sent again after the collector's outage: {resent}")
finally:
    for d in (forwarder, collector):
        if d and d.proc:
            d.stop()
    if failures:
        for name in ("forwarder.out", "collector.out"):
            p = os.path.join(root, name)
            if os.path.exists(p):
                print(f"--- {name}\n" + open(p).read()[-3000:])
    if os.environ.get("VELQLOG_KEEP_SHIP_TEST"):
        print("kept", root)
    else:
        shutil.rmtree(root, ignore_errors=True)

print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
sys.exit(1 if failures else 0)
