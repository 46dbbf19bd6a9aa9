#!/usr/bin/env python3
"""Times whole kovadmin commands against the tools an administrator could use
instead, against plain C floors (bench/kovfloor.c: the least work the command
must do, with the same output) and against the physical limit (the same
bytes read and the same syncs, nothing parsed), on the same N accounts.
Called by bench/peers.sh, which installs and builds first.

  group              kovadmin              peers, floors, limit
  show (4 places)    show NAME; verify     htpasswd -vb (MD5 and SHA-1 files),
                                           passwd -S -R, kovfloor scan,
                                           scan-unix, io-read
  add                add NEW               htpasswd -b (MD5, -s), useradd,
                                           kovfloor append, append-unix,
                                           io-append
  passwd (4 places)  passwd NAME           htpasswd -b (MD5, -s), chpasswd,
                                           kovfloor pwrite, pwrite-unix,
                                           io-pwrite
  set (3 places)     set NAME --disable    kovfloor pwrite, pwrite-unix
  delete (4 places)  delete NAME           htpasswd -D, userdel, kovfloor copy,
                                           io-copy
  list               list --json           awk (two fields), awk join (the
                                           same JSON bytes), kovfloor list
  check              check                 kovfloor check, io-read
  start-up           --version; show on    an empty C program, an empty C++
                     an empty file         program (the runtime's load alone)

The places are the first, middle and last account and a name in no line.
Every command runs as its own process, started with posix_spawn and timed
from the spawn to the end of wait4. In each round every command of a group
runs once, in an order of its own (a seeded shuffle); files a command
changes are reset, and synced, before it, outside the timed part, and a
small program runs between that and the command (see settle()). A ratio is
the median over the rounds of kovadmin's time over the other's in that
round, so that a slow moment of the shared machine weighs on both.

show prints the RID and SID of the Unix user's uid, add builds the account
from the Unix user, and show, add and passwd refuse a name without one: the
-unix floors add the lookup of the name in the Unix users file (the same
memchr scan) to the plain floors, in the column "÷ C floor with the Unix
user" and in targets of their own beside those on the plain floors. At the
missing place kovadmin refuses before it looks up the Unix user, so the
plain floor is the fair one there: no -unix floor runs, the column repeats
"÷ C floor", and the targets do not repeat its row.

htpasswd does not sync what it writes (neither its temporary file nor the
file it copies that over), kovadmin does. So add, passwd and delete also run
the plain floor without its syncs (kovfloor nosync-...), and the column
"÷ htpasswd + the floor's syncs" divides by htpasswd's time plus what the
syncs cost the floor in the same round (floor less floor without syncs):
htpasswd at kovadmin's promise, as near as can be had without changing it.

Usage: peers.py --build DIR --data DIR --floor PROG --sizes 1000,... --reps R
                [--groups show,add,passwd,set,delete,list,check,startup]
                --md OUT.md --dat OUT.dat --raw OUT.json --plot-args OUT
"""
import argparse
import json
import os
import platform
import random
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
SHADOW_HASH = "$y$j9T$2eZu0JcXrSuX1RT6Bnyj3.$uWr2ybqjoDfiJoRIk/GP1qFGUmxQRzHTbQpFF3BMDyA"
SHADOW_NEW_HASH = "$y$j9T$VuF5XTQ5gZ8z3VhC0lSRV1$Ig7PjV3Kl1Y5YBhvRXJ1vQ3o2bvXyIYh4BbG1uwqyK4"
# The 93 bytes after "NAME:UID:" that a password change rewrites, and a new line.
NEW_FIELDS = "4E3C1B5D2A6F7E8091A2B3C4D5E6F708:1F2E3D4C5B6A79880796A5B4C3D2E1F0:[U          ]:LCT-66A1B2C3:"
NEW_LINE = f"{NEW_NAME}:4999999:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:1F2E3D4C5B6A79880796A5B4C3D2E1F0:[U          ]:LCT-66A1B2C3:\n"
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
PLACES = ["first", "middle", "last", "missing"]
SHADOW_MAX_N = 100_000  # useradd and userdel take 13 s a run at 1,000,000
CHUNK = 64 * 1024

# The same JSON bytes as kovadmin list --json, from the two files, by awk:
# the Unix users first (the first entry of a name wins), then every account.
AWK_JOIN = r"""
BEGIN { FS = ":"; letters = "DHNTUMIWSXLECGAK"; rows = 0; printf "[\n" }
NR == FNR { if (!($1 in full)) { split($5, g, ","); full[$1] = g[1] == "" ? $1 : g[1] }; next }
{
  bits = 0; f = $5
  for (i = 2; i < length(f); i++) { k = index(letters, substr(f, i, 1)); if (k) bits += 2 ^ (k - 1) }
  printf "%s  {\"idx\": %d, \"rid\": %d, \"acct_flags\": %d, \"flags\": \"%s\", \"name\": \"%s\", \"fullname\": \"%s\", \"description\": \"\"}", rows ? ",\n" : "", rows, $2 * 2 + 1000, bits, f, $1, full[$1]
  rows++
}
END { printf rows ? "\n]\n" : "]\n" }
"""


