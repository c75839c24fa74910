#!/usr/bin/env python3
"""The real program under a virtual X display, end to end: the scoring-server
simulator announces itself and streams a short event over two connections,
ending the first in the middle; the operator switches the link on with one
real click, and every document must reach the results-site stand-in intact,
in order, at the page of its type; then Publier and Cacher must reach it too.
Started again, the program finds its switch on and connects without a
click.

  test_e2e.py BUILD           the Linux program of BUILD, inside
                              tests/sandbox.sh --netns --keyring (private
                              network namespace, private unlocked keyring)
  test_e2e.py --wine BUILD    the Windows installer of BUILD installed
                              silently under Wine, and the installed program,
                              inside tests/sandbox-wine.sh --host --netns (a
                              Wine prefix of the test's own); the account is
                              the one an earlier version left in the registry,
                              with its password in clear, which must move into
                              the Credential Manager
Both under xvfb-run.
"""

import glob
import json
import os
import subprocess
import sys
import tempfile
import time
from urllib.parse import parse_qsl, urlsplit

WINE = sys.argv[1] == "--wine"
BUILD = os.path.abspath(sys.argv[-1])
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
STANDIN = os.path.join(ROOT, "tools", "site-standin", "site_standin.py")
TITLE = "MERLOXCloud_Qe 2.2"

USER = "e2e-archers"
PASSWORD = "p&ss=w+rd #é"
# What of it reads the same in every code page.
CLEAR_PART = PASSWORD.split("é")[0]
EVENT = "Tir en salle & co"
COUNT = 9
PAGES = {"ranking": "/merlox/updateranking.php", "position": "/merlox/updatepositions.php",
         "matches": "/merlox/updatematches.php"}

# Where the controls stand in the 650 x 550 window, which sits at 0,0 (no
# window manager runs).
CONNECT_SWITCH = (38, 407)
PUBLISH_BUTTON = (77, 238)
HIDE_BUTTON = (248, 238)
DATE_BUTTON = (52, 143)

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
    folder = host.logs_folder()
    return "".join(read(os.path.join(folder, name)) for name in sorted(os.listdir(folder))) \
        if os.path.isdir(folder) else ""


def click(window, position):
    subprocess.run(["xdotool", "mousemove", "--window", window, str(position[0]), str(position[1]),
                    "click", "1"], check=True)


def picture(window, variable):
    """A picture of the window as the operator sees it now, into the file the
    environment variable names, when it names one (tools/windows/screenshot.sh
    asks, for the README)."""
    if not os.environ.get(variable):
        return
    # Off the window, so that no tool tip or hover covers it; then what the
    # last step changed drawn.
    subprocess.run(["xdotool", "mousemove", "799", "599"], check=True)
    time.sleep(1.5)
    subprocess.run(["import", "-window", window, os.environ[variable]], check=True)


def start(args, out, env=None):
    p = subprocess.Popen(args, stdout=open(os.path.join(work, out), "w"), stderr=subprocess.STDOUT, env=env)
    processes.append(p)
    return p


class Linux:
    """The program of the build folder, its account in the settings file and
    the Secret Service."""

    def __init__(self):
        self.bridge = [os.path.join(BUILD, "merloxcloud")]
        self.simulator = [os.path.join(BUILD, "tools", "merlox-simulator", "merlox-simulator")]

    def keep_account(self, url):
        subprocess.run(["secret-tool", "store", "--label=MERLOXCloud_qe", "server", "MERLOXCloud_qe",
                        "user", "password", "type", "plaintext"], input=PASSWORD.encode(), check=True)
        os.makedirs(os.path.join(os.environ["XDG_CONFIG_HOME"], "MERLOX"), exist_ok=True)
        from configparser import ConfigParser
        conf = ConfigParser(interpolation=None)
        conf.optionxform = str
        conf["General"] = {"eventname": EVENT, "url": url, "username": USER, "timeChooserIndex": "14"}
        with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "MERLOX", "MERLOXCloud_qe.conf"), "w") as f:
            conf.write(f)

    def bridge_env(self):
        env = dict(os.environ)
        env.pop("QT_QPA_PLATFORM", None)
        env.pop("QT_QUICK_BACKEND", None)
        return env

    def logs_folder(self):
        return os.path.join(os.environ["XDG_DATA_HOME"], "MERLOX", "MERLOXCloud_qe", "logs")

    def close(self, bridge):
        bridge.terminate()
        bridge.wait(10)

    def check_password_kept(self):
        pass

    def uninstall(self):
        pass


