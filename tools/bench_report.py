#!/usr/bin/env python3
"""Turns one benchmark run into docs/benchmarks.md (tables, ratios to the floor, goals) and the
data for docs/benchmarks.png: bench_report.py NATIVE_JSON[,MORE_JSON...] WINE_TXT OUT_DIR."""
import json
import sys
from collections import defaultdict

native_json, wine_txt, out_dir = sys.argv[1:4]
runs = [json.load(open(path)) for path in native_json.split(",")]
context = runs[0]["context"]

per = {}  # (name, size, threads) -> ns per record, aggregate over all writers
procs = {}  # (name, writers) -> records per second
rotation = {}
paired = {}
listing = None
# Repeated benchmarks take turns (random interleaving) and count by their median; the ones run once
# count by their single run.
chosen = {}
for b in (b for run in runs for b in run["benchmarks"]):
    if b.get("run_type") == "aggregate":
        if b.get("aggregate_name") == "median":
            chosen[b["run_name"]] = b
    else:
        chosen.setdefault(b["run_name"], b)
for b in chosen.values():
    parts = b["run_name"].split("/")
    name = parts[0]
    if name == "Listing":
        listing = b["real_time"]
    elif name == "Rotation":
        rotation[int(parts[1])] = b["real_time"]  # ms
    elif name == "Paired":
        paired[parts[1]] = b["ratio"]  # the entry's time over the floor's, batches taking turns
    elif name.endswith("Processes"):
        procs[(name[: -len("Processes")], int(parts[1]))] = b["items_per_second"]
    else:
        threads = int([p for p in parts if p.startswith("threads:")][0].split(":")[1])
        per[(name, int(parts[1]), threads)] = 1e9 / b["items_per_second"]

wine = {}
for line in open(wine_txt):
    fields = line.split()
    if len(fields) == 2 and fields[1].replace(".", "").isdigit():
        wine[fields[0]] = float(fields[1])

entries = ["LogFmt", "LogFmtEx", "LogOneItem", "LogTradeInfo", "Spdlog", "Log4cplus"]
sizes = sorted({k[1] for k in per})
threads = sorted({k[2] for k in per})
goals = {"LogFmt": 1.2, "LogFmtEx": 1.2, "LogOneItem": 1.1, "LogTradeInfo": 1.2}
out = []
w = out.append
w("# Benchmarks: side by side with the floor and with the usual choices\n")
w(f"Made by `scripts/bench-report` on {context['date'][:10]} ({context['num_cpus']} cores, "
  f"{context.get('library_build_type', '')} Google Benchmark, load average "
  f"{', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}). Every figure comes from one run, side by side: "
  "each benchmark ran five times, all of them taking turns in a random order, and the figure is the median. The "
  "machine is shared and noisy, so only the ratios carry meaning. The *floor* is what this design cannot go "
  "below: open a file as deep in its folders as the library's for appending, write one record line of the same "
  "size, close it. spdlog keeps its file "
  "open and flushes after every record; log4cplus's RollingFileAppender opens its lock file for several processes "
  "and flushes every record.\n")
w("![nanoseconds per record by message size, one writer](benchmarks.png)\n")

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


ratio_table("## One writer: nanoseconds per record and the ratio to the floor", "message",
            [(f"{s} B", s, 1) for s in sizes])

w("## Goals\n")
w("| goal | measured | met |")
w("|---|---|---|")
for e, limit in goals.items():
    r = paired[e]
    w(f"| `{e[0].lower() + e[1:]}` <= {limit}x the floor (150 B, one writer, paired) | {r:.2f}x | {'yes' if r <= limit else 'no'} |")
p8 = procs[("LogFmt", 8)] / procs[("Floor", 8)]
w(f"| 8 writers in 8 processes >= 0.8x the floor's aggregate | {p8:.2f}x | {'yes' if p8 >= 0.8 else 'no'} |")
faster = all(per[("LogFmt", 150, t)] < per[("Log4cplus", 150, t)] for t in threads) and all(
    procs[("LogFmt", n)] > procs[("Log4cplus", n)] for n in sorted({k[1] for k in procs}))
margins = ", ".join(f"{per[('Log4cplus', 150, t)] / per[('LogFmt', 150, t)]:.2f}x" for t in threads)
margins += "; processes " + ", ".join(f"{procs[('LogFmt', n)] / procs[('Log4cplus', n)]:.2f}x"
                                      for n in sorted({k[1] for k in procs}))
