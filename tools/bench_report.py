#!/usr/bin/env python3
"""Turns one benchmark run into docs/benchmarks.md (tables, ratios, goals) and the data for
docs/benchmarks.png: bench_report.py NATIVE_JSON[,MORE_JSON...] WINE_TXT OUT_DIR [TMPFS_JSON].

TMPFS_JSON, when given, is a second run of the same benchmarks with every file on a tmpfs (a
faster floor, so a stricter ratio); its goals are reported beside the first run's.

Every figure and every verdict below comes from the runs given: nothing is carried over."""
import json
import sys

native_json, wine_txt, out_dir = sys.argv[1:4]
tmpfs_json = sys.argv[4] if len(sys.argv) > 4 else None
runs = [json.load(open(path)) for path in native_json.split(",")]
context = runs[0]["context"]

per = {}  # (name, size, threads) -> ns per record, aggregate over all writers
lines = {}  # (name, size, threads) -> bytes of the first line the run wrote
procs = {}  # (name, writers) -> records per second
timeouts = {}  # (name, writers) -> 20 ms waits of the lock model that timed out
whole_waits = {}  # (name, writers) -> records that lasted at least the whole 20 ms wait
rotation = {}
paired = {}  # "LogFmt/plain" -> {"ratio", "bound_ns", "entry_ns"}
lock_pairs = {}  # "LockUncontendedPaired", "LockProcessesPaired" -> the benchmark, old and new lock taking turns
drops = None  # DropCounters: the drop notices' costs beside a bare counter
listing = None
handoff = {}  # step -> the HandOff benchmark's counters (the direct record beside the handed-off one)
PAIRED_COUNTERS = ("ratio", "bound_ns", "entry_ns", "bound_cpu_ns", "entry_cpu_ns", "bound_user_ns", "entry_user_ns")


def chosen_runs(benchmarks):
    """Repeated benchmarks take turns (random interleaving) and count by their median; the ones run
    once count by their single run."""
    chosen = {}
    for b in benchmarks:
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                chosen[b["run_name"]] = b
        else:
            chosen.setdefault(b["run_name"], b)
    return chosen


def paired_rows(chosen):
    rows = {}
    for b in chosen.values():
        parts = [p for p in b["run_name"].split("/") if not p.startswith(("min_time:", "real_time", "manual_time"))]
        if parts[0] == "Paired":
            rows["/".join(parts[1:3])] = {k: b[k] for k in b if k in PAIRED_COUNTERS}
    return rows


chosen = chosen_runs([b for run in runs for b in run["benchmarks"]])
for b in chosen.values():
    parts = [p for p in b["run_name"].split("/") if not p.startswith(("min_time:", "real_time", "manual_time"))]
    name = parts[0]
    if name == "Rotation":
        rotation[int(parts[1])] = b["real_time"]  # ms
        if int(parts[1]) == 65533:
            listing = b["listing_ms"]  # a bare listing of the same folder, before each rotation
    elif name in ("LockUncontendedPaired", "LockProcessesPaired"):
        lock_pairs[name] = b
    elif name == "DropCounters":
        drops = b
    elif name in ("LockUncontended", "LockProcesses"):
        continue  # the same locks timed apart; the paired rows above count
    elif name == "Paired":
        paired["/".join(parts[1:3])] = {k: b[k] for k in b if k in PAIRED_COUNTERS}
    elif name == "HandOff":
        if "ratio" in b:
            handoff[parts[1]] = b
    elif name.endswith("Processes"):
        procs[(name[: -len("Processes")], int(parts[1]))] = b["items_per_second"]
        timeouts[(name[: -len("Processes")], int(parts[1]))] = b.get("timeouts", 0)
        whole_waits[(name[: -len("Processes")], int(parts[1]))] = b.get("whole_waits", 0)
    else:
        threads = int([p for p in parts if p.startswith("threads:")][0].split(":")[1])
        per[(name, int(parts[1]), threads)] = 1e9 / b["items_per_second"]
        if "line_bytes" in b:
            lines[(name, int(parts[1]), threads)] = int(b["line_bytes"])

