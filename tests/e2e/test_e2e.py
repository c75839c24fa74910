#!/usr/bin/env python3
"""The real program under a virtual X display, end to end: the scoring-server
simulator announces itself and streams a short event over two connections,
ending the first in the middle; the operator switches the link on with one
real click, and every document must reach the results-site stand-in intact,
in order, at the page of its type; then Publier and Cacher must reach it too.
Started again, the program finds its switch on and connects without a
click.

Runs inside tests/sandbox.sh --netns --keyring (private network namespace,
private unlocked keyring) and under xvfb-run; the build folder is the first
argument.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
from urllib.parse import parse_qsl, urlsplit

BUILD = os.path.abspath(sys.argv[1])
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BRIDGE = os.path.join(BUILD, "merloxcloud")
SIMULATOR = os.path.join(BUILD, "tools", "merlox-simulator", "merlox-simulator")
STANDIN = os.path.join(ROOT, "tools", "site-standin", "site_standin.py")
TITLE = "MERLOXCloud_Qe 2.2"

USER = "e2e-archers"
PASSWORD = "p&ss=w+rd #é"
EVENT = "Tir en salle & co"
COUNT = 9
PAGES = {"ranking": "/merlox/updateranking.php", "position": "/merlox/updatepositions.php",
         "matches": "/merlox/updatematches.php"}

# Where the controls stand in the 650 x 550 window, which sits at 0,0 (no
# window manager runs).
CONNECT_SWITCH = (38, 407)
PUBLISH_BUTTON = (77, 238)
HIDE_BUTTON = (248, 238)

work = tempfile.mkdtemp(prefix="e2e.", dir=os.environ.get("MERLOX_TEST_SANDBOX"))
processes = []


def fail(message):
    sys.stderr.write("FAIL: %s\n" % message)
    for name in ("bridge.out", "site.log", "simulator.out"):
        path = os.path.join(work, name)
        if os.path.exists(path):
            sys.stderr.write("---- %s\n" % name)
            with open(path, encoding="utf-8", errors="replace") as f:
                sys.stderr.write(f.read()[-6000:])
    sys.exit(1)


def wait_for(what, predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def site_posts():
    entries = [json.loads(line) for line in read(os.path.join(work, "site.log")).splitlines() if line]
    return [e for e in entries if e["method"] == "POST"]


def run_logs():
    """The status lines of every run so far, from the files the program
    writes them to."""
    folder = os.path.join(os.environ["XDG_DATA_HOME"], "MERLOX", "MERLOXCloud_qe", "logs")
    return "".join(read(os.path.join(folder, name)) for name in sorted(os.listdir(folder))) \
        if os.path.isdir(folder) else ""


def click(window, position):
    subprocess.run(["xdotool", "mousemove", "--window", window, str(position[0]), str(position[1]),
                    "click", "1"], check=True)


def start(args, out, env=None):
    p = subprocess.Popen(args, stdout=open(os.path.join(work, out), "w"), stderr=subprocess.STDOUT, env=env)
    processes.append(p)
    return p


def main():
    site = start([sys.executable, STANDIN, "--port", "0", "--user", USER, "--password", PASSWORD,
                  "--log", os.path.join(work, "site.log"), "--quiet"], "site.out")
    port = int(wait_for("the site stand-in", lambda: read(os.path.join(work, "site.out")).split("\n", 1)[0]
                        if "\n" in read(os.path.join(work, "site.out")) else None))
    url = "http://127.0.0.1:%d/merlox" % port

    # The operator's account, kept as earlier runs keep it: the settings file
    # and the password in the credential store.
    subprocess.run(["secret-tool", "store", "--label=MERLOXCloud_qe", "server", "MERLOXCloud_qe",
                    "user", "password", "type", "plaintext"], input=PASSWORD.encode(), check=True)
    os.makedirs(os.path.join(os.environ["XDG_CONFIG_HOME"], "MERLOX"), exist_ok=True)
    from configparser import ConfigParser
    conf = ConfigParser(interpolation=None)
    conf.optionxform = str
    conf["General"] = {"eventname": EVENT, "url": url, "username": USER, "timeChooserIndex": "14"}
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "MERLOX", "MERLOXCloud_qe.conf"), "w") as f:
        conf.write(f)

    record = os.path.join(work, "sent.jsonl")
    start([SIMULATOR, "--count", str(COUNT), "--rate", "20", "--announce-interval", "200",
           "--close-after", str(COUNT // 2), "--continue", "--archers", "40", "--record", record], "simulator.out")

    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)
    env.pop("QT_QUICK_BACKEND", None)
    bridge = start([BRIDGE], "bridge.out", env)
    window = wait_for("the window", lambda: subprocess.run(
        ["xdotool", "search", "--name", "^%s$" % TITLE], capture_output=True, text=True).stdout.split())[0]
    wait_for("the announcement", lambda: "processServerAddressChanged" in read(os.path.join(work, "bridge.out")))

    # The switch can be used once the window has drawn it enabled, a frame
    # after the announcement; a click before that does nothing. One that
    # took turns the switch on, and a second would turn it off again: the
    # next click comes only when the link has not heard of the first.
    for _ in range(20):
        click(window, CONNECT_SWITCH)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and "ConnectToServer()" not in read(os.path.join(work, "bridge.out")):
            time.sleep(0.05)
        if "ConnectToServer()" in read(os.path.join(work, "bridge.out")):
            break
    wait_for("the connection", lambda: "Connecting to" in read(os.path.join(work, "bridge.out")), 10)
    wait_for("%d documents at the site" % COUNT,
             lambda: len([p for p in site_posts() if p["path"] in PAGES.values()]) >= COUNT, 60)

    sent = [json.loads(line) for line in read(record).splitlines() if line]
    if len(sent) != COUNT:
        fail("the simulator recorded %d documents, not %d" % (len(sent), COUNT))
    posts = [p for p in site_posts() if p["path"] in PAGES.values()]
    if len(posts) != COUNT:
        fail("the site received %d documents, not %d" % (len(posts), COUNT))
    received = []
    for post in posts:
        fields = parse_qsl(post["body"].encode("latin-1").decode("ascii"), keep_blank_values=True,
                           strict_parsing=True, encoding="utf-8", errors="strict")
        if [k for k, _ in fields] != ["username", "password", "data"]:
            fail("fields %r" % [k for k, _ in fields])
        values = dict(fields)
        if values["username"] != USER or values["password"] != PASSWORD:
            fail("a document came with the wrong account")
        if post["status"] != 200:
            fail("a document was answered %s" % post["status"])
        received.append((post["path"], json.loads(values["data"])))
    # Several requests may be in flight at once, so the site may see two of
    # them swapped; the bridge must send them in the order of the stream.
    for i, doc in enumerate(sent):
        if (PAGES[doc["dataType"]], doc) not in received:
            fail("document %d (%s) did not reach %s intact" % (i, doc["dataType"], PAGES[doc["dataType"]]))
    console = read(os.path.join(work, "bridge.out"))
    positions = [console.find('"sequence":%d}' % doc["sequence"]) for doc in sent]
    if -1 in positions or positions != sorted(positions):
        fail("the bridge did not handle the documents in the order of the stream")

    # The end of the first connection was told by a popup, which the
    # operator closes before going on; the window takes clicks again once it
    # has faded out.
    subprocess.run(["xdotool", "key", "--window", window, "Escape"], check=True)
    shows = lambda: [p for p in site_posts() if p["path"] == "/merlox/show.php"]
    for _ in range(10):
        click(window, PUBLISH_BUTTON)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and not shows():
            time.sleep(0.05)
        if shows():
            break
    show = wait_for("the show request", shows, 15)[0]
    values = dict(parse_qsl(show["body"], keep_blank_values=True, encoding="utf-8"))
    if values.get("eventname") != EVENT or not values.get("eventdate", "").endswith(" 09:30:00"):
        fail("show request carried %r" % {k: v for k, v in values.items() if k != "password"})
    if show["status"] != 200:
        fail("show answered %s" % show["status"])

    click(window, HIDE_BUTTON)
    hide = wait_for("the hide request", lambda: [p for p in site_posts() if p["path"] == "/merlox/hide.php"], 15)[0]
    if hide["status"] != 200:
        fail("hide answered %s" % hide["status"])

    # Nothing the program printed carries the password.
    if PASSWORD in read(os.path.join(work, "bridge.out")):
        fail("the password appeared on the console")

    # The first connection ended, the link took the second by itself.
    if read(os.path.join(work, "bridge.out")).count("ConnectToServer()") != 1 \
            or "Liaison avec MERLOX r\u00e9tablie" not in run_logs():
        fail("the link did not come back by itself after the server ended the connection")
    connections = run_logs().count(": Connected\n")

    bridge.terminate()
    bridge.wait(10)

    # The switch was left on: the next run connects as soon as the server is
    # announced, without a click.
    again = start([BRIDGE], "bridge-again.out", env)
    wait_for("the link at the next start", lambda: run_logs().count(": Connected\n") > connections, 30)
    again.terminate()
    again.wait(10)
    print("e2e: %d documents over two connections, show and hide reached the site, the switch kept" % COUNT)


try:
    main()
finally:
    for p in processes:
        if p.poll() is None:
            p.terminate()
    for p in processes:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