class Command:
    """One process to time: argv, optional standard input file, the reset
    that puts back the files it changes, and whether it must fail."""

    def __init__(self, argv, stdin=None, reset=None, fails=False):
        self.argv = argv
        self.path = shutil.which(argv[0]) or argv[0]
        self.stdin = stdin
        self.reset = reset
        self.fails = fails


def copy_synced(src, dst, mode=0o600):
    """Copies src over dst and syncs it, so that a timed fsync does not pay
    for the reset's dirty pages."""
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


def settle():
    """Runs a small program, untimed: a process started right after one that
    used much memory pays about 0.4 ms for what the kernel does about the
    other's memory (measured: a floor after a 50 MB process 1.37 ms, after
    a small one 0.92 ms), and so after a reset that read a large file: every
    timed command comes after this one instead."""
    pid = os.posix_spawn("/bin/true", ["true"], ENV)
    os.waitpid(pid, 0)


def run(cmd, errlog, out="/dev/null"):
    """Runs cmd once (after its reset); returns the seconds it took."""
    if cmd.reset:
        cmd.reset()
    settle()
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, cmd.stdin or "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
        (os.POSIX_SPAWN_OPEN, 2, errlog, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
    ]
    start = time.perf_counter()
    pid = os.posix_spawn(cmd.path, cmd.argv, ENV, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if (code != 0) != cmd.fails or code < 0:
        with open(errlog, errors="replace") as f:
            why = f.read().strip()
        sys.exit(f"peers.py: {' '.join(cmd.argv)}: "
                 f"{f'exit status {code}' if code >= 0 else f'signal {-code}'}"
                 f"{' (it should fail)' if cmd.fails else ''}: {why}")
    return elapsed


def peak_rss(cmd, errlog, out):
    """The peak resident set of cmd in KiB, from GNU time (not from the timed
    runs: a process started by posix_spawn inherits the high-water mark of
    the vforked parent)."""
    wrapped = Command(["/usr/bin/time", "-f", "%M", "-o", out] + cmd.argv, cmd.stdin, cmd.reset,
                      cmd.fails)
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


def sh(argv, stdin_text=None):
    return subprocess.run(argv, check=True, capture_output=True, text=True, input=stdin_text,
                          env=ENV).stdout


# ---- the files ----


def make_kovadmin_files(args, d, ds, work):
    """A working copy of the password file (first, middle and last account
    with PASSWORD, so that verify finds it), and the Unix users with one more
    user for the name that add adds."""
    kov = os.path.join(work, "kov")
    os.makedirs(kov)
    files = {"work": os.path.join(kov, "kovpasswd"), "pristine": os.path.join(kov, "pristine")}
    copy_synced(ds["kovpasswd"], files["work"])
    unix = os.path.join(kov, "passwd")
    extra = f"{NEW_NAME}:x:{ds['missing_uid']}:100:New Account:/home/{NEW_NAME}:/bin/bash\n"
    with open(ds["passwd"]) as f:
        write_text(unix, f.read() + extra)
    files["unix"] = unix
    files["conf"] = os.path.join(kov, "kovadmin.conf")
    write_text(files["conf"], f"kov passwd file = {files['work']}\nunix passwd file = {unix}\n")
    kovadmin = [os.path.join(args.build, "tools", "kovadmin"), "-s", files["conf"]]
    for place in ("first", "middle", "last"):
        sh(kovadmin + ["passwd", ds[f"{place}_name"], "--password-stdin"], PASSWORD + "\n")
    copy_synced(files["work"], files["pristine"])
    empty = os.path.join(kov, "empty")
    write_text(empty, "", 0o600)
    files["empty_conf"] = os.path.join(kov, "empty.conf")
    write_text(files["empty_conf"], f"kov passwd file = {empty}\nunix passwd file = {empty}\n")
    d["kov"] = files


def make_htpasswd_files(d, ds, work):
    """Two files of the same names: htpasswd's default hash (MD5, apr1, a
    thousand rounds) and -s (one SHA-1), the nearer to kovadmin's one MD4."""
    ht = os.path.join(work, "ht")
    os.makedirs(ht)
    names = [line.split(":", 1)[0] for line in lines_of(ds["passwd"])]
    d["ht"] = {}
    for kind, flag in (("md5", "-nbm"), ("sha", "-nbs")):
        hashed = sh(["htpasswd", flag, "x", PASSWORD]).split()[0].split(":", 1)[1]
        pristine = os.path.join(ht, f"{kind}.pristine")
        write_text(pristine, "".join(f"{n}:{hashed}\n" for n in names), 0o600)
        d["ht"][kind] = {"pristine": pristine, "work": os.path.join(ht, kind)}
        copy_synced(pristine, d["ht"][kind]["work"])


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
    shutil.copy("/etc/login.defs", os.path.join(etc, "login.defs"))
    d["shadow"] = {"root": root, "etc": etc, "pristine": pristine, "files": list(files)}
    reset_shadow(d["shadow"])


def reset_shadow(sh_):
    for name in sh_["files"]:
        copy_synced(os.path.join(sh_["pristine"], name), os.path.join(sh_["etc"], name),
                    0o640 if "shadow" in name else 0o644)
        backup = os.path.join(sh_["etc"], name + "-")
        if os.path.exists(backup):
            os.unlink(backup)


def bytes_to_read(path, name):
    """How much of the file a scan that stops at NAME must read: up to the
    end of its line in whole 64 KiB reads (0 for all of it)."""
    if name is None:
        return 0
    off = 0
    with open(path, "rb") as f:
        for line in f:
            off += len(line)
            if line.startswith(name.encode() + b":"):
                return -(-off // CHUNK) * CHUNK
    return 0


def make_set(args, n):
    """Generates the N accounts with kovbench_scan and derives every tool's
    files from them."""
    work = os.path.join(args.data, str(n))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    out = sh([os.path.join(args.build, "bench", "kovbench_scan"), f"--make={n}",
              f"--kov_dir={work}"])
    ds = json.loads(out)
    d = {"n": n, "ds": ds, "work": work, "size": os.path.getsize(ds["kovpasswd"])}
    make_kovadmin_files(args, d, ds, work)
    make_htpasswd_files(d, ds, work)
    if n <= SHADOW_MAX_N:
        make_shadow_files(d, ds, work)
    for key, text in (("stdin_kov", PASSWORD + "\n"), ("stdin_kov_new", NEW_PASSWORD + "\n")):
        d[key] = os.path.join(work, key)
        write_text(d[key], text, 0o600)
    d["stdin_chpasswd"] = os.path.join(work, "stdin_chpasswd")
    write_text(d["stdin_chpasswd"], f"{ds['middle_name']}:{SHADOW_NEW_HASH}\n", 0o600)
    return d


# ---- what runs against what ----


def name_at(ds, place):
    return ds[f"{place}_name"]


def groups(args, d):
    """[(group key, label, [(tool key, label, Command)])]; the first command
    of a group is kovadmin's, the one every ratio divides."""
    ds, kov, ht = d["ds"], d["kov"], d["ht"]
    fl = args.floor
    kovadmin = [os.path.join(args.build, "tools", "kovadmin"), "-s", kov["conf"]]
    reset_kov = lambda: copy_synced(kov["pristine"], kov["work"])
    reset_ht = {k: (lambda v=v: copy_synced(v["pristine"], v["work"])) for k, v in ht.items()}
    shadow = "shadow" in d
    if shadow:
        root = d["shadow"]["root"]
        reset_sh = lambda: reset_shadow(d["shadow"])
    work, unix = kov["work"], kov["unix"]
    out = []
    for place in PLACES:
        name, miss = name_at(ds, place), place == "missing"
        upto = bytes_to_read(kov["pristine"], None if miss else name)
        g = [("kovadmin", "kovadmin show", Command(kovadmin + ["show", name], fails=miss)),
             ("verify", "kovadmin verify",
              Command(kovadmin + ["verify", name, "--password-stdin"], d["stdin_kov"], fails=miss)),
             ("ht_sha", "htpasswd -vb (SHA-1)",
              Command(["htpasswd", "-vb", ht["sha"]["work"], name, PASSWORD], fails=miss)),
             ("ht_md5", "htpasswd -vb (MD5)",
              Command(["htpasswd", "-vb", ht["md5"]["work"], name, PASSWORD], fails=miss))]
        if shadow and place == "middle":
            g.append(("shadow", "passwd -S -R", Command(["passwd", "-S", "-R", root, name])))
        g.append(("floor", "floor: memchr scan", Command([fl, "scan", work, name], fails=miss)))
        if not miss:
            g.append(("floor_unix", "floor: memchr scan + Unix user",
                      Command([fl, "scan-unix", work, unix, name])))
        g.append(("limit", "limit: read", Command([fl, "io-read", str(upto), work])))
        out.append((f"show/{place}", f"show, {place}", g))
    g = [("kovadmin", "kovadmin add",
          Command(kovadmin + ["add", NEW_NAME, "--password-stdin"], d["stdin_kov"], reset_kov)),
         ("ht_sha", "htpasswd -b -s (new name)",
          Command(["htpasswd", "-b", "-s", ht["sha"]["work"], NEW_NAME, PASSWORD], None,
                  reset_ht["sha"])),
         ("ht_md5", "htpasswd -b (new name)",
          Command(["htpasswd", "-b", ht["md5"]["work"], NEW_NAME, PASSWORD], None,
                  reset_ht["md5"]))]
    if shadow:
        g.append(("shadow", "useradd --prefix",
                  Command(["useradd", "--prefix", root, "-M", "-N", "-l", "-g", "100", "-u",
                           str(ds["missing_uid"]), NEW_NAME], None, reset_sh)))
    g += [("floor", "floor: scan + append + fdatasync",
           Command([fl, "append", work, NEW_NAME, NEW_LINE], None, reset_kov)),
          ("floor_unix", "floor: Unix user + scan + append + fdatasync",
           Command([fl, "append-unix", work, unix, NEW_NAME, NEW_LINE], None, reset_kov)),
          ("floor_nosync", "floor: scan + append, no sync (as htpasswd)",
           Command([fl, "nosync-append", work, NEW_NAME, NEW_LINE], None, reset_kov)),
          ("limit", "limit: read + append + fdatasync",
           Command([fl, "io-append", work, NEW_LINE], None, reset_kov))]
    out.append(("add", "add", g))
    for place in PLACES:
        name, miss = name_at(ds, place), place == "missing"
        upto = bytes_to_read(kov["pristine"], None if miss else name)
        g = [("kovadmin", "kovadmin passwd",
              Command(kovadmin + ["passwd", name, "--password-stdin"], d["stdin_kov_new"],
                      reset_kov, fails=miss))]
        if not miss:
            g += [("ht_sha", "htpasswd -b -s",
                   Command(["htpasswd", "-b", "-s", ht["sha"]["work"], name, NEW_PASSWORD], None,
                           reset_ht["sha"])),
                  ("ht_md5", "htpasswd -b",
                   Command(["htpasswd", "-b", ht["md5"]["work"], name, NEW_PASSWORD], None,
                           reset_ht["md5"]))]
        if shadow and place == "middle":
            g.append(("shadow", "chpasswd -R -e",
                      Command(["chpasswd", "-R", root, "-e"], d["stdin_chpasswd"], reset_sh)))
        g.append(("floor", "floor: scan + pwrite 93 B + fdatasync",
                  Command([fl, "pwrite", work, name, NEW_FIELDS], None, reset_kov, fails=miss)))
        if not miss:
            g.append(("floor_unix", "floor: scan + Unix user + pwrite 93 B + fdatasync",
                      Command([fl, "pwrite-unix", work, unix, name, NEW_FIELDS], None,
                              reset_kov)))
            g.append(("floor_nosync", "floor: scan + pwrite 93 B, no sync (as htpasswd)",
                      Command([fl, "nosync-pwrite", work, name, NEW_FIELDS], None, reset_kov)))
        g += [("limit", "limit: read" + ("" if miss else " + pwrite + fdatasync"),
               Command([fl, "io-read", "0", work] if miss else [fl, "io-pwrite", str(upto), work],
                       None, reset_kov))]
        out.append((f"passwd/{place}", f"passwd, {place}", g))
    # set: the same lookup and change in place as passwd, of the flags field
    # and the time; the floors are passwd's (their pwrite is of 93 bytes).
    for place in PLACES:
        if place == "missing":
            continue
        name = name_at(ds, place)
        g = [("kovadmin", "kovadmin set --disable",
              Command(kovadmin + ["set", name, "--disable"], None, reset_kov)),
             ("floor", "floor: scan + pwrite 93 B + fdatasync",
              Command([fl, "pwrite", work, name, NEW_FIELDS], None, reset_kov)),
             ("floor_unix", "floor: scan + Unix user + pwrite 93 B + fdatasync",
              Command([fl, "pwrite-unix", work, unix, name, NEW_FIELDS], None, reset_kov))]
        out.append((f"set/{place}", f"set, {place}", g))
    for place in PLACES:
        name, miss = name_at(ds, place), place == "missing"
        g = [("kovadmin", "kovadmin delete",
              Command(kovadmin + ["delete", name], None, reset_kov, fails=miss)),
             ("ht_md5", "htpasswd -D",
              Command(["htpasswd", "-D", ht["md5"]["work"], name], None, reset_ht["md5"]))]
        if shadow and place == "middle":
            g.append(("shadow", "userdel --prefix",
                      Command(["userdel", "--prefix", root, name], None, reset_sh)))
        g += [("floor", "floor: scan + copy + fsync + rename + dir fsync",
               Command([fl, "copy", work, name], None, reset_kov, fails=miss))]
        if not miss:
            g.append(("floor_nosync", "floor: scan + copy + rename, no sync (as htpasswd)",
                      Command([fl, "nosync-copy", work, name], None, reset_kov)))
        g.append(("limit",
                  "limit: read" + ("" if miss else " + write + fsync + rename + dir fsync"),
                  Command([fl, "io-read", "0", work] if miss else [fl, "io-copy", work])))
        out.append((f"delete/{place}", f"delete, {place}", g))
    out.append(("list", "list --json", [
        ("kovadmin", "kovadmin list --json", Command(kovadmin + ["list", "--json"])),
        ("awk2", "awk printing two fields", Command(["awk", "-F:", "{ print $1, $2 }", work])),
        ("awkjoin", "awk join, the same JSON", Command(["awk", AWK_JOIN, unix, work])),
        ("floor", "floor: tight hash join, the same JSON", Command([fl, "list", work, unix])),
        ("limit", "limit: read both files", Command([fl, "io-read", "0", work, unix]))]))
    out.append(("check", "check", [
        ("kovadmin", "kovadmin check", Command(kovadmin + ["check"])),
        ("floor", "floor: tight hash join, one line", Command([fl, "check", work, unix])),
        ("limit", "limit: read both files", Command([fl, "io-read", "0", work, unix]))]))
    return out


def startup_group(args, d):
    kov = d["kov"]
    kovadmin = [os.path.join(args.build, "tools", "kovadmin")]
    return ("startup", "start-up", [
        ("empty", "an empty C program", Command([args.empty])),
        ("emptycxx", "an empty C++ program", Command([args.empty + "_cxx"])),
        ("version", "kovadmin --version", Command(kovadmin + ["--version"])),
        ("kovadmin", "kovadmin show, empty file",
         Command(kovadmin + ["-s", kov["empty_conf"], "show", "nosuch"], fails=True)),
        ("list0", "kovadmin list, empty file",
         Command(kovadmin + ["-s", kov["empty_conf"], "list", "--json"]))])


def same_output(d, grp, errlog):
    """list: kovadmin, the awk join and the floor print the same bytes."""
    outs = {}
    for tool, _, cmd in grp[2]:
        if tool in ("kovadmin", "awkjoin", "floor"):
            path = os.path.join(d["work"], f"out.{tool}")
            run(cmd, errlog, path)
            with open(path, "rb") as f:
                outs[tool] = f.read()
            os.unlink(path)
            if tool == "kovadmin":
                # The password's time and age, which the floors do not print
                # (they would cost them a little more).
                outs[tool] = re.sub(rb', "pass_last_set_time": [0-9a-z]+, "password_age_days": [0-9a-z]+',
                                    b"", outs[tool])
    if len(set(outs.values())) != 1:
        sys.exit(f"peers.py: list: the outputs differ in length "
                 f"({', '.join(f'{k} {len(v)}' for k, v in outs.items())})")


def measure_group(grp, reps, errlog):
    """Rounds of the whole group, each in an order of its own: {tool: [seconds]} and
    {tool: [ratio of kovadmin's time in that round]}."""
    _, _, cmds = grp
    for _, _, cmd in cmds:  # warm the page cache and the loader's
        run(cmd, errlog)
    times = {tool: [] for tool, _, _ in cmds}
    ratios = {tool: [] for tool, _, _ in cmds}
    base = cmds[0][0]
    for r in range(reps):
        got = {}
        # A new order each round (the same in every run): in a rotating one
        # each command has the same one before it in every round, and what a
        # command leaves behind (htpasswd's MD5 rounds, say) can slow the next
        # one by a third of a millisecond, always the same one.
        for tool, _, cmd in random.Random(r).sample(cmds, len(cmds)):
            got[tool] = run(cmd, errlog)
            times[tool].append(got[tool])
        for tool in got:
            ratios[tool].append(got[base] / got[tool])
    for _, _, cmd in cmds:
        if cmd.reset:
            cmd.reset()
    labels = {tool: label for tool, label, _ in cmds}
    # htpasswd writes without a sync; what the syncs cost the floor in the
    # same round (the floor less the floor without them) is added to
    # htpasswd's time, so that kovadmin meets it at the same promise.
    ht = "ht_md5" if grp[0].startswith("delete") else "ht_sha"
    if ht in times and "floor_nosync" in times:
        times["ht_synced"] = [h + f - n for h, f, n in
                              zip(times[ht], times["floor"], times["floor_nosync"])]
        ratios["ht_synced"] = [k / t for k, t in zip(times[base], times["ht_synced"])]
        labels["ht_synced"] = labels[ht] + " + the floor's syncs (computed)"
    return {"times": times, "ratios": ratios, "labels": labels}


def measure_set(args, d, errlog):
    res = {"load_before": os.getloadavg(), "groups": {}, "order": [], "labels": {}}
    gs = [g for g in groups(args, d) + [startup_group(args, d)]
          if not args.groups or g[0].split("/")[0] in args.groups]
    if any(g[0] == "list" for g in gs):
        same_output(d, next(g for g in gs if g[0] == "list"), errlog)
    for grp in gs:
        print(f"peers.py: N = {d['n']:,}: {grp[0]}", file=sys.stderr)
        res["groups"][grp[0]] = measure_group(grp, args.reps, errlog)
        res["order"].append(grp[0])
        res["labels"][grp[0]] = grp[1]
    out = os.path.join(d["work"], "time.out")
    byname = {g[0]: {t: c for t, _, c in g[2]} for g in gs}
    res["memory"] = {f"{g}/{t}": med([peak_rss(byname[g][t], errlog, out) for _ in range(3)])
                     for g, t in (("list", "kovadmin"), ("check", "kovadmin"), ("list", "awkjoin"),
                                  ("list", "floor")) if g in byname}
    res["size"] = d["size"]
    res["load_after"] = os.getloadavg()
    return res


# ---- instruction counts ----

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


def process_instructions(cmd, out):
    """Instructions of a whole process (user space, the dynamic loader
    included) by callgrind."""
    run_ = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                           cmd.path] + cmd.argv[1:], capture_output=True, text=True, env=ENV,
                          stdin=subprocess.DEVNULL)
    if (run_.returncode != 0) != cmd.fails:
        sys.exit(f"peers.py: callgrind of {' '.join(cmd.argv)} failed:\n{run_.stderr}")
    m = re.search(r"Collected : (\d+)", run_.stderr)
    return int(m.group(1)) if m else None