wine = {}
wine_handoff = None  # direct and handed-off means, p99s and worst calls under Wine, in ns
wine_handoff_unavailable = False
for line in open(wine_txt):
    fields = line.split()
    if len(fields) == 2 and fields[1].replace(".", "").isdigit():
        wine[fields[0]] = float(fields[1])
    elif len(fields) == 7 and fields[0] == "HandOff":
        wine_handoff = [float(x) for x in fields[1:]]
    elif fields == ["HandOff", "unavailable"]:
        wine_handoff_unavailable = True

entries = ["LogFmt", "LogFmtEx", "LogOneItem", "LogTradeInfo", "Spdlog", "Log4cplus"]
sizes = sorted({k[1] for k in per})
threads = sorted({k[2] for k in per})
writers = sorted({k[1] for k in procs})
config = context.get("velqlog_config", "")
library = context.get("velqlog_library", "")
depth = len([p for p in config.split("/") if p])
floor150 = per[("Floor", 150, 1)]

kBoundGoal = 1.10
# The entry points whose goal is tighter or looser than kBoundGoal.
kBoundGoals = {"LogOneItem": 1.15, "LogTradeInfo": 1.05}
kLockModelGoal = 0.9
kRotationGoal = 1.2


def goal_of(entry):
    return kBoundGoals.get(entry, kBoundGoal)


def kind_text(kind):
    return "a record into a folder every account may write (1777)" if kind == "shared" else f"{kind} message"


def entry_rows(rows):
    """The paired rows of entry points (not the bounds beside the floor), in a fixed order."""
    return [(row, p) for row, p in sorted(rows.items()) if not row.startswith(("Floor/", "Proof/"))]


def name_of(entry):
    return entry[0].lower() + entry[1:]


def verdict(ok):
    return "met" if ok else "missed"


out = []
w = out.append
w("# Benchmarks: each entry point beside its bound, and beside the usual choices\n")
w(f"Made by `scripts/bench-report` on {context['date'][:10]} ({context['num_cpus']} cores, "
  f"{context.get('library_build_type', '')} Google Benchmark, load average "
  f"{', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}). Every figure and every verdict comes from this "
  "one run: each benchmark ran five times, all of them taking turns in a random order, and the figure is the median. "
  "The machine is shared and noisy, so the ratios, measured side by side, carry the meaning.\n")
w(f"- **The machine's floor** in this run: open a file for appending, write one record line of "
  f"{lines.get(('LogFmt', 150, 1), 0) or 'the same'} bytes, close it: **{floor150 / 1000:.2f} us** a record "
  "(one writer). Every ratio below is to a bound measured beside it in the same run, never to a floor of another "
  "run.")
w(f"- **The library measured**: the {library} build, reading its configuration at `{config}` ({depth} names deep"
  + (", as deployed" if library == "deployed" else "") + "). Its log files lie as deep as the floor's and the "
  "bounds' files.")
w("- **Each entry point's bound**: the system calls the design asks of that entry point, in the same order and on "
  "a file as deep, plus the C library formatting the same message (`vsnprintf` into a stack buffer) or copying the "
  "caller's text, and the clock read for the timestamp. `logFmt`: the application's system-wide lock, open, size "
  "query, write, close; `logFmtEx`: the same without the lock; `logOneItem`: a look at the configuration file "
  "(a stat of its path), the lock, open, write, close; `logTradeInfo`: open, size query, write, close; `logFmtEx` "
  "into a folder every account may write (1777, as the packaged defaults are): open, the check that the file is a "
  "plain file with one name (a `statx`, whose answer carries the size), write, close. Before each open, every "
  "bound also takes the look the design asks at the folder kept open for the record (one seek of its "
  "descriptor, the proof that the number is still the library's; its cost is given below).")
w("- **Messages**: *plain* is `\"%s\"` with 150 bytes; *realistic* is `\"" +
  "order %d filled %u of %s at venue %x seq %lu px %.3f acct %s side %d\"` (eight conversions, about 100 bytes).")
w("- spdlog keeps its file open and flushes after every record; log4cplus's RollingFileAppender opens its lock "
  "file for several processes, flushes every record, and writes our fields with a PatternLayout (timestamp with "
  "milliseconds, level, status, process name and id, thread id, source file and line, function, message).\n")