class Wine:
    """The installer of the build folder, installed silently into the test's
    Wine prefix; the account as an earlier version kept it in the registry."""

    SETTINGS = r"HKEY_CURRENT_USER\Software\MERLOX\MERLOXCloud_qe"

    def __init__(self):
        prefix = os.environ["WINEPREFIX"]
        installers = glob.glob(os.path.join(BUILD, "merloxcloud-*-setup.exe"))
        if len(installers) != 1:
            fail("no installer in %s (tools/windows/build.sh makes it)" % BUILD)
        # The installed program finds its own DLLs: none from the build.
        self.env = {k: v for k, v in os.environ.items() if k != "WINEPATH"}
        result = subprocess.run(["wine", installers[0], "/S"], env=self.env, capture_output=True, timeout=120)
        if result.returncode != 0:
            fail("the silent install ended with %d" % result.returncode)
        found = glob.glob(os.path.join(prefix, "drive_c", "*", "MERLOXCloud_Qe", "merloxcloud.exe")) + \
            glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local", "Programs",
                                   "MERLOXCloud_Qe", "merloxcloud.exe"))
        if len(found) != 1:
            fail("the installed program is not where the installer puts it: %r" % found)
        self.installed = os.path.dirname(found[0])
        self.bridge = ["wine", found[0]]
        self.simulator = ["wine", os.path.join(BUILD, "tools", "merlox-simulator", "merlox-simulator.exe")]
        self.prefix = prefix
        self.check_installed()

    UNINSTALL = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\MERLOXCloud_qe"

    def reg(self, *args):
        return subprocess.run(["wine", "reg"] + list(args), env=self.env, capture_output=True, timeout=60)

    def uninstall_entry(self):
        for hive in ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"):
            entry = self.reg("query", hive + "\\" + self.UNINSTALL, "/reg:64").stdout.decode("utf-8", "replace")
            if "DisplayName" in entry:
                return entry
        return ""

    def check_installed(self):
        # Listed among the installed programs with its version, publisher
        # and icon; a Start-menu entry. Wine's netsh has no firewall: the
        # installation completed without the rule, and says so in its log.
        entry = self.uninstall_entry()
        version = os.path.basename(glob.glob(os.path.join(BUILD, "merloxcloud-*-setup.exe"))[0])[len("merloxcloud-"):-len("-setup.exe")]
        for expected in ("MERLOXCloud_Qe", version, "MERLOX", "merloxcloud.exe,0", "uninstall.exe"):
            if expected not in entry:
                fail("the uninstaller's entry lacks %r:\n%s" % (expected, entry))
        if not glob.glob(os.path.join(self.prefix, "drive_c", "**", "Start Menu", "**", "MERLOXCloud_Qe.lnk"),
                         recursive=True):
            fail("no Start-menu entry")
        if "FirewallRule    REG_DWORD    0x0" not in entry:
            fail("the installer counted a firewall rule that Wine's netsh cannot keep:\n" + entry)

    def uninstall(self):
        # Silently, as an administrator's tool would: the program's folder and
        # entry go, the operator's settings stay for a later installation.
        subprocess.run(["wine", os.path.join(self.installed, "uninstall.exe"), "/S"], env=self.env, timeout=120)
        # The uninstaller copies itself away and runs from there: wait for it.
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60)
        if os.path.exists(os.path.join(self.installed, "merloxcloud.exe")) or self.uninstall_entry():
            fail("the uninstaller left the program or its entry")
        if "username" not in self.reg("query", self.SETTINGS).stdout.decode("utf-8", "replace"):
            fail("the uninstaller took the operator's settings")

    def keep_account(self, url):
        # As an earlier version left it: every value under the settings key,
        # the password among them in clear. A .reg file in UTF-16 carries the
        # accents whatever the locale.
        def text(value):
            return '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"')
        lines = ["Windows Registry Editor Version 5.00", "", "[%s]" % self.SETTINGS,
                 '"eventname"=%s' % text(EVENT), '"url"=%s' % text(url), '"username"=%s' % text(USER),
                 '"timeChooserIndex"=dword:0000000e', '"password"=%s' % text(PASSWORD), ""]
        path = os.path.join(work, "earlier.reg")
        with open(path, "w", encoding="utf-16") as f:
            f.write("\r\n".join(lines))
        subprocess.run(["wine", "regedit", "/S", path], env=self.env, check=True, timeout=60)
        if CLEAR_PART not in self.reg("query", self.SETTINGS, "/v", "password").stdout.decode("utf-8", "replace"):
            fail("the earlier version's password could not be written to the registry")

    def bridge_env(self):
        env = dict(self.env)
        for name in ("WINEQT_QPA_PLATFORM", "WINEQT_QUICK_BACKEND"):
            env.pop(name, None)
        return env

    def logs_folder(self):
        found = glob.glob(os.path.join(self.prefix, "drive_c", "users", "*", "AppData", "Local", "MERLOX",
                                       "MERLOXCloud_qe", "logs"))
        return found[0] if found else os.path.join(work, "no-logs-yet")

    def close(self, bridge):
        # As the operator closes the window: the program ends its run itself.
        subprocess.run(["wine", "taskkill", "/IM", "merloxcloud.exe"], env=self.env, capture_output=True,
                       timeout=60)
        try:
            bridge.wait(20)
        except subprocess.TimeoutExpired:
            fail("the program did not end when its window was closed")

    def check_password_kept(self):
        settings = self.reg("query", self.SETTINGS).stdout.decode("utf-8", "replace")
        if "username" not in settings or "password" in settings:
            fail("the settings key should keep the account without its password:\n" + settings)
        store = self.reg("query", r"HKEY_CURRENT_USER\Software\Wine\Credential Manager", "/s")
        if "MERLOXCloud_qe" not in store.stdout.decode("utf-8", "replace"):
            fail("the Credential Manager holds no entry of the program")
        # The registry on the disk, once Wine wrote it out at the end of the
        # last Windows process (the simulator's): nothing in clear.
        for p in processes:
            if p.poll() is None:
                p.terminate()
                p.wait(10)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60)
        clear = CLEAR_PART.encode()
        for name in glob.glob(os.path.join(self.prefix, "*.reg")):
            with open(name, "rb") as f:
                if clear in f.read():
                    fail("the password is in clear in %s" % name)