def startup_instructions(args, d):
    out = os.path.join(d["work"], "callgrind.start")
    return {tool: process_instructions(cmd, out) for tool, _, cmd in startup_group(args, d)[2]}


def callgrind(args, d):
    """Instructions per line of one scan, (Ir of 3 scans - Ir of 1) / 2N, in
    total and for each function of the module's scan."""
    ds = d["ds"]
    res, functions = {}, {}
    out = os.path.join(d["work"], "callgrind.out")
    for kind, path in (("module", ds["kovpasswd"]), ("memchr", ds["kovpasswd"]),
                       ("fgets", ds["kovpasswd"]), ("fgetpwent", ds["passwd"])):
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


def fmt_kib(k):
    return f"{k / 1024:,.1f} MiB" if k >= 1024 else f"{k} KiB"


def fmt_n(n):
    return f"{n // 1_000_000}M" if n >= 1_000_000 else f"{n // 1000}k" if n >= 1000 else str(n)


def fmt_load(la):
    return " ".join(f"{x:.1f}" for x in la)


def versions():
    def pkg(p):
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", p], capture_output=True,
                             text=True)
        return out.stdout.strip() or "?"
    awk = os.path.realpath(shutil.which("awk") or "awk")
    return (f"passwd (shadow-utils) {pkg('passwd')}, apache2-utils {pkg('apache2-utils')}, "
            f"awk = {os.path.basename(awk)}")