w("![nanoseconds per record by message size, one writer](benchmarks.png)\n")

w("## Goals\n")
w("| goal | bound (ns) | measured (ns) | ratio | met |")
w("|---|---|---|---|---|")
def goal_lines(rows):
    for row, p in entry_rows(rows):
        entry, kind = row.split("/")
        goal = goal_of(entry)
        w(f"| `{name_of(entry)}`, {kind_text(kind)}, <= {goal:.2f}x its bound (one writer, paired) | "
          f"{p['bound_ns']:.0f} | {p['entry_ns']:.0f} | {p['ratio']:.3f}x | {'yes' if p['ratio'] <= goal else 'no'} |")


goal_lines(paired)
p8 = procs[("LogFmt", 8)] / procs[("LockModel", 8)]
w(f"| 8 processes >= {kLockModelGoal}x a minimal model of the design's lock (lock, open, write, close, unlock), "
  f"records per second | {procs[('LockModel', 8)]:,.0f} | {procs[('LogFmt', 8)]:,.0f} | {p8:.3f}x | "
  f"{'yes' if p8 >= kLockModelGoal else 'no'} |")
thread_margins = {t: per[("Log4cplus", 150, t)] / per[("LogFmt", 150, t)] for t in threads}
proc_margins = {n: procs[("LogFmt", n)] / procs[("Log4cplus", n)] for n in writers}
faster = all(m > 1 for m in thread_margins.values()) and all(m > 1 for m in proc_margins.values())
w(f"| `logFmt` faster than log4cplus at every writer count (150 B; log4cplus's time over ours) | | threads "
  + ", ".join(f"{t}: {m:.2f}x" for t, m in thread_margins.items()) + "; processes "
  + ", ".join(f"{n}: {m:.2f}x" for n, m in proc_margins.items()) + f" | | {'yes' if faster else 'no'} |")
kHandOffGoal = 10.0
kWineHandOffAim = 20.0
kShippedStep = "6_window_16"
shipped = handoff.get(kShippedStep)
if shipped:
    w(f"| a `logFmtEx` record handed off to the broker service, mean cost to its caller <= {kHandOffGoal:.0f}x a direct "
      f"record (3 x 2,000 each way) | {shipped['direct_ns']:.0f} | {shipped['handed_ns']:.0f} | "
      f"{shipped['ratio']:.2f}x | {'yes' if shipped['ratio'] <= kHandOffGoal else 'no'} |")
rot = rotation[65533] / listing
w(f"| a rotation among 65,533 archives <= {kRotationGoal}x a bare listing of that folder (ms) | {listing:.2f} | "
  f"{rotation[65533]:.2f} | {rot:.3f}x | {'yes' if rot <= kRotationGoal else 'no'} |")
w("")

w("### The goals one by one\n")
for row, p in entry_rows(paired):
    entry, kind = row.split("/")
    goal = goal_of(entry)
    extra = p["entry_ns"] - p["bound_ns"]
    room = (goal - 1) * p["bound_ns"]
    w(f"- **`{name_of(entry)}`, {kind_text(kind)}: {verdict(p['ratio'] <= goal)} ({p['ratio']:.3f}x).** Its bound "
      f"took {p['bound_ns']:.0f} ns a record beside it; the goal leaves {room:.0f} ns for all the library does above "
      f"it, and it took {extra:.0f} ns.")
w(f"- **8 processes: {verdict(p8 >= kLockModelGoal)} ({p8:.3f}x the lock model).** Both hold one system-wide lock "
  f"around each record, so their writers take turns; the model's 20 ms waits timed out "
  f"{timeouts.get(('LockModel', 8), 0):.0f} times in this run. Records that lasted the whole wait or longer "
  f"(which every record whose wait ran out does): the library {whole_waits.get(('LogFmt', 8), 0):.0f}, the model "
  f"{whole_waits.get(('LockModel', 8), 0):.0f}.")
if not faster:
    behind = [f"{t} threads" for t, m in thread_margins.items() if m <= 1] + \
             [f"{n} processes" for n, m in proc_margins.items() if m <= 1]
    w(f"- **Faster than log4cplus at every writer count: missed** (behind at {', '.join(behind)}).")
