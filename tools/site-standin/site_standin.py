#!/usr/bin/env python3
"""Stand-in of the results web site, for tests, benchmarks and rehearsals.

Listens on loopback only. Takes the bridge's form posts under a prefix
(default /merlox): show.php, hide.php, updateranking.php,
updatepositions.php, updatematches.php. A body must be exactly what a form
serializer writes (fields in the page's order, alphanumerics and "*-._" kept,
space as "+", every other byte as upper-case %XX), or the answer is 400. The
account must match --user and --password (401 otherwise); unknown pages give
404; an accepted post gives 200 with a short body (--ok-body, default "OK").

GET {prefix}/ is a page for people: the event and the latest ranking,
positions and matches as tables, refreshing itself. GET {prefix}/uploadpdf.php
is the score-sheet upload page (uploads are answered, not kept).

--fault 401|404|500|302 answers every post with that status; --fault hang
reads every post and never answers. --log FILE receives one JSON line per
request (request line, headers in order, raw body, status answered), written
before the answer is sent.

With --port 0 the system picks a free port; the first line on standard
output is then that port number.

--port-file FILE receives that number too, for a caller that cannot read
the stand-in's output, and is removed once the port is free again;
--stop-when-gone FILE ends the stand-in once FILE no longer exists, for a
caller that cannot signal it: a Windows program under Wine starts it as a
Unix process with standard output on /dev/null and gets no handle to it.
"""

import argparse
import html
import json
import os
import re
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

FORM_PAGES = {
    "/show.php": ("username", "password", "eventname", "eventdate"),
    "/hide.php": ("username", "password"),
    "/updateranking.php": ("username", "password", "data"),
    "/updatepositions.php": ("username", "password", "data"),
    "/updatematches.php": ("username", "password", "data"),
}
DOCUMENT_PAGES = {
    "/updateranking.php": "ranking",
    "/updatepositions.php": "position",
    "/updatematches.php": "matches",
}
KEPT = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._"
ENCODED_VALUE = re.compile(r"^(?:[A-Za-z0-9*\-._+]|%[0-9A-F]{2})*$")
EVENT_DATE = re.compile(r"^(\d{4}-\d{2}-\d{2})? (\d{2}:\d{2}:\d{2})$")


def form_encode(text):
    out = []
    for byte in text.encode("utf-8"):
        if byte in KEPT:
            out.append(chr(byte))
        elif byte == 0x20:
            out.append("+")
        else:
            out.append("%%%02X" % byte)
    return "".join(out)


def form_decode(raw):
    """Decodes one value; None unless raw is exactly the serializer's output."""
    if not ENCODED_VALUE.match(raw):
        return None
    data = bytearray()
    i = 0
    while i < len(raw):
        c = raw[i]
        if c == "%":
            data.append(int(raw[i + 1:i + 3], 16))
            i += 3
        else:
            data.append(0x20 if c == "+" else ord(c))
            i += 1
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    return text if form_encode(text) == raw else None


def parse_form(body, names):
    """The fields of a body in the expected order, or an error text."""
    try:
        text = body.decode("ascii")
    except UnicodeDecodeError:
        return None, "body is not ASCII"
    parts = text.split("&")
    if len(parts) != len(names):
        return None, "expected fields %s" % ", ".join(names)
    fields = {}
    for part, name in zip(parts, names):
        key, eq, raw = part.partition("=")
        if key != name or not eq:
            return None, "expected field %s, got %r" % (name, key)
        value = form_decode(raw)
        if value is None:
            return None, "field %s is not form-encoded exactly" % name
        fields[name] = value
    return fields, None