# The summary: (row label, group, kovadmin's tool, [(column, tool or None)]).
SUMMARY_COLUMNS = ["÷ htpasswd -s", "÷ htpasswd (MD5)", "÷ htpasswd + the floor's syncs",
                   "÷ shadow-utils", "÷ awk join", "÷ C floor", "÷ C floor with the Unix user",
                   "÷ physical limit"]
PEER_OF_COLUMN = ["ht_sha", "ht_md5", "ht_synced", "shadow", "awkjoin", "floor", "floor_unix",
                  "limit"]
# Groups where kovadmin refuses before it looks up the Unix user: their floor
# with the Unix user is the plain floor.
BEFORE_UNIX_USER = ("show/missing", "passwd/missing")


def peer_in(g, peer):
    """The tool of group g that stands for the column's peer."""
    return "floor" if peer == "floor_unix" and g in BEFORE_UNIX_USER else peer


def summary_rows(results, sizes):
    """One row per command and place, each cell N = 1k / 10k / ...: the
    median of the per-round ratios kovadmin ÷ that column's peer."""
    rows = [f"| command | {' | '.join(SUMMARY_COLUMNS)} |",
            "|---|" + "---:|" * len(SUMMARY_COLUMNS)]
    order = results[sizes[0]]["order"]
    for g in order:
        if g == "startup":
            continue
        for base, label in (("kovadmin", None), ("verify", "verify")):
            cells = []
            for column_peer in PEER_OF_COLUMN:
                peer = peer_in(g, column_peer)
                vals = []
                for n in sizes:
                    grp = results[n]["groups"].get(g)
                    if grp is None or base not in grp["times"] or peer not in grp["times"]:
                        vals.append("–")
                        continue
                    rs = [a / b for a, b in zip(grp["times"][base], grp["times"][peer])]
                    vals.append(f"{med(rs):.2f}")
                cells.append(" / ".join(vals) if any(v != "–" for v in vals) else "–")
            if all(c == "–" for c in cells):
                continue
            name = results[sizes[0]]["labels"][g] + (f" ({label})" if label else "")
            rows.append(f"| {name} | {' | '.join(cells)} |")
    return rows