else:
    w("- **Faster than log4cplus at every writer count: met.**")
if ("LogFmt", 150, 1) in lines and ("Log4cplus", 150, 1) in lines:
    w(f"  The lines compared: ours {lines[('LogFmt', 150, 1)]} bytes, log4cplus's "
      f"{lines[('Log4cplus', 150, 1)]} bytes. log4cplus keeps its log file open between records; `logFmt` opens "
      "and closes it for every record, as the design asks.")
w(f"- **Rotation: {verdict(rot <= kRotationGoal)} ({rot:.3f}x).** A bare listing of the folder, timed before "
  f"each rotation, took {listing:.2f} ms, the rotation {rotation[65533]:.2f} ms: one listing that notes the "
  "archive numbers taken, one existence test of the name found, the move.")
w("")

if shipped:
    w(f"- **The hand-off: {verdict(shipped['ratio'] <= kHandOffGoal)} ({shipped['ratio']:.2f}x).** A record handed off "
      f"to the broker service cost its caller {shipped['handed_ns'] / 1000:.1f} us on average beside "
      f"{shipped['direct_ns'] / 1000:.1f} us for a direct record in the same process; see the hand-off section below.")
    w("")
w("What each entry point does above its bound, per record: `logFmt` takes the in-process guard twice (for the lock "
  "handle, then for the settings), reads the refresh clock, copies its settings, converts the local time, builds "
  "the record line field by field and the file's path, and checks for an unfinished line; `logFmtEx` does the same "
  "without the system-wide lock, and looks its application's folder, level and size limit up in the settings "
  "cache; `logOneItem` looks at the configuration file on every call and resolves its folder again only when the "
  "file's text or the application changed; `logTradeInfo` reads its kept path and copies its line. Messages of "
  "nothing but text, `%%` and `%s` are copied without printf; every other format is made by the C library's "
  "`vsnprintf`, as in the bounds.\n")
def breakdown(rows):
    """Each side's time on the processor per record, from the same batches as the ratios."""
    if not any("entry_cpu_ns" in p for _, p in entry_rows(rows)):
        return
    split = all("entry_user_ns" in p for _, p in entry_rows(rows))
    w("| entry point | wall above its bound (ns) | on the processor: entry / bound (ns) | on the processor above |"
      + (" of it in user mode | of it in kernel mode |" if split else ""))
    w("|---|---|---|---|" + ("---|---|" if split else ""))
    for row, p in entry_rows(rows):
        entry, kind = row.split("/")
        above = p["entry_cpu_ns"] - p["bound_cpu_ns"]
        cells = [f"{p['entry_ns'] - p['bound_ns']:.0f}", f"{p['entry_cpu_ns']:.0f} / {p['bound_cpu_ns']:.0f}", f"{above:.0f}"]
        if split:
            user = p["entry_user_ns"] - p["bound_user_ns"]
            cells += [f"{user:.0f}", f"{above - user:.0f}"]
        w(f"| `{name_of(entry)}`, {kind} | " + " | ".join(cells) + " |")
    w("")
    if not split:
        w("This machine gives no processor cycle counters, so the time on the processor is not split between user "
          "and kernel mode here (the kernel's own split, by the mode each clock tick finds the thread in, is far too "
          "coarse for batches of 20 records).\n")


w("### The library's own time, per entry point\n")
w("From the same batches as the goals, per record: the wall time above the bound, each side's time on the "
  "processor (the thread's own processor clock) and, where the processor's cycle counters can be read, how that "
  "time splits between user mode (the library's own code and the C library's) and kernel mode (its system calls). "
  "Time on the processor above the bound is work done for the library's record beyond what the bound does; the rest "
  "of the wall time above it is time spent waiting (for the disk, for the processor on a loaded machine).\n")
breakdown(paired)
w("### Kept for speed\n")
w("Two shortcuts stay on the record path: a format of nothing but text, `%%` and `%s` is copied without printf, "
  "in one pass (`appendPlain`, `src/record/record_line.cpp`), and the record line, the file's path and the settings "
  "a record copies are built in room of the call's own frame by one small-buffer type (`TextBuffer`, "
  "`src/core/text_buffer.h`), which moves to the heap only for what outgrows it. Neither is measured on its own in "
  "this run; what is left above each bound is the list in the paragraph before, and a goal this run shows missed "
  "is missed by that work, its size given in the goal's line above.\n")

