#!/usr/bin/env python3
"""Times whole kovadmin commands against the tools an administrator could use
instead, on the same N accounts, and writes a markdown table and the data of
a log-log plot. Called by bench/peers.sh, which installs and builds first.

  kovadmin show NAME         htpasswd -vb          passwd -S -R ROOT NAME
  kovadmin add NAME          htpasswd -b (new)     useradd --prefix ROOT
  kovadmin passwd NAME       htpasswd -b (update)  chpasswd -R ROOT -e
  kovadmin delete NAME       htpasswd -D           userdel --prefix ROOT
  kovadmin list --json       awk printing two fields of every line

Every command runs as its own process, started with posix_spawn and timed
from the spawn to the end of wait4 (which also gives its peak resident set).
kovadmin and the peer alternate (the order flips every round) and the files a
command changes are reset, and synced, before each run, outside the timed
part. The table shows the median time of each command and, for each pair,
the median of the per-round ratios kovadmin / peer.

Usage: peers.py --build DIR --data DIR --sizes 1000,10000,100000 --reps R
                --md OUT.md --dat OUT.dat --raw OUT.json
"""
import argparse
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time
from datetime import datetime, timezone

PASSWORD = "S3cret-pass1"
NEW_PASSWORD = "N3w-secret-2"
NEW_NAME = "new.account1"
# One hash stands for every account's: only the looked-up line is ever
# verified. htpasswd's own default (MD5, apr1) and a Debian yescrypt hash.
SHADOW_HASH = "$y$j9T$2eZu0JcXrSuX1RT6Bnyj3.$uWr2ybqjoDfiJoRIk/GP1qFGUmxQRzHTbQpFF3BMDyA"
SHADOW_NEW_HASH = "$y$j9T$VuF5XTQ5gZ8z3VhC0lSRV1$Ig7PjV3Kl1Y5YBhvRXJ1vQ3o2bvXyIYh4BbG1uwqyK4"
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}

# Operation, label, and the peers: (peer key, label, target ratio or None).
OPS = [
    ("show", "show an existing account", [("htpasswd", "htpasswd -vb", 1.5),
                                          ("shadow", "passwd -S -R", 0.5)]),
    ("add", "add a new account", [("htpasswd", "htpasswd -b (new name)", 1.0),
                                  ("shadow", "useradd --prefix", 0.5)]),
    ("passwd", "set a password", [("htpasswd", "htpasswd -b (existing name)", 1.0),
                                  ("shadow", "chpasswd -R -e", 0.5)]),
    ("delete", "delete an account", [("htpasswd", "htpasswd -D", 1.0),
                                     ("shadow", "userdel --prefix", 0.5)]),
    ("list", "list --json", [("awk", "awk printing two fields", 2.0)]),
]
TOOLS = ["kovadmin", "htpasswd", "shadow", "awk"]


class Command:
    """One process to time: argv, optional standard input file, and the
    reset that puts back the files it changes."""

    def __init__(self, argv, stdin=None, reset=None):
        self.argv = argv
        self.path = shutil.which(argv[0]) or argv[0]
        self.stdin = stdin
        self.reset = reset


def copy_synced(src, dst, mode=0o600):
    """Copies src over dst (same inode when dst exists) and syncs it, so that
    a timed fsync does not pay for the reset's dirty pages."""
    with open(src, "rb") as f:
        data = f.read()
    fd = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fchmod(fd, mode)
        os.fsync(fd)
    finally:
        os.close(fd)