def time_rows(results, n):
    r = results[n]
    rows = [f"| N = {n:,} | command | median | ÷ it (median of rounds) | quartiles |",
            "|---|---|---:|---:|---:|"]
    for g in r["order"]:
        grp = r["groups"][g]
        base = "kovadmin"
        for tool, ts in grp["times"].items():
            rs = [a / b for a, b in zip(grp["times"][base], ts)]
            q = statistics.quantiles(rs, n=4) if len(rs) > 1 else [rs[0]] * 3
            rel = "–" if tool == base else f"{med(rs):.2f}×"
            quart = "–" if tool == base else f"{q[0]:.2f}–{q[2]:.2f}"
            rows.append(f"| {r['labels'][g]} | {grp['labels'][tool]} | {fmt_ms(med(ts))} | "
                        f"{rel} | {quart} |")
    return rows


def ratio(results, n, g, base, peer):
    grp = results[n]["groups"].get(g)
    if grp is None or peer not in grp["times"]:
        return None
    return med([a / b for a, b in zip(grp["times"][base], grp["times"][peer])])


def target_rows(results, sizes, cg):
    rows = ["| target | measured | met? |", "|---|---:|---|"]

    def add(label, got, limit, fmt="{:.2f}×"):
        if got is not None:
            rows.append(f"| {label} ≤ {fmt.format(limit)} | {fmt.format(got)} | "
                        f"{'yes' if got <= limit else 'no'} |")

    n0 = sizes[0]
    if "startup" in results[n0]["groups"]:
        st = results[n0]["groups"]["startup"]["times"]
        for tool, label in (("version", "kovadmin --version"),
                            ("kovadmin", "show on an empty file")):
            diff = med([a - b for a, b in zip(st[tool], st["empty"])]) * 1e3
            add(f"start-up: {label} − an empty C program", diff, 1.0, "{:.2f} ms")
        # No target: what loading the C++ runtime alone costs, for the two above.
        cxx = med([a - b for a, b in zip(st["emptycxx"], st["empty"])]) * 1e3
        rows.append(f"| (no target) an empty C++ program − an empty C program | {cxx:.2f} ms "
                    "| – |")
    if 1000 in sizes:
        for g, base, peer in (("show/last", "verify", "ht_sha"), ("show/missing", "verify", "ht_sha"),
                              ("show/last", "kovadmin", "ht_sha"),
                              ("show/missing", "kovadmin", "ht_sha"), ("add", "kovadmin", "ht_sha"),
                              ("passwd/middle", "kovadmin", "ht_sha"),
                              ("delete/middle", "kovadmin", "ht_md5")):
            if g not in results[1000]["groups"]:
                continue
            add(f"N = 1,000: {g} ({base}) ÷ {results[1000]['groups'][g]['labels'][peer]}",
                ratio(results, 1000, g, base, peer), 1.0)
    for n in (s for s in sizes if s >= 100_000):
        for g in results[n]["order"]:
            if g == "startup":
                continue
            limit = 1.5 if g == "list" else 2.0
            add(f"N = {n:,}: {results[n]['labels'][g]} ÷ C floor", ratio(results, n, g, "kovadmin",
                                                                          "floor"), limit)
        for g in results[n]["order"]:
            if g.split("/")[0] in ("show", "add", "passwd"):
                add(f"N = {n:,}: {results[n]['labels'][g]} ÷ C floor with its Unix user",
                    ratio(results, n, g, "kovadmin", "floor_unix"), 2.0)
        for what in (w for w in ("list/kovadmin", "check/kovadmin") if w in results[n]["memory"]):
            got = results[n]["memory"][what] / 1024
            allowed = 1.5 * results[n]["size"] / 2**20 + 8
            add(f"N = {n:,}: peak memory of {what.split('/')[0]} (MiB; 1.5 × file + 8 MiB)", got,
                allowed, "{:.1f}")
    if cg:
        p = cg["per_line"]
        add(f"missing-name scan ÷ memchr floor, instructions per line (N = {cg['n']:,})",
            p["module"] / p["memchr"], 2.0)
    return rows