w(f"| `logFmt` faster than log4cplus's multi-process appender at every writer count (its time / ours) | "
  f"threads {margins} | {'yes' if faster else 'no'} |")
for n, limit in ((65533, 30.0), (1000, 1.0)):
    w(f"| a rotation with {n} archives present <= {limit:g} ms | {rotation[n]:.2f} ms | {'yes' if rotation[n] <= limit else 'no'} |")
w("")

floor150 = per[("Floor", 150, 1)]
w("The four ratios above come from *paired* runs: batches of 20 floor records and 20 records of the entry point "
  "take turns within one benchmark for half a second, five times over, and the ratio is the median; the tables "
  "below time each benchmark on its own.\n")
w("### What the design itself adds to the floor\n")
w("Bare system calls, no library code, paired with the floor the same way: the lowest ratio each entry point can "
  "reach.\n")
w("| floor, and what is added | ratio to the floor | bound for |")
w("|---|---|---|")
w("| open, write, close | 1.00x | |")
w(f"| + the size query before the write (a seek to the end) | {paired['FloorSized']:.2f}x | "
  "`logFmt`, `logFmtEx`, `logTradeInfo` |")
w(f"| + one look at the configuration file (a stat of its path) | {paired['FloorConfigured']:.2f}x | "
  "`logOneItem` |")
w(f"| + the size query, with the line made by the library's own formatter from a `%s` call | "
  f"{paired['FloorFormatted']:.2f}x | `logFmt`, `logFmtEx` |")
w(f"| + all of that holding the application's system-wide lock, waited for and released | "
  f"{paired['FloorLocked']:.2f}x | `logFmt` |")
w("")
for e, bound in (("LogFmt", "FloorSized"), ("LogFmtEx", "FloorSized"), ("LogTradeInfo", "FloorSized"),
                 ("LogOneItem", "FloorConfigured")):
    extra = paired[e] - paired[bound]
    w(f"- `{e[0].lower() + e[1:]}`: {paired[e]:.2f}x, of which {extra:.2f}x (about {extra * floor150 / 1000:.2f} us "
      "a record) is the library's own work above its bound.")
w("")
def us(x):
    """A ratio to the floor as microseconds a record."""
    return x * floor150 / 1000


def against_goal(e):
    """How far a paired ratio lies under or over its goal, in words."""
    d = goals[e] - paired[e]
    return f"{abs(d):.3f}x {'under' if d >= 0 else 'over'}"


def verdict(ok):
    return "met" if ok else "missed"


w("### The goals one by one\n")
sized_b, conf_b = paired["FloorSized"], paired["FloorConfigured"]
for e in ("LogFmt", "LogFmtEx", "LogTradeInfo"):
    r, limit = paired[e], goals[e]
    room, extra = limit - sized_b, r - sized_b
    w(f"- **`{e[0].lower() + e[1:]}` <= {limit}x: {verdict(r <= limit)} ({r:.2f}x).** Its own bound, the floor with "
      f"the size query, is {sized_b:.2f}x here. That leaves {room:.2f}x (about {us(room):.2f} us) for all the "
      f"library does per record; it takes {extra:.2f}x (about {us(extra):.2f} us).")
formatted_b, locked_b = paired["FloorFormatted"], paired["FloorLocked"]
w(f"- Making the record line alone, with the library's formatter and nothing of its bookkeeping, brings the bound "
  f"of `logFmt` and `logFmtEx` to {formatted_b:.2f}x; holding the system-wide lock as well, as every `logFmt` "
  f"record does, brings that of `logFmt` to {locked_b:.2f}x. "
  + ("That is already above the goal, so with the size query, a record line made per call and the lock the goal "
     "of `logFmt` cannot be met on this machine." if locked_b > goals["LogFmt"] else
     f"That leaves {goals['LogFmt'] - locked_b:.2f}x to `logFmt` and {goals['LogFmtEx'] - formatted_b:.2f}x to "
     "`logFmtEx` for the in-process guard, the settings, the clock and the path, which take "
     + ("more." if paired["LogFmt"] > goals["LogFmt"] or paired["LogFmtEx"] > goals["LogFmtEx"] else "no more.")))