def run(cmd, errlog):
    """Runs cmd once (after its reset); returns the seconds it took."""
    if cmd.reset:
        cmd.reset()
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, cmd.stdin or "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, errlog, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
    ]
    start = time.perf_counter()
    pid = os.posix_spawn(cmd.path, cmd.argv, ENV, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        with open(errlog, errors="replace") as f:
            why = f.read().strip()
        code = os.waitstatus_to_exitcode(status)
        sys.exit(f"peers.py: {' '.join(cmd.argv)}: "
                 f"{f'exit status {code}' if code >= 0 else f'signal {-code}'}: {why}")
    return elapsed


def peak_rss(cmd, errlog, out):
    """The peak resident set of cmd in KiB, from GNU time. Not from the timed
    runs: a process started by posix_spawn inherits the high-water mark of
    the (vforked) parent, here the Python interpreter."""
    wrapped = Command(["/usr/bin/time", "-f", "%M", "-o", out] + cmd.argv, cmd.stdin, cmd.reset)
    wrapped.argv[5] = cmd.path
    run(wrapped, errlog)
    with open(out) as f:
        return int(f.read().split()[-1])


def write_text(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def lines_of(path):
    with open(path) as f:
        return f.read().splitlines()


def make_kovadmin_files(d, ds, work):
    """The kovadmin side: a working copy of the password file and the Unix
    users with one more user for the name that add adds."""
    kov = os.path.join(work, "kov")
    os.makedirs(kov)
    files = {"pristine": ds["kovpasswd"], "work": os.path.join(kov, "kovpasswd")}
    copy_synced(files["pristine"], files["work"])
    unix = os.path.join(kov, "passwd")
    extra = f"{NEW_NAME}:x:{ds['missing_uid']}:100:New Account:/home/{NEW_NAME}:/bin/bash\n"
    with open(ds["passwd"]) as f:
        write_text(unix, f.read() + extra)
    files["conf"] = os.path.join(kov, "kovadmin.conf")
    write_text(files["conf"], f"kov passwd file = {files['work']}\nunix passwd file = {unix}\n")
    d["kov"] = files


def make_htpasswd_files(d, ds, work):
    out = subprocess.run(["htpasswd", "-nbm", "x", PASSWORD], check=True,
                         capture_output=True, text=True).stdout.split()[0]
    hashed = out.split(":", 1)[1]
    ht = os.path.join(work, "ht")
    os.makedirs(ht)
    pristine = os.path.join(ht, "htpasswd.pristine")
    names = [line.split(":", 1)[0] for line in lines_of(ds["passwd"])]
    write_text(pristine, "".join(f"{n}:{hashed}\n" for n in names), 0o600)
    d["ht"] = {"pristine": pristine, "work": os.path.join(ht, "htpasswd")}


def make_shadow_files(d, ds, work):
    """A root for --prefix and -R: etc/passwd with root and the N users,
    etc/shadow with a hash for each, a small etc/group and the system's
    login.defs. Pristine copies live beside it."""
    root = os.path.join(work, "root")
    etc = os.path.join(root, "etc")
    pristine = os.path.join(work, "shadow.pristine")
    os.makedirs(etc)
    os.makedirs(pristine)
    users = lines_of(ds["passwd"])
    files = {
        "passwd": "root:x:0:0:root:/root:/bin/bash\n" + "".join(u + "\n" for u in users),
        "shadow": "root:*:19000:0:99999:7:::\n" + "".join(
            f"{u.split(':', 1)[0]}:{SHADOW_HASH}:19000:0:99999:7:::\n" for u in users),
        "group": "root:x:0:\nusers:x:100:\nnogroup:x:65534:\n",
        "gshadow": "root:*::\nusers:*::\nnogroup:*::\n",
    }
    for name, text in files.items():
        write_text(os.path.join(pristine, name), text, 0o640 if "shadow" in name else 0o644)
    shutil.copy(
        "/etc/login.defs", os.path.join(etc, "login.defs"))
    d["shadow"] = {"root": root, "etc": etc, "pristine": pristine, "files": list(files)}


def reset_shadow(sh):
    for name in sh["files"]:
        copy_synced(os.path.join(sh["pristine"], name), os.path.join(sh["etc"], name),
                    0o640 if "shadow" in name else 0o644)
        backup = os.path.join(sh["etc"], name + "-")
        if os.path.exists(backup):
            os.unlink(backup)


def make_set(args, n):
    """Generates the N accounts with kovbench_scan and derives every tool's
    files from them."""
    work = os.path.join(args.data, str(n))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    out = subprocess.run([os.path.join(args.build, "bench", "kovbench_scan"), f"--make={n}",
                          f"--kov_dir={work}"], check=True, capture_output=True, text=True).stdout
    ds = json.loads(out)
    d = {"n": n, "ds": ds, "work": work}
    make_kovadmin_files(d, ds, work)
    make_htpasswd_files(d, ds, work)
    make_shadow_files(d, ds, work)
    for key, text in (("stdin_kov", PASSWORD + "\n"), ("stdin_kov_new", NEW_PASSWORD + "\n"),
                      ("stdin_chpasswd", f"{ds['middle_name']}:{SHADOW_NEW_HASH}\n")):
        d[key] = os.path.join(work, key)
        write_text(d[key], text, 0o600)
    reset_shadow(d["shadow"])
    copy_synced(d["ht"]["pristine"], d["ht"]["work"])
    return d


def commands(args, d):
    """{(op, tool): Command} for one data set."""
    ds, kov, ht, sh = d["ds"], d["kov"], d["ht"], d["shadow"]
    name = ds["middle_name"]
    kovadmin = [os.path.join(args.build, "tools", "kovadmin"), "-s", kov["conf"]]
    reset_kov = lambda: copy_synced(kov["pristine"], kov["work"])
    reset_ht = lambda: copy_synced(ht["pristine"], ht["work"])
    reset_sh = lambda: reset_shadow(sh)
    root = sh["root"]
    return {
        ("show", "kovadmin"): Command(kovadmin + ["show", name]),
        ("show", "htpasswd"): Command(["htpasswd", "-vb", ht["work"], name, PASSWORD]),
        ("show", "shadow"): Command(["passwd", "-S", "-R", root, name]),
        ("add", "kovadmin"): Command(kovadmin + ["add", NEW_NAME, "--password-stdin"],
                                     d["stdin_kov"], reset_kov),
        ("add", "htpasswd"): Command(["htpasswd", "-b", ht["work"], NEW_NAME, PASSWORD],
                                     None, reset_ht),
        ("add", "shadow"): Command(["useradd", "--prefix", root, "-M", "-N", "-l", "-g", "100",
                                    "-u", str(ds["missing_uid"]), NEW_NAME], None, reset_sh),
        ("passwd", "kovadmin"): Command(kovadmin + ["passwd", name, "--password-stdin"],
                                        d["stdin_kov_new"], reset_kov),
        ("passwd", "htpasswd"): Command(["htpasswd", "-b", ht["work"], name, NEW_PASSWORD],
                                        None, reset_ht),
        ("passwd", "shadow"): Command(["chpasswd", "-R", root, "-e"], d["stdin_chpasswd"],
                                      reset_sh),
        ("delete", "kovadmin"): Command(kovadmin + ["delete", name], None, reset_kov),
        ("delete", "htpasswd"): Command(["htpasswd", "-D", ht["work"], name], None, reset_ht),
        ("delete", "shadow"): Command(["userdel", "--prefix", root, name], None, reset_sh),
        ("list", "kovadmin"): Command(kovadmin + ["list", "--json"]),
        ("list", "awk"): Command(["awk", "-F:", "{ print $1, $2 }", kov["pristine"]]),
    }


def reset_all(cmds):
    """Puts back every file, so that each pair starts from the N accounts."""
    for reset in {id(c.reset): c.reset for c in cmds.values() if c.reset}.values():
        reset()


def measure_set(args, d, errlog):
    """Alternating rounds for every pair; returns the raw samples."""
    cmds = commands(args, d)
    for cmd in cmds.values():  # warm the page cache and the loader's
        run(cmd, errlog)
    reset_all(cmds)
    samples = {f"{op}/{tool}": [] for op, tool in cmds}
    ratios = {}
    for op, _, peers in OPS:
        for peer, _, _ in peers:
            pair = [("kovadmin", cmds[(op, "kovadmin")]), (peer, cmds[(op, peer)])]
            rs = []
            for r in range(args.reps):
                got = {}
                for tool, cmd in (pair if r % 2 == 0 else pair[::-1]):
                    got[tool] = run(cmd, errlog)
                    samples[f"{op}/{tool}"].append(got[tool])
                rs.append(got["kovadmin"] / got[peer])
            ratios[f"{op}/{peer}"] = rs
            reset_all(cmds)
    empty = [run(Command(["true"]), errlog) for _ in range(args.reps)]
    out = os.path.join(d["work"], "time.out")
    memory = {tool: med([peak_rss(cmds[("list", tool)], errlog, out) for _ in range(3)])
              for tool in ("kovadmin", "awk")}
    return {"samples": samples, "ratios": ratios, "empty": empty, "memory": memory}


# "  1,234 ( 5.67%)  file:function(args) [object]"; the function's name is
# kept without its arguments and without an "(anonymous namespace)::".
FUNCTION_LINE = re.compile(r"^\s*([\d,]+)\s+\([\s\d.]+%\)\s+(?:[^\s:]*:)?"
                           r"(?:\(anonymous namespace\)::)?([^\s(\[]+)")


def instructions(args, kind, path, name, reps, out):
    """{function: instructions} of one callgrind run of kovbench_scan, with
    the total under "total"."""
    scan = os.path.join(args.build, "bench", "kovbench_scan")
    run_ = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", scan,
                           f"--scan={kind}", f"--file={path}", f"--reps={reps}",
                           f"--name={name}"], capture_output=True, text=True, env=ENV)
    annotated = subprocess.run(["callgrind_annotate", "--threshold=100", out],
                               capture_output=True, text=True)
    if run_.returncode != 0 or annotated.returncode != 0:
        sys.exit(f"peers.py: callgrind of the {kind} scan failed:\n{run_.stderr}")
    counts = {}
    for line in annotated.stdout.splitlines():
        m = FUNCTION_LINE.match(line)
        if m:
            key = "total" if "PROGRAM TOTALS" in line else m.group(2)
            counts[key] = counts.get(key, 0) + int(m.group(1).replace(",", ""))
    return counts