def memory_rows(results, sizes):
    rows = ["| N | password file | kovadmin list --json | kovadmin check | awk join | C floor |",
            "|---:|---:|---:|---:|---:|---:|"]
    for n in sizes:
        m = results[n]["memory"]
        if "list/kovadmin" not in m or "check/kovadmin" not in m:
            continue
        rows.append(f"| {n:,} | {fmt_kib(results[n]['size'] // 1024)} | "
                    f"{fmt_kib(int(m['list/kovadmin']))} | {fmt_kib(int(m['check/kovadmin']))} | "
                    f"{fmt_kib(int(m['list/awkjoin']))} | {fmt_kib(int(m['list/floor']))} |")
    return rows


def callgrind_rows(cg):
    p = cg["per_line"]
    return [f"| scan (N = {cg['n']:,}, a name in no line) | instructions per line | ÷ memchr floor |",
            "|---|---:|---:|",
            f"| module: lookup by name (getsampwnam) | {p['module']:,.0f} | "
            f"{p['module'] / p['memchr']:.2f}× |",
            f"| floor: memchr scan, 64 KiB reads | {p['memchr']:,.0f} | 1.00× |",
            f"| fgets loop, 1024-byte buffer | {p['fgets']:,.0f} | "
            f"{p['fgets'] / p['memchr']:.2f}× |",
            f"| peer: fgetpwent over the passwd(5) file | {p['fgetpwent']:,.0f} | "
            f"{p['fgetpwent'] / p['memchr']:.2f}× |"]