def main():
    site = start([sys.executable, STANDIN, "--port", "0", "--user", USER, "--password", PASSWORD,
                  "--log", os.path.join(work, "site.log"), "--quiet"], "site.out")
    port = int(wait_for("the site stand-in", lambda: read(os.path.join(work, "site.out")).split("\n", 1)[0]
                        if "\n" in read(os.path.join(work, "site.out")) else None))
    url = "http://127.0.0.1:%d/merlox" % port

    # The operator's account, kept as earlier runs keep it.
    host.keep_account(url)

    record = os.path.join(work, "sent.jsonl")
    start(host.simulator + ["--count", str(COUNT), "--rate", "20", "--announce-interval", "200",
           "--close-after", str(COUNT // 2), "--continue", "--archers", "40", "--record", record], "simulator.out")

    env = host.bridge_env()
    bridge = start(host.bridge, "bridge.out", env)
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
    picture(window, "MERLOX_E2E_SHOT_POPUP")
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

    picture(window, "MERLOX_E2E_SHOT")
    # The calendar dialog, open over the window; Escape closes it and keeps
    # the stored date.
    if os.environ.get("MERLOX_E2E_SHOT_CALENDAR"):
        click(window, DATE_BUTTON)
        picture(window, "MERLOX_E2E_SHOT_CALENDAR")
        subprocess.run(["xdotool", "key", "--window", window, "Escape"], check=True)

    # Nothing the program printed carries the password.
    if PASSWORD in read(os.path.join(work, "bridge.out")):
        fail("the password appeared on the console")

    # The first connection ended, the link took the second by itself.
    if read(os.path.join(work, "bridge.out")).count("ConnectToServer()") != 1 \
            or "Liaison avec MERLOX r\u00e9tablie" not in run_logs():
        fail("the link did not come back by itself after the server ended the connection")
    connections = run_logs().count(": Connected\n")

    host.close(bridge)

    # The switch was left on: the next run connects as soon as the server is
    # announced, without a click.
    again = start(host.bridge, "bridge-again.out", env)
    wait_for("the link at the next start", lambda: run_logs().count(": Connected\n") > connections, 30)
    host.close(again)
    host.check_password_kept()
    host.uninstall()
    print("e2e: %d documents over two connections, show and hide reached the site, the switch kept" % COUNT)


host = None
try:
    host = Wine() if WINE else Linux()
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