def callgrind(args, d):
    """Instructions per line of one scan, (Ir of 3 scans - Ir of 1) / 2N, in
    total and for each function of the module's scan."""
    ds = d["ds"]
    res, functions = {}, {}
    out = os.path.join(d["work"], "callgrind.out")
    for kind, path in (("module", ds["kovpasswd"]), ("fgets", ds["kovpasswd"]),
                       ("fgetpwent", ds["passwd"])):
        one = instructions(args, kind, path, ds["missing_name"], 1, out)
        three = instructions(args, kind, path, ds["missing_name"], 3, out)
        per_line = {f: (three.get(f, 0) - one.get(f, 0)) / (2 * d["n"]) for f in three}
        res[kind] = per_line.pop("total")
        functions[kind] = per_line
    return {"n": d["n"], "per_line": res, "functions": functions}


# ---- the report ----


def med(xs):
    return statistics.median(xs) if xs else None


def fmt_ms(s):
    if s is None:
        return "–"
    ms = s * 1e3
    return f"{ms:,.0f} ms" if ms >= 100 else f"{ms:,.1f} ms" if ms >= 10 else f"{ms:,.2f} ms"


def fmt_ratio(r):
    return "–" if r is None else f"{r:.2f}×"


def fmt_kib(k):
    return f"{k / 1024:,.1f} MiB" if k >= 1024 else f"{k} KiB"