class Site:
    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.log_lock = threading.Lock()
        self.stopping = threading.Event()
        self.event = {"name": "", "date": "", "time": "", "shown": False}
        self.documents = {"ranking": None, "position": None, "matches": None}

    def record(self, entry):
        if not self.options.log:
            return
        with self.log_lock, open(self.options.log, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry, ensure_ascii=False) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "SiteStandin/1"

    @property
    def site(self):
        return self.server.site

    def log_request(self, code="-", size="-"):
        # Bodies and queries carry the account: only the method, the path and
        # the status are printed.
        if not self.site.options.quiet:
            code = getattr(code, "value", code)
            sys.stderr.write("site-standin: %s %s %s\n" % (self.command, urlsplit(self.path).path, code))

    def log_message(self, format, *args):
        if not self.site.options.quiet:
            sys.stderr.write("site-standin: %s\n" % (format % args))

    def answer(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def page(self):
        path = urlsplit(self.path).path
        prefix = self.site.options.prefix
        if prefix and not (path == prefix or path.startswith(prefix + "/")):
            return None
        return path[len(prefix):]

    def log_request_entry(self, body, status):
        self.site.record({
            "time": time.time(),
            "request_line": self.requestline,
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
            "status": status,
        })

    def do_GET(self):
        page = self.page()
        if page in ("", "/"):
            self.log_request_entry(b"", 200)
            self.answer(200, render_event_page(self.site), "text/html; charset=utf-8")
        elif page == "/uploadpdf.php":
            query = parse_qs(urlsplit(self.path).query)
            user = query.get("username", [""])[0]
            password = query.get("password", [""])[0]
            ok = user == self.site.options.user and password == self.site.options.password
            self.log_request_entry(b"", 200 if ok else 401)
            self.answer(200 if ok else 401, render_upload_page(user, ok), "text/html; charset=utf-8")
        else:
            self.log_request_entry(b"", 404)
            self.answer(404)

    def do_POST(self):
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit():
            self.log_request_entry(b"", 411)
            self.answer(411, "Content-Length required")
            return
        body = self.rfile.read(int(length))
        fault = self.site.options.fault
        if fault == "hang":
            self.log_request_entry(body, 0)
            self.site.stopping.wait()
            self.close_connection = True
            return
        if fault != "none":
            status = int(fault)
            self.log_request_entry(body, status)
            headers = [("Location", self.site.options.prefix + "/")] if status == 302 else []
            self.answer(status, fault_body(status), headers=headers)
            return
        status, text = self.handle_form(body)
        self.log_request_entry(body, status)
        self.answer(status, text)

    def handle_form(self, body):
        page = self.page()
        if page == "/uploadpdf.php":
            return 200, "PDF reçu (%d octets), non conservé" % len(body)
        if page not in FORM_PAGES:
            return 404, ""
        if self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
            return 400, "Type de contenu inattendu"
        fields, error = parse_form(body, FORM_PAGES[page])
        if error:
            return 400, "Formulaire invalide: " + error
        options = self.site.options
        if fields["username"] != options.user or fields["password"] != options.password:
            return 401, "Accès refusé"
        site = self.site
        if page == "/show.php":
            match = EVENT_DATE.match(fields["eventdate"])
            if not match:
                return 400, "Formulaire invalide: eventdate"
            with site.lock:
                site.event = {"name": fields["eventname"], "date": match.group(1) or "",
                              "time": match.group(2), "shown": True}
        elif page == "/hide.php":
            with site.lock:
                site.event["shown"] = False
        else:
            try:
                document = json.loads(fields["data"])
            except ValueError:
                return 400, "Formulaire invalide: data n'est pas du JSON"
            expected = DOCUMENT_PAGES[page]
            if not isinstance(document, dict) or document.get("dataType") != expected:
                return 400, "Formulaire invalide: dataType attendu %s" % expected
            with site.lock:
                site.documents[expected] = document
        return 200, options.ok_body


def fault_body(status):
    return {401: "Accès refusé", 404: "", 500: "", 302: ""}.get(status, "")


def cell(value):
    if isinstance(value, (dict, list)):
        value = json.dumps(value, ensure_ascii=False)
    return "<td>%s</td>" % html.escape("" if value is None else str(value))


def render_document(title, document):
    if document is None:
        return "<h2>%s</h2><p>Rien reçu.</p>" % html.escape(title)
    parts = ["<h2>%s</h2>" % html.escape(title)]
    scalars = {k: v for k, v in document.items() if not isinstance(v, list)}
    if scalars:
        parts.append("<table>")
        for key, value in scalars.items():
            parts.append("<tr><th>%s</th>%s</tr>" % (html.escape(key), cell(value)))
        parts.append("</table>")
    for key, rows in document.items():
        if not isinstance(rows, list):
            continue
        columns = []
        for row in rows:
            for column in (row.keys() if isinstance(row, dict) else ["valeur"]):
                if column not in columns:
                    columns.append(column)
        parts.append("<h3>%s</h3><table><tr>%s</tr>" % (
            html.escape(key), "".join("<th>%s</th>" % html.escape(c) for c in columns)))
        for row in rows:
            if not isinstance(row, dict):
                row = {"valeur": row}
            parts.append("<tr>%s</tr>" % "".join(cell(row.get(c)) for c in columns))
        parts.append("</table>")
    return "".join(parts)


def render_event_page(site):
    with site.lock:
        event = dict(site.event)
        documents = dict(site.documents)
    state = "affiché" if event["shown"] else "caché"
    return """<!DOCTYPE html>
<html lang="fr"><head><meta charset="utf-8"><meta http-equiv="refresh" content="5">
<title>Résultats</title>
<style>body{font-family:sans-serif}table{border-collapse:collapse;margin:0.5em 0}
td,th{border:1px solid #999;padding:2px 6px}</style></head><body>
<h1>%s</h1><p>%s %s &mdash; évènement %s</p>%s%s%s</body></html>
""" % (html.escape(event["name"] or "(aucun évènement)"), html.escape(event["date"]), html.escape(event["time"]),
       state, render_document("Classement", documents["ranking"]),
       render_document("Positions", documents["position"]), render_document("Matchs", documents["matches"]))


def render_upload_page(user, ok):
    if not ok:
        return "<!DOCTYPE html><html lang=\"fr\"><body><p>Identifiants refusés.</p></body></html>"
    return """<!DOCTYPE html>
<html lang="fr"><head><meta charset="utf-8"><title>Feuilles de score</title></head><body>
<h1>Feuilles de score (PDF)</h1><p>Compte: %s</p>
<form method="post" enctype="multipart/form-data"><input type="file" name="pdf" accept="application/pdf">
<input type="submit" value="Envoyer"></form></body></html>
""" % html.escape(user)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1", choices=["127.0.0.1", "::1", "localhost"])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--prefix", default="/merlox")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--fault", default="none", choices=["none", "401", "404", "500", "302", "hang"])
    parser.add_argument("--ok-body", default="OK")
    parser.add_argument("--log")
    parser.add_argument("--quiet", action="store_true", help="no request lines on standard error")
    parser.add_argument("--port-file", metavar="FILE", help="write the port number into FILE as well")
    parser.add_argument("--stop-when-gone", metavar="FILE", help="stop once FILE no longer exists")
    options = parser.parse_args()
    options.prefix = options.prefix.rstrip("/")

    server_class = ThreadingHTTPServer
    if options.host == "::1":
        import socket

        class V6Server(ThreadingHTTPServer):
            address_family = socket.AF_INET6
        server_class = V6Server
    server = server_class((options.host, options.port), Handler)
    server.daemon_threads = True
    server.site = Site(options)

    if options.port_file:
        # Whole or not at all for a reader that polls it.
        with open(options.port_file + ".part", "w", encoding="ascii") as port_file:
            port_file.write("%d\n" % server.server_address[1])
        os.replace(options.port_file + ".part", options.port_file)
    print(server.server_address[1], flush=True)

    def stop(*_):
        server.site.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if options.stop_when_gone:
        def watch(path):
            while os.path.exists(path):
                time.sleep(0.1)
            stop()
        threading.Thread(target=watch, args=(options.stop_when_gone,), daemon=True).start()
    server.serve_forever(poll_interval=0.05)
    server.server_close()
    if options.port_file:
        os.remove(options.port_file)


if __name__ == "__main__":
    main()