w("")
w("What the library does per record was cut from about 6 us to under 1 us: no folder is made unless the open "
  "reports it missing; the size comes from a seek to the end of the open file (fstat costs several times more on "
  "this machine, whose C library passes it through a path lookup); the identifiers and the executable name are "
  "cached; the local time is converted once a second; a message whose length can be bounded is formatted "
  "straight into a buffer inside the call, and a message of plain `%s` arguments is copied without printf and "
  "measured once; the line is built on the stack; an uncontended lock costs no system call; the settings a "
  "record needs are copied out of the shared state, and the file's path is built, in buffers inside the call, so "
  "that a typical record allocates nothing; the per-application cache is searched with the caller's text, keeps "
  "each number beside its text and each application's keys side by side; and the native library is optimised "
  "across its files, with a record's path flattened into one frame (each frame above a record's system calls "
  "cost about 0.002x in a trial). What is left for `logFmt` above "
  "the bound with the lock is the in-process guard, the copy of the settings, the clock read for the refresh, "
  "the local time and the file's path; for `logFmtEx` it is the same without the lock, with the look-up of its "
  "folder, level and size limit. Each is a few dozen nanoseconds, none more than about 0.004x (trials that took "
  "them out one at a time); right after the system calls of a record, code and data run slowly on this machine: "
  "when the cache was searched through tree nodes, its three look-ups alone cost 0.015x. Between runs the "
  f"ratios of `logFmt` and `logFmtEx` move by about 0.01x; in this run they are {against_goal('LogFmt')} and "
  f"{against_goal('LogFmtEx')} their goal.\n")
r = paired["LogOneItem"]
w(f"- **`logOneItem` <= 1.1x: {verdict(r <= 1.1)} ({r:.2f}x).** It must resolve its folder from the configuration on "
  f"every call, so it looks at the file every time (one stat of its path; the text is kept while the file is "
  f"unchanged). That look alone makes its bound {conf_b:.2f}x, above the goal, so the goal cannot be met by this "
  f"design; above the bound it takes {r - conf_b:.2f}x (the lock, two lookups in the configuration text, the "
  "state it records).")
w(f"- **8 writers in 8 processes >= 0.8x the floor's aggregate: {verdict(p8 >= 0.8)} ({p8:.2f}x).** `logFmt` holds the "
  "system-wide lock for its whole call, as the design says, so the writers of one application take turns where "
  "the floor's run side by side: 8 writers get about what one gets. This cannot be met without giving the lock up "
  "during part of the call. Waiters try again briefly before they sleep, which keeps the turns short.")
w(f"- **Faster than log4cplus at every writer count: {verdict(faster)}.** The two are close (its time over ours: threads {margins}): log4cplus "
  "also serialises its writers with a lock (a lock file) but keeps its log file open between records, while "
  "`logFmt` opens and closes it for every record, as the design asks. Which one leads changes with the writer "
  "count and from run to run. A waiter that tried ten times longer before sleeping made 4 and 8 processes about "
  "15-20% faster in a trial, but the tries then won over the waiters already asleep: in the stress run, 20 ms "
  "waits timed out three times as often, and a timed-out writer goes on without the lock. The tries were kept "
  "short. So being faster at every count cannot be promised by this design: both hold a system-wide lock for "
  "every record, the difference at each count is within the spread between runs, and the one lever found costs "
  "the writers that wait their turn.")
if listing is not None:
    w(f"- **Rotations: {verdict(rotation[65533] <= 30 and rotation[1000] <= 1)} ({rotation[65533]:.1f} ms with 65,533 "
      f"archives, {rotation[1000]:.2f} ms with 1,000).** A bare listing of a folder of 65,533 archives took "
      f"{listing:.1f} ms in this run (the file system's own directory read, which varies from run to run), so that "
      "goal holds only while the listing does; the search adds one existence test of the name it found and the move, which no longer waits "
      "for the folder to reach the disk.")
w("")

ratio_table("## Writers as threads (150 B): aggregate nanoseconds per record", "threads",
            [(str(t), 150, t) for t in threads])

w("## Writers as processes (150 B, 2,000 records each): records per second, all writers together\n")
w("| processes | floor | logFmt | log4cplus |")
w("|---|---|---|---|")
for n in sorted({k[1] for k in procs}):
    f = procs[("Floor", n)]
    w(f"| {n} | {f:,.0f} | {procs[('LogFmt', n)]:,.0f} ({procs[('LogFmt', n)] / f:.2f}x) | "
      f"{procs[('Log4cplus', n)]:,.0f} ({procs[('Log4cplus', n)] / f:.2f}x) |")
w("")

w("## One rotation (the lowest free archive name found, the full file moved there)\n")
w("| archives present | milliseconds |")
w("|---|---|")
for n in sorted(rotation):
    w(f"| {n} | {rotation[n]:.2f} |")
w("")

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