def versions():
    def pkg(p):
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", p], capture_output=True,
                             text=True)
        return out.stdout.strip() or "?"
    awk = os.path.realpath(shutil.which("awk") or "awk")
    return (f"passwd (shadow-utils) {pkg('passwd')}, apache2-utils {pkg('apache2-utils')}, "
            f"awk = {os.path.basename(awk)}")


def time_table(results, sizes):
    rows = ["| N | operation | kovadmin | htpasswd / awk | ratio | shadow-utils | ratio |",
            "|---:|---|---:|---:|---:|---:|---:|"]
    for n in sizes:
        r = results[n]
        for op, label, peers in OPS:
            cells = [f"{n:,}", label, fmt_ms(med([t for t in r["samples"][f"{op}/kovadmin"]]))]
            for want in ("htpasswd", "shadow"):
                peer = "awk" if op == "list" and want == "htpasswd" else want
                if (op, peer) in [(op, p) for p, _, _ in peers]:
                    cells += [fmt_ms(med([t for t in r["samples"][f"{op}/{peer}"]])),
                              fmt_ratio(med(r["ratios"][f"{op}/{peer}"]))]
                else:
                    cells += ["–", "–"]
            rows.append("| " + " | ".join(cells) + " |")
    return rows


def target_rows(results, sizes, mem, cg):
    n = max(sizes)
    r = results[n]
    rows = [f"| target (N = {n:,}) | measured | quartiles of the rounds | met? |",
            "|---|---:|---:|---|"]
    for op, label, peers in OPS:
        for peer, peer_label, limit in peers:
            rs = r["ratios"][f"{op}/{peer}"]
            got = med(rs)
            q = statistics.quantiles(rs, n=4) if len(rs) > 1 else [got, got, got]
            rows.append(f"| kovadmin {label} ÷ {peer_label} ≤ {limit:g}× | {fmt_ratio(got)} | "
                        f"{q[0]:.2f}–{q[2]:.2f} | {'yes' if got <= limit else 'no'} |")
    if mem:
        small, big = mem
        ratio = big[1] / small[1]
        rows.append(f"| peak RSS of list --json, N = {big[0]:,} ÷ N = {small[0]:,} ≤ 2× | "
                    f"{ratio:.2f}× | – | {'yes' if ratio <= 2 else 'no'} |")
    if cg:
        ratio = cg["per_line"]["module"] / cg["per_line"]["fgets"]
        rows.append(f"| missing-name scan ÷ fgets floor, instructions (N = {cg['n']:,}) ≤ 3× | "
                    f"{ratio:.2f}× | – | {'yes' if ratio <= 3 else 'no'} |")
    return rows