if tmpfs_json:
    tmpfs_run = json.load(open(tmpfs_json))
    tmpfs_chosen = chosen_runs(tmpfs_run["benchmarks"])
    tmpfs_paired = paired_rows(tmpfs_chosen)
    tmpfs_floor = [b for b in tmpfs_chosen.values()
                   if [q for q in b["run_name"].split("/") if q != "real_time"] == ["Floor", "150", "threads:1"]]
    w("### The same goals with every file on a tmpfs\n")
    tmpfs_us = 1e9 / tmpfs_floor[0]["items_per_second"] / 1000 if tmpfs_floor else None
    w(f"The machine's floor in the run above is {floor150 / 1000:.2f} us, slow for a record's system calls, so the "
      "same benchmarks ran a second time with every file of the run (log files, the floor's and the bounds' files, "
      "the configuration) on a tmpfs"
      + (f", whose floor was {tmpfs_us:.2f} us" if tmpfs_us else "")
      + (": where a floor is faster the library's own time weighs more in each ratio"
         + ("; this machine's was not, so its system calls, not its disk, make its floor slow" if tmpfs_us and tmpfs_us * 1000 >= floor150 * 0.9 else "")
         + ".\n"))
    w("| goal | bound (ns) | measured (ns) | ratio | met |")
    w("|---|---|---|---|---|")
    goal_lines(tmpfs_paired)
    w("")
    breakdown(tmpfs_paired)
w("### What each bound adds to the floor\n")
w("Each bound paired with the bare floor the same way (batches taking turns): the part of each entry point's cost "
  "that is the design's, not the library's.\n")
w("| bound of | bound over the floor |")
w("|---|---|")
for row, p in sorted(paired.items()):
    entry, kind = row.split("/")
    if entry == "Floor":
        w(f"| `{kind}` | {p['ratio']:.2f}x |")
w("")
proof = paired.get("Proof/keptFolder")
if proof:
    w("### What the proof of a kept folder costs\n")
    w("A record opens its file in the folder its last walk kept open, and first proves that the descriptor number "
      "still holds the library's own open of that folder (a host may have closed it and opened another folder under "
      "the same number): one seek of the kept descriptor, which gives back the position the library set. Every bound "
      "above includes it, as the design asks it of every entry point. Paired the same way, `logTradeInfo`'s bound "
      f"without it took {proof['bound_ns']:.0f} ns a record and with it {proof['entry_ns']:.0f} ns: the proof costs "
      f"{proof['entry_ns'] - proof['bound_ns']:.0f} ns a record ({proof['ratio']:.3f}x).\n")


def ratio_table(title, heading, rows):
    """rows: (label, size, threads) for each line of a table of ns per record beside the floor."""
    w(title + "\n")
    w(f"| {heading} | floor | " + " | ".join(entries) + " |")
    w("|---|---|" + "---|" * len(entries))
    for label, size, count in rows:
        f = per[("Floor", size, count)]
        cells = [f"{per[(e, size, count)]:.0f} ({per[(e, size, count)] / f:.2f}x)" for e in entries]
        w(f"| {label} | {f:.0f} | " + " | ".join(cells) + " |")
    w("")


ratio_table("## One writer, plain messages: nanoseconds per record and the ratio to the floor", "message",
            [(f"{s} B", s, 1) for s in sizes])
w("These are timed one benchmark after another, not paired: between benchmarks the machine's speed moves, so the "
  "goals above use the paired runs.\n")
ratio_table("## Writers as threads (150 B): aggregate nanoseconds per record", "threads",
            [(str(t), 150, t) for t in threads])

w("## Writers as processes (150 B, 2,000 records each): records per second, all writers together\n")
w("| processes | floor | lock model | logFmt | log4cplus |")
w("|---|---|---|---|---|")
for n in writers:
    f = procs[("Floor", n)]
    cells = [f"{procs[(e, n)]:,.0f} ({procs[(e, n)] / f:.2f}x)" for e in ("LockModel", "LogFmt", "Log4cplus")]
    w(f"| {n} | {f:,.0f} | " + " | ".join(cells) + " |")