def function_rows(cg, top=10):
    funcs = sorted(cg["functions"]["module"].items(), key=lambda kv: -kv[1])
    rows = ["| function (module's scan) | instructions per line |", "|---|---:|"]
    rows += [f"| `{f}` | {v:,.0f} |" for f, v in funcs[:top] if v >= 0.5]
    rows.append(f"| everything else | {sum(v for _, v in funcs[top:]):,.0f} |")
    return rows


def commit_of():
    out = subprocess.run(["git", "log", "-1", "--format=%h %s"], capture_output=True, text=True)
    return out.stdout.strip() or "?"


def write_md(args, results, sizes, cg):
    now = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    loads = "; ".join(f"N = {n:,}: {fmt_load(results[n]['load_before'])} → "
                      f"{fmt_load(results[n]['load_after'])}" for n in sizes)
    text = [
        "# kovadmin against htpasswd, shadow-utils, awk, C floors and the physical limit", "",
        f"Generated by `bash bench/peers.sh{' --long' if max(sizes) >= 1_000_000 else ''}` on "
        f"{now}, commit `{commit_of()}`; {os.cpu_count()} CPUs, {platform.system()} "
        f"{platform.release()}; {versions()}. {args.reps} rounds per group. The machine's load "
        f"(1, 5, 15 minutes) before → after each size: {loads}.", "",
        "A ratio is the median over the rounds of kovadmin's time ÷ the other's in the same "
        "round (below 1 kovadmin is faster); in a round every command of a group runs once, in "
        "an order of its own (a seeded shuffle, so that no command has the same one before it "
        "in every round). Files a command changes are reset and synced before it, "
        "outside the timed part, and `/bin/true` runs between that and the command, so that "
        "no command pays for the memory that the one before it (or the reset) gave back. "
        "The C floors (`bench/kovfloor.c`) do the least work the "
        "command must do, with the same output and none of the checks; the physical limit "
        "reads the bytes the command must read (64 KiB reads) and makes the syncs it must "
        "make, nothing else, in a process of its own. The floors with the Unix user also find "
        "the name's entry in the Unix users file, with the same scan: show prints the RID and "
        "SID of that user's uid, and show, add and passwd refuse a name without one (a missing "
        "account is refused before that lookup, so its floor stays the plain one). The deletion "
        "floor scans to the line and then copies the stretches before and after it in 64 KiB "
        "reads; the list and check floors read each file once (the accounts in chunks) and "
        "join through a table of 8-byte slots hashed a word at a time. htpasswd does not sync: "
        "the floors without their syncs run beside it, and \"htpasswd + the floor's syncs\" "
        "adds what the syncs cost the floor in the same round to htpasswd's time. The places: "
        "the first, middle and last account, and a name in no line.", "",
        "## Targets", "", *target_rows(results, sizes, cg), "",
        f"## Summary (cells: N = {' / '.join(fmt_n(n) for n in sizes)})", "",
        *summary_rows(results, sizes), "",
        "## Peak memory (maximum resident set, GNU time, median of 3)", "",
        *memory_rows(results, sizes), "",
    ]
    if cg:
        text += ["## Instructions of the in-process scan (callgrind)", "",
                 "`kovbench_scan` under callgrind, run with one and with three scans; the "
                 "difference over 2N is the cost of one scan per line (loading and set-up "
                 "cancel out).", "", *callgrind_rows(cg), "", *function_rows(cg), ""]
        if cg.get("startup"):
            text += ["Whole processes under callgrind (user-space instructions, the dynamic "
                     "loader's included), on an empty password file:", "",
                     "| process | instructions |", "|---|---:|"]
            text += [f"| {label} | {cg['startup'][tool]:,} |" for tool, label in
                     (("empty", "an empty C program"), ("emptycxx", "an empty C++ program"),
                      ("version", "kovadmin --version"),
                      ("kovadmin", "kovadmin show, empty file"),
                      ("list0", "kovadmin list --json, empty file"))]
            text += [""]
    text += ["## Times", ""]
    for n in sizes:
        text += [*time_rows(results, n), ""]
    write_text(args.md, "\n".join(text))