def memory_rows(results, sizes):
    rows = ["| N | kovadmin list --json | awk |", "|---:|---:|---:|"]
    for n in sizes:
        k, a = results[n]["memory"]["kovadmin"], results[n]["memory"]["awk"]
        rows.append(f"| {n:,} | {fmt_kib(int(k))} | {fmt_kib(int(a))} |")
    return rows


def peak_pair(results, sizes):
    if len(sizes) < 2:
        return None
    lo, hi = min(sizes), max(sizes)
    peak = lambda n: results[n]["memory"]["kovadmin"]
    return (lo, peak(lo)), (hi, peak(hi))


def callgrind_rows(cg):
    p = cg["per_line"]
    return [f"| scan (N = {cg['n']:,}, a name in no line) | instructions per line | ÷ fgets |",
            "|---|---:|---:|",
            f"| module: lookup by name (getsampwnam) | {p['module']:,.0f} | "
            f"{p['module'] / p['fgets']:.2f}× |",
            f"| floor: fgets loop, 1024-byte buffer | {p['fgets']:,.0f} | 1.00× |",
            f"| peer: fgetpwent over the passwd(5) file | {p['fgetpwent']:,.0f} | "
            f"{p['fgetpwent'] / p['fgets']:.2f}× |"]


def function_rows(cg, top=10):
    """Where the module's scan spends its instructions, per line."""
    funcs = sorted(cg["functions"]["module"].items(), key=lambda kv: -kv[1])
    rows = ["| function (module's scan) | instructions per line |", "|---|---:|"]
    rows += [f"| `{f}` | {v:,.0f} |" for f, v in funcs[:top] if v >= 0.5]
    rest = sum(v for _, v in funcs[top:])
    rows.append(f"| everything else | {rest:,.0f} |")
    return rows


def commit_of():
    out = subprocess.run(["git", "log", "-1", "--format=%h %s"], capture_output=True, text=True)
    return out.stdout.strip() or "?"


def write_md(args, results, sizes, cg):
    now = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    empty = med([t for n in sizes for t in results[n]["empty"]])
    text = [
        "# kovadmin against shadow-utils and htpasswd (whole commands)", "",
        f"Generated by `bash bench/peers.sh` on {now}, commit `{commit_of()}`; "
        f"{os.cpu_count()} CPUs, {platform.system()} {platform.release()}; {versions()}. "
        f"{args.reps} alternating rounds per pair; an empty process (`true`) takes "
        f"{fmt_ms(empty)} by the same clock.", "",
        "Times are medians of whole processes (spawn to exit). A ratio is the median of the "
        "per-round ratios kovadmin ÷ peer, the two run back to back in alternating order; "
        "below 1 kovadmin is faster. Files that a command changes are reset and synced "
        "before each run, outside the timed part. show, passwd and delete work on the "
        "account in the middle of the file; add adds a name that the Unix users have and "
        "the password file has not.", "",
        "## Targets", "", *target_rows(results, sizes, peak_pair(results, sizes), cg), "",
        "## Times", "", *time_table(results, sizes), "",
        "## Peak memory of list (maximum resident set, GNU time, median of 3)", "",
        *memory_rows(results, sizes), "",
    ]
    if cg:
        text += ["## Instructions of the in-process scan (callgrind)", "",
                 "`kovbench_scan` under callgrind, run with one and with three scans; the "
                 "difference over 2N is the cost of one scan per line (loading and setup "
                 "cancel out). Counts repeat exactly between runs of this script on the same "
                 "build in the same directory; another path or environment moves the buffers "
                 "on the stack and the heap, and the vector string functions' counts with them "
                 "(about 1 %).", "",
                 *callgrind_rows(cg), "", *function_rows(cg), ""]
    text += ["## The commands", "", *command_rows(), ""]
    write_text(args.md, "\n".join(text))