w("")

w("## One rotation (the lowest free archive name found, the full file moved there)\n")
w("| archives present | milliseconds |")
w("|---|---|")
for n in sorted(rotation):
    w(f"| {n} | {rotation[n]:.2f} |")
w(f"| a bare listing of the folder of 65,533, timed before each of its rotations | {listing:.2f} |")
w("")

if lock_pairs:
    w("## The system-wide lock (POSIX) beside the robust-mutex lock it replaced\n")
    w("The old lock is a faithful model kept in `bench/old_lock.h` for this comparison only. Both take turns in "
      "one benchmark.\n")
    w("| | old lock | new lock | new / old (time) |")
    w("|---|---|---|---|")
    u = lock_pairs.get("LockUncontendedPaired")
    if u:
        w(f"| uncontended lock and unlock, ns | {u['old_ns']:.1f} | {u['new_ns']:.1f} | {u['ratio']:.2f}x |")
    c = lock_pairs.get("LockProcessesPaired")
    if c:
        w(f"| 8 processes taking it to write one line, takes per second | {c['old_per_s']:,.0f} | "
          f"{c['new_per_s']:,.0f} | {c['ratio']:.2f}x |")
        w(f"| 20 ms waits that timed out | {c['old_timeouts']:.0f} | {c['new_timeouts']:.0f} | |")
        w(f"| two writers inside at once | {c['overlaps']:.0f} in both | | |")
    w("")

if drops:
    w("## What the notices of dropped records add (LogDropNotices)\n")
    w("Measured in one benchmark, batches taking turns, beside a bare relaxed atomic increment. A written record "
      "pays the entry point's first look (nothing counted: one load, at most the row below) and its application "
      "set for the thread and put back; the goals above are measured with both in place. A dropped record pays "
      "the count besides; the notice itself goes from a later call, at most once a minute per cause and "
      "application.\n")
    w("| | ns per call | ratio to the bare increment |")
    w("|---|---|---|")
    bare = drops["bare_ns"]
    for key, text in (("bare_ns", "a bare relaxed atomic increment (the bound)"),
                      ("count_ns", "a drop counted (`countDrop`: the slot found by the name's hash, then the increment)"),
                      ("scope_ns", "the thread's application set and put back (`DropScope`), per record"),
                      ("check_ns", "the entry point's first look while counts wait for their minute (a clock read)")):
        w(f"| {text} | {drops[key]:.1f} | {drops[key] / bare:.1f}x |")
    w("")