PLOT = [("show/last", "kovadmin"), ("show/last", "ht_sha"), ("show/last", "floor"),
        ("add", "kovadmin"), ("add", "ht_sha"), ("add", "floor"),
        ("passwd/last", "kovadmin"), ("passwd/last", "ht_sha"), ("passwd/last", "floor"),
        ("delete/last", "kovadmin"), ("delete/last", "ht_md5"), ("delete/last", "floor"),
        ("list", "kovadmin"), ("list", "awkjoin"), ("list", "floor"),
        ("check", "kovadmin"), ("check", "floor")]
PLOT_TOOLS = ["kovadmin", "ht_sha", "ht_md5", "awkjoin", "floor"]


def write_dat(args, results, sizes):
    """N, then one column of median milliseconds per (group, tool); plus the
    colour (group), dash and point (tool) of each column for peers.gp."""
    plot = [(g, t) for g, t in PLOT if g in results[sizes[0]]["groups"]]
    with open(args.dat, "w") as f:
        f.write("N " + " ".join(f"{results[sizes[0]]['groups'][g]['labels'][t].replace(' ', '_')}"
                               f":{g}" for g, t in plot) + "\n")
        for n in sizes:
            vals = [med(results[n]["groups"][g]["times"][t]) * 1e3 for g, t in plot]
            f.write(f"{n} " + " ".join(f"{v:.4f}" for v in vals) + "\n")
    gorder = list(dict.fromkeys(g for g, _ in plot))
    colour = [gorder.index(g) + 1 for g, _ in plot]
    dash = [PLOT_TOOLS.index(t) + 1 for _, t in plot]
    point = [(7, 5, 5, 9, 11)[t - 1] for t in dash]
    arrays = "; ".join(f"array {name}[{len(v)}] = [{', '.join(map(str, v))}]"
                       for name, v in (("colour", colour), ("dash", dash), ("point", point)))
    return f"ncol={len(plot) + 1}; xmax={max(sizes) * 1.4:.0f}; {arrays}"


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--build", "--data", "--floor", "--empty", "--sizes", "--md", "--dat", "--raw",
                "--plot-args"):
        ap.add_argument(opt, required=True)
    ap.add_argument("--reps", type=int, default=11)
    ap.add_argument("--callgrind", default="1", help="0 skips the instruction counts")
    ap.add_argument("--groups", default="",
                    help="only these groups, e.g. delete,list (default: all)")
    args = ap.parse_args()
    sizes = sorted(int(s) for s in args.sizes.split(","))
    args.groups = [g for g in args.groups.split(",") if g]
    # passwd -R and chpasswd -R take only absolute paths.
    args.build, args.data = os.path.abspath(args.build), os.path.abspath(args.data)
    args.floor, args.empty = os.path.abspath(args.floor), os.path.abspath(args.empty)
    errlog = os.path.join(args.data, "stderr.log")
    os.makedirs(args.data, exist_ok=True)
    results, cg = {}, None
    cg_n = max(n for n in sizes if n <= 100_000) if min(sizes) <= 100_000 else min(sizes)
    for n in sizes:
        print(f"peers.py: N = {n:,}: files", file=sys.stderr)
        d = make_set(args, n)
        results[n] = measure_set(args, d, errlog)
        if n == cg_n and args.callgrind != "0":
            print(f"peers.py: N = {n:,}: callgrind", file=sys.stderr)
            cg = callgrind(args, d)
            cg["startup"] = startup_instructions(args, d)
        shutil.rmtree(d["work"], ignore_errors=True)
    with open(args.raw, "w") as f:
        json.dump({"results": results, "callgrind": cg}, f)
    write_md(args, results, sizes, cg)
    write_text(args.plot_args, write_dat(args, results, sizes) + "\n")


if __name__ == "__main__":
    main()
