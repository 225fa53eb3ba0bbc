#!/usr/bin/env python3
"""The shipped lnav format on files the library wrote: lnav, headless with a home of its own,
must parse every record and give each field through its SQL interface, a record followed by raw
lines of logOneItem included (they are lines of that record, which keeps its fields). Run for the
native library (LF, and the same lines with CR LF) and for the Windows DLL under Wine (CR LF as
written)."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ap = argparse.ArgumentParser()
ap.add_argument("--lnav", required=True)
ap.add_argument("--format", required=True)
ap.add_argument("--config-file", required=True)
ap.add_argument("--windows", action="store_true", help="the writer is a Windows program run through Wine")
ap.add_argument("--writer", nargs="+", required=True, help="the command that runs the writer")
args = ap.parse_args()

WRITERS, COUNT = 2, 300
RAW_EVERY = 7  # a raw line of logOneItem after every seventh record
RAWS = (COUNT + RAW_EVERY - 1) // RAW_EVERY
failures = []


def fail(message):
    failures.append(message)
    print("FAIL:", message)


def writer(*extra):
    return subprocess.Popen(list(args.writer) + list(extra))


root = tempfile.mkdtemp(prefix="velqlog-lnav-")
try:
    home = os.path.join(root, "home")
    logs = os.path.join(root, "logs")
    os.makedirs(home)
    os.makedirs(logs)
    if args.windows:
        writer("LnavApp", "main", "boot", "0").wait(120)  # the Wine prefix exists from here on
        log_path = "Z:" + logs.replace("/", "\\")
    else:
        log_path = logs
    os.makedirs(os.path.dirname(args.config_file), exist_ok=True)
    with open(args.config_file, "w") as f:
        f.write(f"[PublicConfig]\nLogPath={log_path}\n[LnavApp]\nDirName=lnavapp\nLogLevel=trace\n")
    procs = [writer("LnavApp", "main", f"w{i}", str(COUNT), "0", str(RAW_EVERY)) for i in range(WRITERS)]
    for p in procs:
        if p.wait(120) != 0:
            fail(f"writer exited {p.returncode}")

    live = os.path.join(logs, "lnavapp", "main.log")
    with open(live, "rb") as f:
        raw = f.read()
    lines = [l for l in raw.split(b"\n") if l]
    if len(lines) != WRITERS * (COUNT + RAWS):
        fail(f"the library wrote {len(lines)} lines, {WRITERS * (COUNT + RAWS)} expected")
    if args.windows != raw.endswith(b"\r\n") or args.windows != all(l.endswith(b"\r") for l in lines):
        fail("line ends are not the target's")
    files = [live]
    if not args.windows:
        # The same lines as the Windows library ends them.
        files.append(os.path.join(root, "crlf.log"))
        with open(files[1], "wb") as f:
            f.write(b"".join(l + b"\r\n" for l in lines))

    env = dict(os.environ, HOME=home)
    inst = subprocess.run([args.lnav, "-i", args.format], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if inst.returncode != 0:
        sys.exit(f"lnav refused the format: {inst.stdout}{inst.stderr}")
    for path in files:
        query = ("SELECT log_time, log_level, status, process, pid, tid, source_file, source_line, function, log_body, "
                 "log_raw_text FROM velqlog ORDER BY log_line")
        run = subprocess.run([args.lnav, "-n", "-c", ";" + query, "-c", ":write-json-to -", path], env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        try:
            rows = json.loads(run.stdout)
        except ValueError:
            fail(f"{path}: lnav gave no table: {run.stdout[:500]}{run.stderr[:500]}")
            continue
        # Each record with the raw lines that follow it.
        texts = []
        with open(path, "rb") as f:
            for l in f.read().split(b"\n"):
                if not l:
                    continue
                l = l.rstrip(b"\r").decode()
                if l.startswith("raw "):
                    texts[-1][1].append(l)
                else:
                    texts.append((l, []))
        if len(rows) != len(texts) or len(texts) != WRITERS * COUNT:
            fail(f"{path}: lnav parsed {len(rows)} records of {len(texts)}, {WRITERS * COUNT} written")
        followed = 0
        levels = {1: "error", 2: "notice", 3: "trace"}
        seen = set()
        for row, (text, raws) in zip(rows, texts):
            m = re.fullmatch(r"rec (\w+) (\d+) \] \[ \[x\] \(y\) a:b", row.get("log_body") or "")
            if not m:
                fail(f"{path}: message {row.get('log_body')!r} of {text}")
                continue
            w, n = m.group(1), int(m.group(2))
            seen.add((w, n))
            stamp = re.match(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\]", text).group(1)
            pid = re.search(r"\[pid\([^)]*:(\d+)\) tid\((\d+)\)\]", text)
            expect = {
                "log_time": stamp + "000" if len(row.get("log_time", "")) == 26 else stamp,
                "log_level": levels[1 + n % 3],
                "status": "%08x" % ((n * 2654435761) & 0xFFFFFFFF),
                "process": "velqlog_ship_writer" + (".exe" if args.windows else ""),
                "pid": int(pid.group(1)),
                "tid": int(pid.group(2)),
                "source_file": "wr(it)er.cpp" if not args.windows else "/src/ship/wr(it)er.cpp",
                "source_line": 100 + n % 50,
                "function": "ship::write(int) const",
            }
            wrong = {k: (row.get(k), v) for k, v in expect.items() if row.get(k) != v}
            # The raw lines after a record are lines of it, each whole, none lost.
            held = [l.rstrip("\r") for l in (row.get("log_raw_text") or "").split("\n")]
            if held != [text] + raws:
                wrong["log_raw_text"] = (row.get("log_raw_text"), [text] + raws)
            followed += bool(raws)
            if wrong:
                fail(f"{path}: record {w} {n}: {wrong}")
                break
        if seen != {(f"w{i}", n) for i in range(WRITERS) for n in range(COUNT)}:
            fail(f"{path}: records missing from lnav's table")
        if followed < WRITERS * RAWS // 2:
            fail(f"{path}: only {followed} records followed by raw lines: the case was not exercised")
        print(f"{path}: {len(rows)} records parsed with their fields, {followed} of them followed by raw lines")
finally:
    shutil.rmtree(root, ignore_errors=True)

print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
sys.exit(1 if failures else 0)