def command_rows():
    return [
        "| operation | kovadmin | htpasswd (MD5, its default) | shadow-utils |",
        "|---|---|---|---|",
        "| show | `kovadmin -s CONF show NAME` | `htpasswd -vb FILE NAME PW` | "
        "`passwd -S -R ROOT NAME` |",
        "| add | `kovadmin add NEW --password-stdin` | `htpasswd -b FILE NEW PW` | "
        "`useradd --prefix ROOT -M -N -l -g 100 -u UID NEW` |",
        "| passwd | `kovadmin passwd NAME --password-stdin` | `htpasswd -b FILE NAME PW` | "
        "`chpasswd -R ROOT -e` (NAME:HASH on stdin) |",
        "| delete | `kovadmin delete NAME` | `htpasswd -D FILE NAME` | "
        "`userdel --prefix ROOT NAME` |",
        "| list | `kovadmin list --json` | `awk -F: '{ print $1, $2 }' FILE` | – |",
    ]


def write_dat(args, results, sizes):
    """N, then one column of median seconds per (operation, tool); plus the
    colour (operation) and dash (tool) of each column for plot.gp."""
    cols = [(op, tool) for op, _, peers in OPS for tool in ["kovadmin"] + [p for p, _, _ in peers]]
    with open(args.dat, "w") as f:
        f.write("N " + " ".join(f"{tool}:{op}" for op, tool in cols) + "\n")
        for n in sizes:
            vals = [med([t for t in results[n]["samples"][f"{op}/{tool}"]]) * 1e3
                    for op, tool in cols]
            f.write(f"{n} " + " ".join(f"{v:.4f}" for v in vals) + "\n")
    ops = [op for op, _, _ in OPS]
    colour = [ops.index(op) + 1 for op, _ in cols]
    dash = [TOOLS.index(tool) + 1 for _, tool in cols]
    point = [(7, 5, 9, 11)[t - 1] for t in dash]
    arrays = "; ".join(f"array {name}[{len(v)}] = [{', '.join(map(str, v))}]"
                       for name, v in (("colour", colour), ("dash", dash), ("point", point)))
    return f"ncol={len(cols) + 1}; {arrays}"


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--build", "--data", "--sizes", "--md", "--dat", "--raw", "--plot-args"):
        ap.add_argument(opt, required=True)
    ap.add_argument("--reps", type=int, default=15)
    ap.add_argument("--callgrind", default="1", help="0 skips the instruction counts")
    args = ap.parse_args()
    sizes = sorted(int(s) for s in args.sizes.split(","))
    # passwd -R and chpasswd -R take only absolute paths.
    args.build, args.data = os.path.abspath(args.build), os.path.abspath(args.data)
    errlog = os.path.join(args.data, "stderr.log")
    os.makedirs(args.data, exist_ok=True)
    results, cg = {}, None
    for n in sizes:
        print(f"peers.py: N = {n:,}: files", file=sys.stderr)
        d = make_set(args, n)
        print(f"peers.py: N = {n:,}: {args.reps} rounds", file=sys.stderr)
        results[n] = measure_set(args, d, errlog)
        if n == max(sizes) and args.callgrind != "0":
            print(f"peers.py: N = {n:,}: callgrind", file=sys.stderr)
            cg = callgrind(args, d)
        shutil.rmtree(d["work"], ignore_errors=True)
    with open(args.raw, "w") as f:
        json.dump({"results": results, "callgrind": cg}, f)
    write_md(args, results, sizes, cg)
    write_text(args.plot_args, write_dat(args, results, sizes) + "\n")


if __name__ == "__main__":
    main()
