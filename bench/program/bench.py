#!/usr/bin/env python3
"""The whole-program benchmark's driver; run.sh starts it inside its private
mount and network namespace, with the throw-away certificate authority
trusted and a private X server running. See run.sh for the command line.

For each workload and run it starts, bridge after bridge (A B C A B C ...),
a site stand-in (site.js), a scoring-server stand-in (scoring.py) and one
bridge: the built program under the X server with its own profile, D-Bus
session and keyring, or one of the peers of bench/peers. It samples the
bridge's CPU time and memory from /proc every 20 ms, and checks and times
every document against what the scoring-server stand-in sent. In each run
of a burst the same site also takes the same bodies from wrk with one
connection (the ceiling); the uplink workload delays the site's answers and
cuts it off for a while with nftables.
"""

import argparse
import json
import os
import queue
import re
import secrets
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PEERS = os.path.join(ROOT, "bench", "peers")
TITLE = "MERLOXCloud_Qe 2.2"
# Where the switch "Connection à MERLOX" is in the program's window (650 x 550
# at the screen's corner, no window manager), learnt from a screenshot.
SWITCH_X, SWITCH_Y = 46, 407
CLK_TCK = os.sysconf("SC_CLK_TCK")
SAMPLE_S = 0.02
BRIDGES = ("program", "peer.py", "peer.js")
# The burst's ceiling: the same site taking the same bodies from a minimal
# serial client (wrk, one connection, ceiling.lua), in the same run.
CEILING = "ceiling"
ROWS = BRIDGES + (CEILING,)
# The form encoding of the bridges: letters, digits and "*-._" as they are,
# space as "+", every other byte as %XX.
FORM_KEEP = frozenset(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789*-._")
# Document types the site has a page for; the bridges drop the others.
PUBLISHED = ("ranking", "position", "matches")
# The documents of a real event: of the simulator's ranking, position and
# matches in turn, one in EVENT_PRETTY_EVERY pretty-printed with line feeds
# (as some scoring servers send them), and one in EVENT_UNPUBLISHED_EVERY of
# a type the site has no page for.
EVENT_PRETTY_EVERY = 4
EVENT_UNPUBLISHED_EVERY = 10
EVENT_UNPUBLISHED_TYPE = b"teams"
# How the simulator writes its documents (its --form): "serializer", members
# in the order a server's program declares them and decimal averages, or
# "sorted", as it once wrote them (members sorted, whole numbers). Set by
# --form.
SIMULATOR_FORM = "serializer"
# Documents delivered before a profiler's counts start.
PROFILE_FROM = 30


def log(text):
    print(text, file=sys.stderr, flush=True)


def form_encode(text):
    out = []
    for b in text.encode("utf-8"):
        out.append(chr(b) if b in FORM_KEEP else "+" if b == 0x20 else "%%%02X" % b)
    return "".join(out)


def now_ns():
    return time.monotonic_ns()


# ---------------------------------------------------------------- processes


class Lines:
    """Reads a child's standard output line by line in a thread."""

    def __init__(self, proc, name):
        self.proc = proc
        self.name = name
        self.q = queue.Queue()
        self.last = {}
        t = threading.Thread(target=self._read, daemon=True)
        t.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            key = line.split(" ", 1)[0]
            self.last[key] = (now_ns(), line)
            self.q.put((now_ns(), line))
        self.q.put((now_ns(), None))

    def wait_for(self, prefix, timeout):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                t, line = self.q.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            if line.startswith(prefix):
                return t, line


def stop_process(proc, grace=5.0, sig=signal.SIGTERM):
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.send_signal(sig)
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)
    except ProcessLookupError:
        pass


def end_by_stdin(proc, grace=30.0):
    """Ends a stand-in by closing its standard input; it writes its records."""
    if proc is None:
        return
    try:
        proc.stdin.close()
    except OSError:
        pass
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        stop_process(proc)


# ---------------------------------------------------------------- /proc