if handoff:
    w("## The hand-off to the broker service, beside a direct record\n")
    w("One process of another account (nobody) writes 3 x 2,000 `logFmtEx` records of 150 bytes each way, taking "
      "turns: into a folder it may write (direct), and into a folder only root may write, whose records go to the "
      "broker service (handed off). The bus is a private one like the system bus: its default policy and the "
      "service's shipped policy; the build's sandboxed service is started by activation (20 records each way warm "
      "it up first) with budgets far above what the run sends, so that the rows measure the hand-off, not the "
      "service's limits. Times are each call's own, as its caller sees it. Each step adds one thing to the one "
      "before; the last is what the library ships.\n")
    steps = {
        "1_connection_per_line": "a new bus connection for every line, the caller waiting for the answer (the hand-off before)",
        "2_kept_connection": "one bus connection kept for the process, the caller waiting for its line's answer",
        "3_pipelined": "the caller only queues its line; a worker sends up to 64 calls without waiting for each answer, "
                       "answers matched to their calls, callers waiting only for room among the 512 kept lines",
        "4_logInit_once": "`logInit` once per log name and connection instead of before every line",
        "5_batched": "the lines queued for one log go as one `LogMessages` call of up to 64 lines, answered with a "
                     "verdict per line; the service looks at the sender and reads the configuration once per call",
        "6_window_16": "16 calls under way instead of 64 (shipped)",
    }
    w("| step | direct, mean (us) | handed off, mean (us) | ratio | p99 direct / handed off (us) | worst direct / handed off (us) | written by the service | dropped, refused, sent again |")
    w("|---|---|---|---|---|---|---|---|")
    for step in sorted(handoff):
        b = handoff[step]
        w(f"| {steps.get(step, step)} | {b['direct_ns'] / 1000:.1f} | {b['handed_ns'] / 1000:.1f} | {b['ratio']:.2f}x | "
          f"{b['direct_p99_ns'] / 1000:.1f} / {b['handed_p99_ns'] / 1000:.1f} | "
          f"{b['direct_max_ns'] / 1000:.1f} / {b['handed_max_ns'] / 1000:.1f} | {b['written']:.0f} of 6020 | "
          f"{b['dropped']:.0f}, {b['refused']:.0f}, {b['resent']:.0f} |")
    w("")
    first, kept, piped, once, batched = (handoff.get(k) for k in (
        "1_connection_per_line", "2_kept_connection", "3_pipelined", "4_logInit_once", "5_batched"))
    if first and kept and piped and once and batched and shipped:
        w(f"What each step gained, in the mean cost to the caller: keeping the connection "
          f"{first['handed_ns'] / kept['handed_ns']:.1f}x, sending without waiting for each answer "
          f"{kept['handed_ns'] / piped['handed_ns']:.1f}x, `logInit` once {piped['handed_ns'] / once['handed_ns']:.2f}x, "
          f"several lines per call {once['handed_ns'] / batched['handed_ns']:.1f}x, the smaller window "
          f"{batched['handed_ns'] / shipped['handed_ns']:.2f}x. Up to the fourth step a flood of 2,000 records "
          "outruns what the service writes a call at a time, so most handed-off records wait for room among the "
          "kept lines: the mean is then the service's own pace (its answer, the sender's facts and the configuration "
          "for every line), and the p99 and worst call are a caller that met a full store and waited for a batch of "
          "64 lines' room (never more than the 1 s bound). A batch pays for those once per call, and the service "
          "keeps up. With fewer calls under way the lines that come while they are answered wait in larger batches "
          "instead of going a few per call; 16 calls of up to 64 lines still cover the whole store of 512.\n")
if wine_handoff:
    dm, hm, dp, hp, dx, hx = wine_handoff
    r = hm / dm
    w("## The hand-off under Wine (Windows DLL), beside a direct record\n")
    w("The same 3 x 2,000 `logFmtEx` records each way through the DLL, the broker service (`velqlog-broker.exe`, "
      "registered for the run with budgets far above what it sends) started by COM activation, one broker object "
      "kept on the library's hand-off worker. Under Wine every process runs as one account, so the handed-off "
      "file is refused by a folder at its path, and the service, which may not write it either, answers each record "
      "with its refusal: an answer as any other to the caller.\n")
    w("| | direct | handed off | ratio |")
    w("|---|---|---|---|")
    w(f"| mean (us) | {dm / 1000:.1f} | {hm / 1000:.1f} | {r:.2f}x ({'within' if r <= kWineHandOffAim else 'over'} the aim of {kWineHandOffAim:.0f}x) |")
    w(f"| p99 (us) | {dp / 1000:.1f} | {hp / 1000:.1f} | |")
    w(f"| worst call (us) | {dx / 1000:.1f} | {hx / 1000:.1f} | |")
    w("")

elif wine_handoff_unavailable:
    w("## The hand-off under Wine (Windows DLL), beside a direct record\n")
    w("Not measured in this run: no server of the broker service ran through it under Wine, so the handed-off "
      "records had nowhere to go.\n")

if wine:
    w("## The Windows DLL under Wine (150 B, one writer), reported without a goal\n")
    w("| entry point | nanoseconds per record | ratio to CreateFile/WriteFile/CloseHandle |")
    w("|---|---|---|")
    for name, ns in wine.items():
        w(f"| {name} | {ns:.0f} | {ns / wine['Floor']:.2f}x |")
    w("")

with open(f"{out_dir}/benchmarks.md", "w") as f:
    f.write("\n".join(out) + "\n")
with open(f"{out_dir}/benchmarks.dat", "w") as f:
    f.write("size floor " + " ".join(entries) + "\n")
    for s in sizes:
        f.write(f"{s} {per[('Floor', s, 1)]:.0f} " + " ".join(f"{per[(e, s, 1)]:.0f}" for e in entries) + "\n")