def proc_cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            s = f.read()
    except OSError:
        return None
    fields = s[s.rindex(b")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, all threads


def proc_mem_kb(pid):
    rss = hwm = None
    try:
        with open(f"/proc/{pid}/status", "rb") as f:
            for line in f:
                if line.startswith(b"VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith(b"VmHWM:"):
                    hwm = int(line.split()[1])
    except OSError:
        pass
    return rss, hwm


def folder_bytes(root, only="queue"):
    """Bytes the files under root take on the disk, in folders named `only`
    (the program's delivery store; its run log is beside it)."""
    total = 0
    for d, _, files in os.walk(root):
        if only not in os.path.relpath(d, root).split(os.sep):
            continue
        for name in files:
            try:
                total += os.lstat(os.path.join(d, name)).st_blocks * 512
            except OSError:
                pass
    return total


class Sampler:
    """CPU ticks and resident memory of one process every 20 ms; with a
    folder, the bytes its files take every 200 ms."""

    def __init__(self, pid, folder=None):
        self.pid = pid
        self.samples = []  # (t_ns, cpu_ticks, rss_kb, hwm_kb)
        self.folder = folder
        self.folder_samples = []  # (t_ns, bytes)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def sample(self):
        t = now_ns()
        cpu = proc_cpu_ticks(self.pid)
        rss, hwm = proc_mem_kb(self.pid)
        if cpu is not None and rss is not None:
            s = (t, cpu, rss, hwm)
            self.samples.append(s)
            return s
        return None

    def _run(self):
        n = 0
        while not self.stopping.wait(SAMPLE_S):
            self.sample()
            n += 1
            if self.folder and n % 10 == 0:
                self.folder_samples.append((now_ns(), folder_bytes(self.folder)))

    def folder_max_between(self, a, b):
        """Largest size of the folder seen between a and b, in MB."""
        vals = [v for t, v in self.folder_samples if a <= t <= b]
        if not vals:
            before = [v for t, v in self.folder_samples if t <= b]
            vals = before[-1:]
        return max(vals) / 1e6 if vals else None

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=2)
        return self.sample()

    def cpu_at(self, t):
        """CPU seconds at monotonic time t, linear between samples."""
        s = self.samples
        if not s:
            return None
        if t <= s[0][0]:
            return s[0][1] / CLK_TCK
        lo, hi = 0, len(s) - 1
        if t >= s[hi][0]:
            return s[hi][1] / CLK_TCK
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if s[mid][0] <= t:
                lo = mid
            else:
                hi = mid
        (t0, c0, _, _), (t1, c1, _, _) = s[lo], s[hi]
        return (c0 + (c1 - c0) * (t - t0) / max(1, t1 - t0)) / CLK_TCK

    def rss_max_between(self, a, b):
        vals = [r for t, _, r, _ in self.samples if a <= t <= b]
        if not vals:
            # No sample inside: the nearest one before b.
            before = [r for t, _, r, _ in self.samples if t <= b]
            vals = before[-1:] or [self.samples[0][2]]
        return max(vals) / 1024.0


def udp_port_bound(port=5433):
    want = f":{port:04X} "
    for path in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    if want in line.split(None, 3)[1] + " ":
                        return True
        except OSError:
            pass
    return False


# ---------------------------------------------------------------- documents


class DocSet:
    def __init__(self, name, base, count):
        self.name = name
        self.stream = base + ".stream"
        self.record = base + ".record"
        self.expect = base + ".expect.tsv"
        self.bodies = base + ".bodies.tsv"
        self.count = count
        self.types = []
        self._offsets = None

    def load_types(self):
        self.types = []
        with open(self.expect) as f:
            for i, line in enumerate(f):
                seq, typ = line.split("\t", 2)[:2]
                if int(seq) != i + 1:
                    raise RuntimeError(f"{self.expect}: line {i + 1} has sequence {seq}")
                self.types.append(typ)

    def published(self, count):
        """How many of the first count documents have a page on the site."""
        return sum(1 for t in self.types[:count] if t in PUBLISHED)

    def ensure_bodies(self):
        """Each document's data field, form-encoded, for the serial client."""
        if not os.path.exists(self.bodies) or os.path.getmtime(self.bodies) < os.path.getmtime(self.record):
            subprocess.run(["node", os.path.join(HERE, "expect.js"), "--bodies", self.record, self.bodies + ".new"],
                           check=True, stdout=subprocess.DEVNULL, timeout=600)
            os.replace(self.bodies + ".new", self.bodies)
        return self.bodies

    def record_line(self, seq):
        if self._offsets is None:
            self._offsets = []
            with open(self.record, "rb") as f:
                pos = 0
                for line in f:
                    self._offsets.append(pos)
                    pos += len(line)
        with open(self.record, "rb") as f:
            f.seek(self._offsets[seq - 1])
            return f.readline().rstrip(b"\n")


def set_label(name):
    """A document set's name in the cache, with the simulator's form."""
    return name if SIMULATOR_FORM == "serializer" else f"{name}-{SIMULATOR_FORM}"


def prepare_set(build, cache, name, types, count, work, line_ends="none"):
    """The simulator's documents: its TCP stream captured as sent, its record
    of the compact JSON of each, and what the site should receive."""
    if name == "event":
        return prepare_event_set(build, cache, count, work)
    os.makedirs(cache, exist_ok=True)
    sim = os.path.join(build, "tools", "merlox-simulator", "merlox-simulator")
    stamp = f"{os.path.getmtime(sim):.0f}"
    name = set_label(name)
    # A cached set of at least as many documents serves: its prefix is the
    # same documents.
    for entry in sorted(os.listdir(cache)):
        m = re.fullmatch(re.escape(name) + r"-(\d+)-" + stamp + r"\.expect\.tsv", entry)
        if m and int(m.group(1)) >= count:
            ds = DocSet(name, os.path.join(cache, entry[: -len(".expect.tsv")]), count)
            ds.load_types()
            if len(ds.types) >= count:
                return ds
    base = os.path.join(cache, f"{name}-{count}-{stamp}")
    ds = DocSet(name, base, count)
    log(f"preparing {count} documents ({types}) from the simulator; kept in {cache}")
    for p in (ds.stream, ds.record, ds.expect):
        if os.path.exists(p):
            os.remove(p)
    sim_proc = subprocess.Popen(
        [sim, "--announce-interval", "0", "--rate", "0", "--count", str(count), "--types", types,
         "--line-ends", line_ends, "--form", SIMULATOR_FORM, "--record", ds.record],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        lines = Lines(sim_proc, "simulator")
        got = lines.wait_for("PORT ", 20)
        if not got:
            raise RuntimeError("the simulator did not start")
        port = int(got[1].split()[1])
        import socket
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        frames = 0
        deadline = time.monotonic() + 60 + count * 0.02
        with open(ds.stream, "wb") as out:
            while frames < count:
                if time.monotonic() > deadline:
                    raise RuntimeError("the simulator's stream was too slow")
                block = s.recv(1 << 20)
                if not block:
                    break
                out.write(block)
                frames += block.count(b"\x04")
        s.close()
        if frames < count:
            raise RuntimeError(f"the simulator sent {frames} frames of {count}")
        # The record is appended as each frame is written: let it catch up.
        for _ in range(100):
            with open(ds.record, "rb") as f:
                n = sum(1 for _ in f)
            if n >= count:
                break
            time.sleep(0.1)
    finally:
        stop_process(sim_proc)
    subprocess.run(["node", os.path.join(HERE, "expect.js"), ds.record, ds.expect], check=True,
                   stdout=subprocess.DEVNULL, timeout=600)
    ds.load_types()
    if len(ds.types) < count:
        raise RuntimeError(f"only {len(ds.types)} documents recorded of {count}")
    return ds


def text_pass_share(build, ds, count):
    """(frames, taken): how many of the set's first count frames the link's
    text pass takes, as the program's link would, asked of the build's
    textpass_share over the very stream the scoring-server stand-in replays;
    None when it is not built."""
    tool = os.path.join(build, "bench", "framing", "textpass_share")
    if not os.path.exists(tool):
        return None
    out = subprocess.run([tool, ds.stream, str(count)], capture_output=True, text=True, check=True,
                         timeout=600).stdout
    m = re.search(r"TEXTPASS frames=(\d+) taken=(\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


def split_frames(path):
    with open(path, "rb") as f:
        data = f.read()
    frames = data.split(b"\x04")
    return [fr + b"\x04" for fr in frames[:-1]]


def prepare_event_set(build, cache, count, work):
    """A real event's stream: the mixed documents, some pretty-printed, some
    of a type that is not published (see EVENT_*)."""
    sim = os.path.join(build, "tools", "merlox-simulator", "merlox-simulator")
    stamp = f"{os.path.getmtime(sim):.0f}"
    label = set_label("event")
    for entry in sorted(os.listdir(cache)) if os.path.isdir(cache) else []:
        m = re.fullmatch(re.escape(label) + r"-(\d+)-" + stamp + r"\.expect\.tsv", entry)
        if m and int(m.group(1)) >= count:
            ds = DocSet("event", os.path.join(cache, entry[: -len(".expect.tsv")]), count)
            ds.load_types()
            if len(ds.types) >= count:
                return ds
    compact = prepare_set(build, cache, "mixed", "ranking,position,matches", count, work)
    pretty = prepare_set(build, cache, "mixed-lf", "ranking,position,matches", count, work, line_ends="lf")
    log(f"preparing the event's {count} documents from the compact and the pretty-printed ones")
    base = os.path.join(cache, f"{label}-{count}-{stamp}")
    ds = DocSet("event", base, count)
    a, b = split_frames(compact.stream), split_frames(pretty.stream)
    retype = re.compile(rb'("dataType"\s*:\s*")[a-z]+(")')
    with open(ds.stream, "wb") as out, open(ds.record, "wb") as rec, open(compact.record, "rb") as src:
        for seq in range(1, count + 1):
            frame = b[seq - 1] if seq % EVENT_PRETTY_EVERY == 0 else a[seq - 1]
            line = src.readline()
            if seq % EVENT_UNPUBLISHED_EVERY == 0:
                frame = retype.sub(rb"\g<1>" + EVENT_UNPUBLISHED_TYPE + rb"\g<2>", frame, count=1)
                line = retype.sub(rb"\g<1>" + EVENT_UNPUBLISHED_TYPE + rb"\g<2>", line, count=1)
            out.write(frame)
            rec.write(line)
    subprocess.run(["node", os.path.join(HERE, "expect.js"), ds.record, ds.expect], check=True,
                   stdout=subprocess.DEVNULL, timeout=600)
    ds.load_types()
    if len(ds.types) < count:
        raise RuntimeError(f"only {len(ds.types)} event documents of {count}")
    return ds


# ---------------------------------------------------------------- one run


class Env:
    def __init__(self, a):
        self.build = a.build
        self.program = os.path.join(a.build, "merloxcloud")
        self.work = a.work
        self.cert = a.cert
        self.key = a.key
        self.display = os.environ.get("DISPLAY", "")
        self.quiet = a.verbose == 0
        self.program_env = a.program_env
        # A profiler the program runs under: everything it does is then many
        # times slower.
        self.program_prefix = shlex.split(a.program_prefix)
        self.slow = 20 if self.program_prefix else 1
        self.perf_out = a.perf_out
        self.store_root = a.store_dir or os.path.join(a.build, "bench-program-store")


class RunResult:
    def __init__(self, workload, bridge, run, scheme):
        self.workload = workload
        self.bridge = bridge
        self.run = run
        self.scheme = scheme
        self.m = {}  # figures
        self.tenths = []  # dicts
        self.error = None


class Profile:
    """A throw-away home for the program: settings, D-Bus session, keyring."""

    def __init__(self, root, site_url, user, password, data):
        self.root = root
        self.data = data
        os.makedirs(data, exist_ok=True)
        for d in ("home", "config/MERLOX", "cache", "run"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        os.chmod(os.path.join(root, "run"), 0o700)
        self.env = dict(os.environ)
        for k in ("QT_QPA_PLATFORM", "QT_QUICK_BACKEND", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(k, None)
        self.env.update(HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "config"),
                        XDG_DATA_HOME=data, XDG_CACHE_HOME=os.path.join(root, "cache"),
                        XDG_RUNTIME_DIR=os.path.join(root, "run"))
        with open(os.path.join(root, "config", "MERLOX", "MERLOXCloud_qe.conf"), "w") as f:
            f.write(f"[General]\neventname=Banc d'essai\nurl={site_url}\nusername={user}\n")
        self.dbus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        address = self.dbus.stdout.readline().decode().strip()
        if not address:
            raise RuntimeError("no D-Bus session")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
        self.keyring.stdin.write(secrets.token_hex(8).encode())
        self.keyring.stdin.close()
        for _ in range(200):
            r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.secrets"], env=self.env, capture_output=True, timeout=10)
            if b"true" in r.stdout:
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("the keyring did not start")
        # The password in the program's own entry, as the operator's typing
        # leaves it.
        subprocess.run(["secret-tool", "store", "--label=MERLOXCloud_qe", "server", "MERLOXCloud_qe", "user",
                        "password", "type", "plaintext"], input=password.encode(), env=self.env, check=True,
                       timeout=20, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        stop_process(self.keyring)
        stop_process(self.dbus)


class MapWatcher:
    """Notes when a top-level window is mapped on the X server (xev on the
    root window's substructure events), without touching the program."""

    def __init__(self):
        self.proc = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = Lines(self.proc, "xev")
        # xev prints nothing until an event arrives: give it time to select them.
        time.sleep(0.15)

    def wait_map(self, timeout):
        end = time.monotonic() + timeout
        mapped = False
        while time.monotonic() < end:
            got = self.lines.wait_for("", end - time.monotonic())
            if not got:
                return None
            t, line = got
            if line.startswith("MapNotify"):
                mapped = t
            elif mapped and "override NO" in line:
                m = re.search(r"window (0x[0-9a-f]+), override NO", line)
                if m:
                    return mapped, int(m.group(1), 16)
            elif mapped and "override YES" in line:
                mapped = False
        return None

    def close(self):
        stop_process(self.proc)


def start_site(env, rdir, scheme, ds, user, password, h2, delay_ms=0):
    args = ["node", os.path.join(HERE, "site.js"), "--scheme", scheme, "--cert", env.cert, "--key", env.key,
            "--user", user, "--password", password, "--out", os.path.join(rdir, "site.tsv"),
            "--mismatch", os.path.join(rdir, "mismatch.jsonl"), "--max-seconds", "3600",
            "--delay-ms", str(delay_ms)]
    if ds:
        args += ["--expect", ds.expect]
    if h2:
        args.append("--h2")
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = Lines(proc, "site")
    got = lines.wait_for("PORT ", 20)
    if not got:
        stop_process(proc)
        raise RuntimeError("the site stand-in did not start")
    return proc, lines, int(got[1].split()[1])


def start_scoring(rdir, ds, count, rate, max_seconds):
    if ds is None:
        return None, None
    proc = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "scoring.py"), "--stream", ds.stream, "--count", str(count), "--rate",
         str(rate), "--times", os.path.join(rdir, "written.tsv"), "--max-seconds", str(max_seconds)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = Lines(proc, "scoring")
    if not lines.wait_for("PORT ", 20):
        stop_process(proc)
        raise RuntimeError("the scoring-server stand-in did not start")
    return proc, lines


class _StartupDone(Exception):
    pass


class Outage:
    """A venue's uplink going down for a while. From `at_s` seconds after
    `start_ns`, for `length_s` seconds, nothing passes between the bridges and
    the site: the posts in flight and the answers on their way are dropped,
    as on a dead line, and every new connection to the site fails at once
    with "No route to host", as it does behind a router that has lost its
    uplink. Made with nftables in the bench's own network namespace, on the
    site's port only; the scoring server's connection and announcements go
    on. Mode "reset": the line comes back with another address, so the site
    has forgotten the connections that were open (it resets them while the
    rules still hold, see site.js) and a bridge's next packet on one gets a
    reset. Mode "stall": the line comes back as it was, and TCP's
    retransmissions carry on where they stopped."""

    TABLE = "merlox_uplink"

    def __init__(self, site_port, start_ns, at_s, length_s, mode="reset", site=None, site_lines=None):
        self.port = site_port
        self.mode = mode
        self.site = site
        self.site_lines = site_lines
        self.down_at = start_ns + int(at_s * 1e9)
        self.length_s = length_s
        self.t_down = self.t_up = None
        self.forgotten = None
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        if self.stopping.wait(max(0.0, (self.down_at - now_ns()) / 1e9)):
            return
        rules = (
            "table inet %s {\n"
            "  chain out {\n"
            "    type filter hook output priority 0;\n"
            "    tcp dport %d tcp flags & (syn | ack) == syn reject with icmpx type host-unreachable\n"
            "    tcp dport %d drop\n"
            "    tcp sport %d drop\n"
            "  }\n"
            "}\n" % (self.TABLE, self.port, self.port, self.port))
        with self.lock:
            if self.stopping.is_set():
                return
            subprocess.run(["nft", "-f", "-"], input=rules.encode(), check=True, timeout=10)
            self.t_down = now_ns()
        self.stopping.wait(self.length_s)
        if self.mode == "reset" and self.site is not None and not self.stopping.is_set():
            self.site.send_signal(signal.SIGUSR2)
            got = self.site_lines.wait_for("FORGOT", 5)
            self.forgotten = int(got[1].split()[1]) if got else None
        self.restore()

    def restore(self):
        with self.lock:
            if self.t_down is not None and self.t_up is None:
                subprocess.run(["nft", "delete", "table", "inet", self.TABLE], timeout=10)
                self.t_up = now_ns()

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=15)
        self.restore()


def one_run(env, w, bridge, run_no, ds):
    """Runs one bridge through one workload; returns a RunResult."""
    res = RunResult(w["name"], bridge, run_no, w["scheme"])
    rdir = os.path.join(env.keep or os.path.join(env.work, "runs"), f"{w['name']}-{bridge}-{run_no}")
    os.makedirs(rdir, exist_ok=True)
    user = "banc-" + secrets.token_hex(3)
    password = "p@ss " + secrets.token_hex(6) + " ~é"
    count = w["count"]
    # Documents of a type the site has no page for are not posted.
    expect_n = ds.published(count) if ds else 0
    site = scoring = bridge_proc = profile = watcher = sampler = perf = outage = None
    site_lines = scoring_lines = None
    try:
        site, site_lines, site_port = start_site(env, rdir, w["scheme"], ds, user, password, w.get("h2"),
                                                 w.get("delay_ms", 0))
        site_url = f"{w['scheme']}://127.0.0.1:{site_port}/merlox"
        max_seconds = w["max_seconds"]
        scoring, scoring_lines = start_scoring(rdir, ds, count, w["rate"], max_seconds)

        if bridge == "program":
            # The program's data folder, where its documents wait, on the
            # disk as on an operator's machine, not in the bench's tmpfs.
            store = os.path.join(env.store_root, os.path.basename(rdir))
            shutil.rmtree(store, ignore_errors=True)
            profile = Profile(os.path.join(rdir, "profile"), site_url, user, password, store)
            watcher = MapWatcher()
            penv = profile.env
            for item in env.program_env:
                name, _, value = item.partition("=")
                penv[name] = value
            cmd = env.program_prefix + [env.program]
            # Its console lines are kept with the run's files on request.
            out = open(os.path.join(rdir, "program.out"), "wb") if env.keep else subprocess.DEVNULL
        else:
            pwfile = os.path.join(rdir, "password")
            with open(pwfile, "w", encoding="utf-8") as f:
                f.write(password)
            penv = dict(os.environ)
            script = os.path.join(PEERS, bridge)
            cmd = ([sys.executable] if bridge.endswith(".py") else ["node"]) + [
                script, "--url", site_url, "--user", user, "--password-file", pwfile]
            out = open(os.path.join(rdir, "peer.err"), "wb")

        t_spawn = now_ns()
        bridge_proc = subprocess.Popen(cmd, env=penv, stdout=out if bridge == "program" else subprocess.DEVNULL, stderr=out,
                                       stdin=subprocess.DEVNULL)
        sampler = Sampler(bridge_proc.pid, profile.data if profile else None)
        udp_seen = {}

        def watch_udp():
            stop_at = time.monotonic() + 30 * env.slow
            while time.monotonic() < stop_at and bridge_proc.poll() is None:
                if udp_port_bound(5433):
                    udp_seen["t"] = now_ns()
                    return
                time.sleep(0.002)

        udp_thread = threading.Thread(target=watch_udp, daemon=True)
        udp_thread.start()
        t_shown = None
        wid = None
        if bridge == "program":
            got = watcher.wait_map(30 * env.slow)
            if not got:
                raise RuntimeError("the program's window was not shown within 30 s")
            t_shown, wid = got
            res.m["startup_ms"] = (t_shown - t_spawn) / 1e6
        udp_thread.join(timeout=30 * env.slow + 1)
        t_udp = udp_seen.get("t")
        if t_udp is None:
            raise RuntimeError("the bridge did not listen on UDP 5433")
        res.m["udp_ms"] = (t_udp - t_spawn) / 1e6

        if w["name"] == "startup":
            # Nothing flows: the start-up figures only, once the window has
            # settled.
            time.sleep(0.5)
            s = sampler.stop()
            res.m["cpu_total_s"] = s[1] / CLK_TCK
            res.m["rss_mb"] = s[2] / 1024.0
            res.m["peak_rss_mb"] = s[3] / 1024.0
            raise _StartupDone()

        # The bridge connects: the peers by themselves on the announcement,
        # the program when the switch is clicked once the announcement (every
        # second) has been shown.
        connected = None
        if bridge == "program":
            name = subprocess.run(["xdotool", "getwindowname", str(wid)], capture_output=True, text=True,
                                  timeout=10).stdout.strip()
            if name != TITLE:
                raise RuntimeError(f"the mapped window is '{name}', not the program's")
            wait = (t_udp + 1_200_000_000 - now_ns()) / 1e9
            if wait > 0:
                time.sleep(wait)
            for attempt in range(5):
                before = sampler.sample()
                subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(SWITCH_X), str(SWITCH_Y),
                                "click", "1"], timeout=10, check=True)
                connected = scoring_lines.wait_for("CONNECTED", 2.5 * env.slow)
                if connected:
                    break
            if not connected:
                shot = os.path.join(env.work, f"no-connection-{w['name']}-{run_no}.png")
                subprocess.run(["import", "-window", str(wid), shot], timeout=20)
                raise RuntimeError(f"clicking the switch did not connect the program (see {shot})")
            res.m["rss_before_mb"] = before[2] / 1024.0
        else:
            connected = scoring_lines.wait_for("CONNECTED", 10)
            if not connected:
                raise RuntimeError("the peer did not connect")
            before = sampler.sample()
        t_connected = int(connected[1].split()[1])
        if w.get("outage_s"):
            outage = Outage(site_port, t_connected, w["outage_at"], w["outage_s"], w["outage_mode"], site, site_lines)
        # Under callgrind: the counts cover the documents, from the connection
        # to the last one delivered, not the start-up.
        # Under callgrind the counts cover the documents in the steady state:
        # from the moment PROFILE_FROM documents have arrived (the first TLS
        # handshakes, the authorities read, the password fetched and the
        # window's first pictures are behind) to the last one.
        callgrind = bridge == "program" and any("callgrind" in x for x in env.program_prefix)
        profile_from = None
        # perf samples the program's CPU time, kernel included, from the
        # connection to the last document.
        if bridge == "program" and env.perf_out:
            os.makedirs(env.perf_out, exist_ok=True)
            perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-g", "-p",
                                     str(bridge_proc.pid), "-o",
                                     os.path.join(env.perf_out, f"perf-{w['name']}-{run_no}.data")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        site_cpu_before = proc_cpu_ticks(site.pid)
        # Until every document has arrived, or nothing has moved for a while
        # once the stand-in has sent everything.
        stall_s = w.get("stall_s", 20)
        end = time.monotonic() + max_seconds
        last_count, last_change = -1, time.monotonic()
        sent_at = None
        res.m["cut"] = 1
        while time.monotonic() < end:
            time.sleep(0.05)
            n = int(site_lines.last.get("N", (0, "N 0"))[1].split()[1])
            if n != last_count:
                last_count, last_change = n, time.monotonic()
            if callgrind and profile_from is None and n >= PROFILE_FROM:
                subprocess.run(["callgrind_control", "--zero", str(bridge_proc.pid)], timeout=120,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                profile_from = int(site_lines.last.get("N", (0, "N 0"))[1].split()[1])
            if n >= expect_n:
                res.m["cut"] = 0
                break
            if sent_at is None and "SENT" in scoring_lines.last:
                sent_at = time.monotonic()
            if sent_at is not None and time.monotonic() - max(last_change, sent_at) > stall_s:
                res.m["cut"] = 0
                break
            if bridge_proc.poll() is not None and time.monotonic() - last_change > 2:
                res.m["cut"] = 0
                break
        t_done = now_ns()
        site_cpu_after = proc_cpu_ticks(site.pid)
        if site_cpu_before is not None and site_cpu_after is not None:
            res.m["site_cpu_s"] = (site_cpu_after - site_cpu_before) / CLK_TCK
        if outage is not None:
            outage.close()
            res._outage = (outage.t_down, outage.t_up)
            if outage.forgotten is not None:
                res.m["connections_reset"] = outage.forgotten
        if perf is not None:
            stop_process(perf, grace=60, sig=signal.SIGINT)
        if callgrind and profile_from is not None:
            subprocess.run(["callgrind_control", "--dump=documents", str(bridge_proc.pid)], timeout=300,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            n = int(site_lines.last.get("N", (0, "N 0"))[1].split()[1])
            res.m["profiled_docs"] = n - profile_from
            log(f"callgrind: the dump 'documents' covers documents {profile_from + 1} to {n} delivered")

        if w["name"] == "idle":
            # The bridge connected and posted its one document: now nothing
            # flows but the announcements, once a second.
            time.sleep(1.0)
            a = sampler.sample()
            time.sleep(w["idle_s"])
            b = sampler.sample()
            res.m["idle_cpu_s"] = (b[1] - a[1]) / CLK_TCK
            res.m["rss_mb"] = b[2] / 1024.0
        if sampler.folder:
            # What the documents' folder holds once the last one was taken,
            # and the most it held on the way.
            end = folder_bytes(sampler.folder)
            sampler.folder_samples.append((now_ns(), end))
            res.m["store_end_mb"] = end / 1e6
            res.m["store_peak_mb"] = max(v for _, v in sampler.folder_samples) / 1e6
        s = sampler.stop()
        if s is None:
            s = sampler.samples[-1]
        res.m["cpu_total_s"] = s[1] / CLK_TCK
        res.m["peak_rss_mb"] = s[3] / 1024.0
        res.m["alive"] = 1 if bridge_proc.poll() is None else 0
        res._sampler = sampler
        res._t_connected = t_connected
        res._t_done = t_done
        res._before_cpu = before[1] / CLK_TCK
    except _StartupDone:
        pass
    except Exception as e:  # the run failed; the others go on
        res.error = str(e)
    finally:
        if outage is not None:
            outage.close()
        stop_process(perf, grace=60, sig=signal.SIGINT)
        stop_process(bridge_proc)
        if sampler is not None:
            sampler.stopping.set()
        if watcher:
            watcher.close()
        if profile:
            profile.close()
            if not env.keep:
                shutil.rmtree(profile.data, ignore_errors=True)
        end_by_stdin(scoring)
        end_by_stdin(site)
        if "out" in locals() and out is not subprocess.DEVNULL:
            out.close()
    if res.error is None and w["name"] != "startup":
        try:
            analyse(res, rdir, ds, count, w)
        except Exception as e:
            res.error = f"analysis: {e}"
    if not env.keep:
        shutil.rmtree(rdir, ignore_errors=True)
    return res


def ceiling_run(env, w, run_no, ds):
    """The same site, started as for the bridges, takes the burst's bodies
    from wrk with one thread and one connection (ceiling.lua): each post as
    soon as the previous one is answered, in order. What it reaches is the
    most an ordered, serial delivery can reach on this site and machine."""
    res = RunResult(w["name"], CEILING, run_no, w["scheme"])
    rdir = os.path.join(env.keep or os.path.join(env.work, "runs"), f"{w['name']}-{CEILING}-{run_no}")
    os.makedirs(rdir, exist_ok=True)
    user = "banc-" + secrets.token_hex(3)
    password = "p@ss " + secrets.token_hex(6) + " ~é"
    count = w["count"]
    expect_n = ds.published(count)
    site = wrk = wrk_out = None
    try:
        if not shutil.which("wrk"):
            raise RuntimeError("wrk is missing (tools/install-deps.sh installs it)")
        bodies = ds.ensure_bodies()
        site, site_lines, site_port = start_site(env, rdir, w["scheme"], ds, user, password, w.get("h2"))
        account = "username=" + form_encode(user) + "&password=" + form_encode(password)
        max_seconds = w["max_seconds"]
        cpu_before = proc_cpu_ticks(site.pid)
        wrk_out = open(os.path.join(rdir, "wrk.out"), "wb")
        wrk = subprocess.Popen(
            ["wrk", "-t1", "-c1", "-d", f"{max_seconds}s", "--timeout", "30s", "-s",
             os.path.join(HERE, "ceiling.lua"), f"{w['scheme']}://127.0.0.1:{site_port}/merlox/", "--", account,
             bodies, str(expect_n)], stdout=wrk_out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        # wrk runs its whole duration unless interrupted: once the site has
        # every body, or nothing has moved for a while, it is.
        end = time.monotonic() + max_seconds
        last_count, last_change = -1, time.monotonic()
        while time.monotonic() < end and wrk.poll() is None:
            time.sleep(0.05)
            n = int(site_lines.last.get("N", (0, "N 0"))[1].split()[1])
            if n != last_count:
                last_count, last_change = n, time.monotonic()
            if n >= expect_n or time.monotonic() - last_change > w.get("stall_s", 20):
                break
        cpu_after = proc_cpu_ticks(site.pid)
        if cpu_before is not None and cpu_after is not None:
            res.m["site_cpu_s"] = (cpu_after - cpu_before) / CLK_TCK
    except Exception as e:
        res.error = str(e)
    finally:
        stop_process(wrk, grace=10, sig=signal.SIGINT)
        if wrk_out is not None:
            wrk_out.close()
        end_by_stdin(site)
    if res.error is None:
        try:
            posts = read_posts(rdir)
            first = {}
            corrupt = duplicates = out_of_order = 0
            page_max = {}
            for t, page, seq, verdict in posts:
                if verdict != "ok":
                    corrupt += 1
                    continue
                if seq in first:
                    duplicates += 1
                    continue
                first[seq] = t
                if page_max.get(page, 0) > seq:
                    out_of_order += 1
                page_max[page] = max(page_max.get(page, 0), seq)
            m = res.m
            m["docs"] = expect_n
            m["delivered"] = len(first)
            m["missing"] = expect_n - len(first)
            m["corrupt"] = corrupt
            m["duplicates"] = duplicates
            m["out_of_order"] = out_of_order
            if len(posts) > 1:
                # Posts a second between the first body received and the last.
                span = (posts[-1][0] - posts[0][0]) / 1e9
                m["docs_per_s"] = (len(posts) - 1) / span if span > 0 else None
            if "site_cpu_s" in m and posts:
                m["site_ms_per_post"] = 1000 * m["site_cpu_s"] / len(posts)
        except Exception as e:
            res.error = f"analysis: {e}"
    if not env.keep:
        shutil.rmtree(rdir, ignore_errors=True)
    return res


# ---------------------------------------------------------------- figures


def pct(values, p):
    if not values:
        return None
    v = sorted(values)
    k = (len(v) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def read_posts(rdir, protocols=None):
    """The site's records of the posts to its pages: (t, page, seq, verdict)
    in the order received."""
    posts = []
    with open(os.path.join(rdir, "site.tsv")) as f:
        for line in f:
            t, page, seq, verdict, proto, size = line.rstrip("\n").split("\t")
            if verdict == "other":
                continue
            if protocols is not None:
                protocols.add({"h1": "http/1.1", "h2": "h2"}.get(proto, proto))
            posts.append((int(t), page.rsplit("/", 1)[-1], int(seq), verdict))
    posts.sort()
    return posts


def analyse(res, rdir, ds, count, w):
    written = []
    path = os.path.join(rdir, "written.tsv")
    if os.path.exists(path):
        with open(path) as f:
            written = [int(line.split("\t")[1]) for line in f if line.strip()]
    sent = len(written)
    protocols = set()
    posts = read_posts(rdir, protocols)

    # The peers' JSON may be written otherwise than the recorded text: for
    # them, a data field that differs counts if its parsed value is equal.
    value_equal = set()
    mm = os.path.join(rdir, "mismatch.jsonl")
    if res.bridge != "program" and os.path.exists(mm):
        with open(mm, encoding="utf-8") as f:
            for line in f:
                item = json.loads(line)
                try:
                    if json.loads(item["data"]) == json.loads(ds.record_line(item["seq"])):
                        value_equal.add(item["seq"])
                except ValueError:
                    pass

    first = {}
    corrupt = duplicates = reserialized = noncanonical = 0
    out_of_order = 0
    page_max = {}
    delivered_times = []
    latencies = []
    for t, page, seq, verdict in posts:
        good = verdict in ("ok", "encoding") or (verdict == "mismatch" and seq in value_equal)
        if verdict == "mismatch" and good:
            reserialized += 1
        if verdict == "encoding":
            noncanonical += 1
        if not good or seq < 1 or seq > sent:
            corrupt += 1
            continue
        if seq in first:
            duplicates += 1
            continue
        first[seq] = t
        # Reached its page after a document sent later to the same page.
        if page_max.get(page, 0) > seq:
            out_of_order += 1
        page_max[page] = max(page_max.get(page, 0), seq)
        delivered_times.append(t)
        latencies.append((t - written[seq - 1]) / 1e6)

    m = res.m
    m["protocol"] = ",".join(sorted(protocols)) or "none"
    expect_n = ds.published(count)
    m["docs"] = expect_n
    if expect_n != count:
        m["unpublished"] = count - expect_n
    m["sent"] = sent
    m["delivered"] = len(first)
    if m.get("cut"):
        # The time limit ended the run with documents still on their way:
        # they are not counted as lost.
        m["undelivered_at_cut"] = expect_n - len(first)
    else:
        m["missing"] = expect_n - len(first)
    m["corrupt"] = corrupt
    m["duplicates"] = duplicates
    m["out_of_order"] = out_of_order
    if reserialized:
        m["reserialized"] = reserialized
    if noncanonical:
        m["noncanonical_encoding"] = noncanonical
    if "site_cpu_s" in m and posts:
        m["site_ms_per_post"] = 1000 * m["site_cpu_s"] / len(posts)
    outage = getattr(res, "_outage", None)
    if w.get("outage_s") and outage and outage[0] is not None and written:
        uplink_figures(m, ds, written, first, outage, w["delay_ms"] / 1000.0)
    smp = res._sampler
    if not delivered_times:
        return
    t0 = written[0]
    t_last = max(delivered_times)
    dur = (t_last - t0) / 1e9
    if w["name"] != "idle":
        m["docs_per_s"] = len(first) / dur if dur > 0 else 0
        m["p50_ms"] = pct(latencies, 50)
        m["p99_ms"] = pct(latencies, 99)
        m["max_ms"] = max(latencies)
        m["cpu_s"] = smp.cpu_at(t_last) - res._before_cpu
        m["cpu_ms_per_doc"] = 1000 * m["cpu_s"] / len(first)
    if "rss_before_mb" in m:
        m["peak_minus_idle_mb"] = m["peak_rss_mb"] - m["rss_before_mb"]

    # Tenths of the run by documents delivered.
    order = sorted((first[s], s) for s in first)
    n = len(order)
    if n >= 10 and w["name"] != "idle":
        prev_t = t0
        prev_i = 0
        for k in range(1, 11):
            i = round(k * n / 10)
            chunk = order[prev_i:i]
            tk = chunk[-1][0]
            span = (tk - prev_t) / 1e9
            cpu = smp.cpu_at(tk) - smp.cpu_at(prev_t)
            lat = [(t - written[s - 1]) / 1e6 for t, s in chunk]
            res.tenths.append({
                "tenth": k,
                "docs": len(chunk),
                "docs_per_s": len(chunk) / span if span > 0 else 0,
                "cpu_ms_per_doc": 1000 * cpu / len(chunk),
                "rss_mb": smp.rss_max_between(prev_t, tk),
                "p99_ms": pct(lat, 99),
            })
            store_mb = smp.folder_max_between(prev_t, tk) if smp.folder else None
            if store_mb is not None:
                res.tenths[-1]["store_mb"] = store_mb
            prev_t, prev_i = tk, i


def uplink_figures(m, ds, written, first, outage, round_trip_s):
    """The backlog the outage left and how long the bridge took to deliver
    it once the site could be reached again, beside the serial limit: each
    page's backlog posted one after the other, one round trip each."""
    t_down, t_up = outage
    m["outage_start_s"] = (t_down - written[0]) / 1e9
    m["outage_s"] = (t_up - t_down) / 1e9
    m["round_trip_ms"] = 1000 * round_trip_s
    per_page = {}
    lost = 0
    last = None
    for seq in range(1, len(written) + 1):
        typ = ds.types[seq - 1]
        if typ not in PUBLISHED or written[seq - 1] > t_up:
            continue
        t = first.get(seq)
        if t is not None and t <= t_up:
            continue
        per_page[typ] = per_page.get(typ, 0) + 1
        if t is None:
            lost += 1
        else:
            last = t if last is None else max(last, t)
    m["backlog"] = sum(per_page.values())
    m["backlog_page_max"] = max(per_page.values()) if per_page else 0
    m["backlog_lost"] = lost
    m["serial_limit_s"] = m["backlog_page_max"] * round_trip_s
    # The first document the site received once it could be reached again:
    # what came before the serial part (a connection found dead, a time-out,
    # TCP's retransmission back-off).
    after = [t for t in first.values() if t > t_up]
    if after:
        m["resumed_s"] = (min(after) - t_up) / 1e9
    if lost == 0:
        m["catch_up_s"] = (last - t_up) / 1e9 if last is not None else 0.0


def median_of(results, key):
    vals = [r.m[key] for r in results if r.error is None and isinstance(r.m.get(key), (int, float))]
    return statistics.median(vals) if vals else None


def fmt(v, pattern="%.1f"):
    return "-" if v is None else pattern % v


def result_line(kind, fields):
    parts = [kind]
    for k, v in fields.items():
        if v is None:
            continue
        if isinstance(v, float):
            v = f"{v:.4g}" if abs(v) < 1000 else f"{v:.0f}"
        parts.append(f"{k}={v}")
    return " ".join(parts)


KEYS = ["docs", "unpublished", "sent", "delivered", "missing", "undelivered_at_cut", "cut", "corrupt", "duplicates", "out_of_order", "docs_per_s", "p50_ms",
        "p99_ms", "max_ms", "peak_rss_mb", "rss_before_mb", "peak_minus_idle_mb", "rss_mb", "cpu_s",
        "cpu_ms_per_doc", "cpu_total_s", "idle_cpu_s", "startup_ms", "udp_ms", "profiled_docs", "reserialized",
        "noncanonical_encoding", "store_peak_mb", "store_end_mb", "of_ceiling", "site_cpu_s", "site_ms_per_post",
        "outage_start_s", "outage_s", "round_trip_ms", "backlog", "backlog_page_max", "backlog_lost",
        "serial_limit_s", "catch_up_s", "resumed_s", "connections_reset"]


def report(workloads, results, runs_by_w):
    out = []
    say = out.append
    say("")
    for w in workloads:
        name = w["name"]
        rs = [r for r in results if r.workload == name]
        if not rs:
            continue
        for r in rs:
            f = {"workload": name, "scheme": r.scheme, "bridge": r.bridge, "run": r.run}
            if r.error:
                f["error"] = '"' + r.error.replace('"', "'") + '"'
                say(result_line("RESULT", f))
                continue
            for k in KEYS:
                if k in r.m:
                    f[k] = r.m[k]
            if "protocol" in r.m:
                f["protocol"] = r.m["protocol"]
            say(result_line("RESULT", f))
        for b in ROWS:
            br = [r for r in rs if r.bridge == b and r.error is None]
            if not br:
                continue
            f = {"workload": name, "scheme": w["scheme"], "bridge": b, "run": "median", "runs": len(br)}
            for k in KEYS:
                f[k] = median_of(br, k)
            if b != CEILING and f.get("of_ceiling") is not None:
                f["ceiling_docs_per_s"] = median_of([r for r in rs if r.bridge == CEILING], "docs_per_s")
            if b == "program" and w.get("text_pass") and w["text_pass"][0]:
                f["text_pass_pct"] = 100.0 * w["text_pass"][1] / w["text_pass"][0]
            say(result_line("RESULT", f))
            tenths = tenth_medians(br)
            for t in tenths:
                say(result_line("TENTH", {"workload": name, "bridge": b, "run": "median", **t}))
    print("\n".join(out), flush=True)
    print_tables(workloads, results)


def tenth_medians(runs):
    rows = []
    for k in range(1, 11):
        vals = [r.tenths[k - 1] for r in runs if len(r.tenths) == 10]
        if not vals:
            return []
        row = {"tenth": k}
        for key in ("docs_per_s", "cpu_ms_per_doc", "rss_mb", "p99_ms", "store_mb"):
            xs = [v[key] for v in vals if v.get(key) is not None]
            if key == "store_mb" and not xs:
                continue
            row[key] = statistics.median(xs) if xs else None
        rows.append(row)
    return rows


def reset_note(med):
    n = med("connections_reset")
    return "" if n is None else ", %s connection(s) reset by the site" % fmt(n, "%.0f")


def print_tables(workloads, results):
    p = lambda s="": print(s, flush=True)  # noqa: E731
    p("")
    p("Medians per bridge and workload (latency: frame's last byte written by the scoring-server stand-in ->")
    p("POST body fully received by the site stand-in; CPU: the bridge process, all threads, connection to last")
    p("document; peak RSS: VmHWM of the bridge process)")
    p("(burst: 'ceiling' is the same site taking the same bodies from wrk, one connection, each post once the")
    p("previous one is answered; 'x ceil' is each run's documents/s over that run's ceiling, median of the runs;")
    p("'site ms' is the site stand-in's CPU per post)")
    hdr = "%-11s %-6s %-8s %4s %9s %9s %9s %9s %9s %8s %7s %9s %7s %7s %7s" % (
        "workload", "scheme", "bridge", "runs", "docs/s", "p50 ms", "p99 ms", "peakRSS", "CPU s", "ms/doc",
        "order", "miss/corr", "start", "x ceil", "site ms")
    p(hdr)
    p("-" * len(hdr))
    for w in workloads:
        for b in ROWS:
            br = [r for r in results if r.workload == w["name"] and r.bridge == b]
            ok = [r for r in br if r.error is None]
            if not br:
                continue
            if not ok:
                p("%-11s %-6s %-8s %4s  failed: %s" % (w["name"], w["scheme"], b, "0/%d" % len(br), br[0].error))
                continue
            med = lambda k: median_of(ok, k)  # noqa: E731
            if w["name"] == "startup":
                shown = ("window shown %s ms after spawn, " % fmt(med("startup_ms"), "%.0f")) if b == "program" \
                    else "no window, "
                p("%-11s %-6s %-8s %4s  %sUDP 5433 bound %s ms; RSS %s MB, CPU %s s since spawn"
                  % (w["name"], "", b, len(ok), shown, fmt(med("udp_ms"), "%.0f"),
                     fmt(med("rss_mb")), fmt(med("cpu_total_s"), "%.2f")))
                continue
            if w["name"] == "idle":
                p("%-11s %-6s %-8s %4s  %s CPU s in %s s idle; RSS %s MB, peak %s MB; missing/corrupt %s/%s"
                  % (w["name"], w["scheme"], b, len(ok), fmt(med("idle_cpu_s"), "%.3f"), w["idle_s"],
                     fmt(med("rss_mb")), fmt(med("peak_rss_mb")), fmt(med("missing"), "%.0f"),
                     fmt(med("corrupt"), "%.0f")))
                continue
            p("%-11s %-6s %-8s %4d %9s %9s %9s %9s %9s %8s %7s %9s %7s %7s %7s%s" % (
                w["name"], w["scheme"], b, len(ok), fmt(med("docs_per_s"), "%.1f"), fmt(med("p50_ms"), "%.2f"),
                fmt(med("p99_ms"), "%.2f"), fmt(med("peak_rss_mb")), fmt(med("cpu_s"), "%.2f"),
                fmt(med("cpu_ms_per_doc"), "%.2f"), fmt(med("out_of_order"), "%.0f"),
                "%s/%s" % (fmt(med("missing"), "%.0f"), fmt(med("corrupt"), "%.0f")),
                fmt(med("startup_ms"), "%.0f"), fmt(med("of_ceiling"), "%.2f"), fmt(med("site_ms_per_post"), "%.2f"),
                ("  cut at the time limit, %s not delivered yet" % fmt(med("undelivered_at_cut"), "%.0f"))
                if med("undelivered_at_cut") else ""))
            notes = []
            if w.get("outage_s"):
                if med("catch_up_s") is not None:
                    notes.append("after the outage (%s s from %s s%s): backlog %s documents, at most %s on a page; "
                                 "first post %s s and caught up %s s after the site came back; "
                                 "serial limit %s s (%s on a page x %s ms)"
                                 % (fmt(med("outage_s")), fmt(med("outage_start_s")), reset_note(med),
                                    fmt(med("backlog"), "%.0f"), fmt(med("backlog_page_max"), "%.0f"),
                                    fmt(med("resumed_s"), "%.1f"), fmt(med("catch_up_s"), "%.1f"),
                                    fmt(med("serial_limit_s"), "%.1f"), fmt(med("backlog_page_max"), "%.0f"),
                                    fmt(med("round_trip_ms"), "%.0f")))
                else:
                    notes.append("after the outage (%s s from %s s%s): backlog %s documents, %s of them never "
                                 "delivered; serial limit %s s" % (
                                     fmt(med("outage_s")), fmt(med("outage_start_s")), reset_note(med),
                                     fmt(med("backlog"), "%.0f"),
                                     fmt(med("backlog_lost"), "%.0f"), fmt(med("serial_limit_s"), "%.1f")))
            if med("reserialized"):
                notes.append("%s data fields written otherwise than the record, same JSON value"
                             % fmt(med("reserialized"), "%.0f"))
            if med("noncanonical_encoding"):
                notes.append("%s data fields form-encoded otherwise (same bytes once decoded)"
                             % fmt(med("noncanonical_encoding"), "%.0f"))
            if med("duplicates"):
                notes.append("%s documents posted more than once" % fmt(med("duplicates"), "%.0f"))
            if b == "program" and text_pass_note(w):
                notes.append(text_pass_note(w))
            for n in notes:
                p("%-11s %-6s %-8s      %s" % ("", "", "", n))
            failed = len(br) - len(ok)
            if failed:
                p("%-11s %-6s %-8s      %d failed run(s): %s" % ("", "", "", failed,
                                                                 [r.error for r in br if r.error][0]))
    # Burst: growth above the program's own idle memory.
    for w in workloads:
        if w["name"].startswith("burst"):
            ok = [r for r in results if r.workload == w["name"] and r.bridge == "program" and r.error is None]
            if ok:
                peak = median_of(ok, "peak_rss_mb")
                p("%s: program peak RSS %s MB minus its RSS with the window shown before the switch was clicked "
                  "%s MB = %s MB" % (w["name"], fmt(peak), fmt(median_of(ok, "rss_before_mb")),
                                     fmt(median_of(ok, "peak_minus_idle_mb"))))
                idle = [r for r in results if r.workload == "idle" and r.bridge == "program" and r.error is None]
                idle_rss = median_of(idle, "rss_mb")
                if idle_rss is not None and peak is not None:
                    p("%s: program peak RSS %s MB minus its RSS in the idle workload (connected, one document "
                      "posted) %s MB = %s MB" % (w["name"], fmt(peak), fmt(idle_rss), fmt(peak - idle_rss)))
    # Tenths.
    for w in workloads:
        if w["name"] in ("idle", "startup"):
            continue
        for b in ROWS:
            ok = [r for r in results if r.workload == w["name"] and r.bridge == b and r.error is None]
            rows = tenth_medians(ok)
            if not rows:
                continue
            p("")
            p("%s, %s: per tenth of the documents delivered (medians of %d run(s))" % (w["name"], b, len(ok)))
            p("  tenth " + " ".join("%7d" % r["tenth"] for r in rows))
            p("  docs/s" + " ".join("%8s" % fmt(r["docs_per_s"], "%.0f") for r in rows))
            p("  CPUms " + " ".join("%8s" % fmt(r["cpu_ms_per_doc"], "%.2f") for r in rows) + "  (CPU ms per doc)")
            p("  RSS MB" + " ".join("%8s" % fmt(r["rss_mb"], "%.0f") for r in rows))
            p("  p99 ms" + " ".join("%8s" % fmt(r["p99_ms"], "%.1f") for r in rows))
            if "store_mb" in rows[0]:
                p("  store " + " ".join("%8s" % fmt(r.get("store_mb"), "%.1f") for r in rows)
                  + "  (MB the data folder took on the disk, largest seen)")
            if w["name"].startswith("long"):
                f, l = rows[0], rows[-1]
                cpu_ratio = l["cpu_ms_per_doc"] / f["cpu_ms_per_doc"] if f["cpu_ms_per_doc"] else None
                p99_ratio = l["p99_ms"] / f["p99_ms"] if f["p99_ms"] else None
                rss_diff = l["rss_mb"] - f["rss_mb"]
                verdict = lambda ok_: "within" if ok_ else "BEYOND"  # noqa: E731
                p("  last vs first tenth: CPU per doc x%s (%s 1.2x), p99 latency x%s (%s 1.2x), RSS %+.1f MB "
                  "(%s +50 MB)" % (fmt(cpu_ratio, "%.2f"), verdict(cpu_ratio is not None and cpu_ratio <= 1.2),
                                   fmt(p99_ratio, "%.2f"), verdict(p99_ratio is not None and p99_ratio <= 1.2),
                                   rss_diff, verdict(rss_diff <= 50)))
                print(result_line("RESULT", {"workload": w["name"], "bridge": b, "run": "median",
                                             "last_vs_first_cpu_per_doc": cpu_ratio,
                                             "last_vs_first_p99": p99_ratio, "last_minus_first_rss_mb": rss_diff}),
                      flush=True)


# ---------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--workloads", default="burst,steady,minute,long,uplink,idle,startup",
                    help="also fiveminutes and profile, not among the defaults")
    ap.add_argument("--documents", choices=("event", "compact"), default="event",
                    help="steady, minute and long: a real event's mix (default) or compact documents only")
    ap.add_argument("--form", choices=("serializer", "sorted"), default="serializer",
                    help="the simulator's documents: as a server's serializer writes them (default), or members "
                         "sorted and whole numbers, as it once wrote them")
    ap.add_argument("--bridges", default=",".join(BRIDGES))
    ap.add_argument("--http", default="burst", help="workloads also run over plain http")
    ap.add_argument("--h2", action="store_true", help="the https site also answers HTTP/2")
    ap.add_argument("--outage", choices=("reset", "stall"), default="reset",
                    help="uplink: the site forgets the connections open during the outage (default), "
                         "or they carry on")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep each run's files in BUILD/bench-program-runs")
    ap.add_argument("--verbose", type=int, default=0)
    ap.add_argument("--program-env", action="append", default=[], metavar="NAME=VALUE",
                    help="an environment variable for the program only (for comparisons)")
    ap.add_argument("--program-prefix", default="", metavar="COMMAND",
                    help="a command the program runs under, e.g. a profiler (the 'profile' workload)")
    ap.add_argument("--store-dir", default="", metavar="DIR",
                    help="where the program's data folder goes (default BUILD/bench-program-store, on the disk)")
    ap.add_argument("--perf-out", default="", metavar="DIR",
                    help="perf samples the program from its connection to its last document; data kept in DIR")
    a = ap.parse_args()
    global SIMULATOR_FORM
    SIMULATOR_FORM = a.form

    q = a.quick
    runs = 1 if q and a.runs == 3 else a.runs
    paced = "event" if a.documents == "event" else "mixed"
    plans = {
        "burst": dict(set="rankings", count=200 if q else 2000, rate=0),
        "steady": dict(set=paced, count=(5 if q else 20) * 20, rate=20),
        "minute": dict(set=paced, count=(10 if q else 60) * 100, rate=100),
        "long": dict(set=paced, count=2000 if q else 50000, rate=100),
        # An event's five busiest minutes: run as often as --runs says.
        "fiveminutes": dict(set=paced, count=2000 if q else 30000, rate=100),
        # Slow enough for the program under a profiler; not among the defaults.
        "profile": dict(set=paced, count=100 if q else 300, rate=2),
        "idle": dict(set="mixed", count=1, rate=0, idle_s=5 if q else 10),
        # A venue's uplink: the site answers 50 ms after each post, and is
        # out of reach for 10 s in the middle of a paced event.
        "uplink": dict(set=paced, count=(30 if q else 40) * 20, rate=20, delay_ms=50, outage_at=10 if q else 15,
                       outage_s=10, stall_s=40),
        "startup": dict(set=None, count=0, rate=0),
    }
    workloads = []
    http_also = [x for x in a.http.split(",") if x]
    for name in [x for x in a.workloads.split(",") if x]:
        if name not in plans:
            sys.exit(f"unknown workload {name}")
        for scheme in ["https"] + (["http"] if name in http_also else []):
            w = dict(plans[name])
            w["name"] = name if scheme == "https" else f"{name}-http"
            w["base"] = name
            w["scheme"] = scheme
            w["h2"] = a.h2
            w["outage_mode"] = a.outage
            w["runs"] = 1 if name == "long" else runs
            # Time limits: three times the paced duration, or as for 10
            # documents a second when as fast as the bridge takes them.
            est = w["count"] / w["rate"] if w["rate"] else w["count"] / 10.0
            w["max_seconds"] = int(60 + 3 * est + w.get("idle_s", 0))
            workloads.append(w)
    bridges = [b for b in a.bridges.split(",") if b]

    env = Env(a)
    env.keep = os.path.join(a.build, "bench-program-runs") if a.keep else None
    # The documents, once: rankings for the burst, the mixed stream for the rest.
    sets = {}
    need = {}
    for w in workloads:
        if w["set"]:
            need[w["set"]] = max(need.get(w["set"], 0), w["count"])
    for name, count in need.items():
        types = "ranking" if name == "rankings" else "ranking,position,matches"
        sets[name] = prepare_set(a.build, a.cache, name, types, count, a.work)
    # What share of each workload's frames the program's link reads without
    # the JSON library's tree.
    for w in workloads:
        if w["set"]:
            w["text_pass"] = text_pass_share(a.build, sets[w["set"]], w["count"])

    print("Whole-program benchmark: bridges %s; runs %d (long event: 1); site over %s%s; %s; paced documents: %s; "
          "written %s"
          % (", ".join(bridges), runs, "https" + (" (HTTP/2 offered)" if a.h2 else ""),
             (" and http for " + ",".join(http_also)) if http_also else "",
             "quick counts" if q else "full counts",
             ("a real event's: 1 in %d pretty-printed, 1 in %d of a type not published"
              % (EVENT_PRETTY_EVERY, EVENT_UNPUBLISHED_EVERY)) if a.documents == "event" else "compact",
             "as a serializer writes them (members in declaration order, decimal averages)"
             if a.form == "serializer" else "members sorted, whole numbers"),
          flush=True)
    for w in workloads:
        print("  %s: %s%s" % (w["name"], describe(w), text_pass_note(w, "; ")), flush=True)

    # Documents just made are still being written out: a store that syncs
    # would wait behind them.
    os.sync()
    results = []
    started = time.monotonic()
    for w in workloads:
        ds = sets.get(w["set"]) if w["set"] else None
        for run_no in range(1, w["runs"] + 1):
            for b in bridges + ([CEILING] if w["base"] == "burst" else []):
                t = time.monotonic()
                r = ceiling_run(env, w, run_no, ds) if b == CEILING else one_run(env, w, b, run_no, ds)
                results.append(r)
                state = ("failed: " + r.error) if r.error else ", ".join(
                    "%s=%s" % (k, fmt(r.m.get(k), "%.4g")) for k in
                    ("delivered", "docs_per_s", "p50_ms", "p99_ms", "cpu_s", "idle_cpu_s", "peak_rss_mb",
                     "startup_ms") if k in r.m)
                log("[%5.0f s] %s run %d %s (%.0f s): %s" % (time.monotonic() - started, w["name"], run_no, b,
                                                             time.monotonic() - t, state))
    # Each burst as a fraction of its own run's ceiling.
    for c in results:
        if c.bridge != CEILING or c.error or not c.m.get("docs_per_s"):
            continue
        for r in results:
            if (r.workload == c.workload and r.run == c.run and r.bridge != CEILING and r.error is None
                    and r.m.get("docs_per_s")):
                r.m["of_ceiling"] = r.m["docs_per_s"] / c.m["docs_per_s"]
    report(workloads, results, runs)
    print("\nWhole run: %.0f s" % (time.monotonic() - started), flush=True)
    return 0 if all(r.error is None for r in results) else 1


def text_pass_note(w, lead=""):
    t = w.get("text_pass")
    if not t or not t[0]:
        return ""
    return "%sthe link's text pass takes %d of its %d frames (%.1f%%)" % (lead, t[1], t[0], 100.0 * t[1] / t[0])


def describe(w):
    b = w["base"]
    if b == "burst":
        return "%d rankings (~35 KB) as fast as the bridge takes them" % w["count"]
    if b in ("steady", "minute", "profile"):
        return "%d documents at %d/s, ranking, position, matches in turn" % (w["count"], w["rate"])
    if b == "long":
        return "long event, %d mixed documents at %d/s" % (w["count"], w["rate"])
    if b == "fiveminutes":
        return "five minutes of an event, %d mixed documents at %d/s" % (w["count"], w["rate"])
    if b == "uplink":
        return ("%d documents at %d/s; the site answers %d ms after each post and is out of reach for %d s "
                "from %d s on (new connections fail, the open ones go silent%s)"
                % (w["count"], w["rate"], w["delay_ms"], w["outage_s"], w["outage_at"],
                   " and are forgotten by the site" if w["outage_mode"] == "reset" else " and carry on after"))
    if b == "idle":
        return "connected, one document posted, then %d s with nothing but the announcements" % w["idle_s"]
    return "spawn to window mapped (program) and to UDP 5433 bound (all)"


if __name__ == "__main__":
    sys.exit(main())
