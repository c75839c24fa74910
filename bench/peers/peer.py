#!/usr/bin/env python3
"""A plain bridge in Python's standard library, to compare the program with.

Listens for the scoring server's UDP announcement (port 5433, else 5434),
connects to the announced host and port over TCP, cuts the stream into
documents at 0x04 (line feeds dropped), and posts each document in turn to
the results site over one keep-alive HTTP connection: "username=U&password=P&
data=<compact JSON>" to URL + /updateranking.php, /updatepositions.php or
/updatematches.php by the document's "dataType". Ends when the server closes
the connection.

    peer.py --url https://127.0.0.1:PORT/merlox --user U --password-file F
"""

import argparse
import http.client
import json
import socket
import ssl
import sys
import urllib.parse

PAGES = {"ranking": "/updateranking.php", "position": "/updatepositions.php", "matches": "/updatematches.php"}


def form(value):
    # Letters, digits and "*-._" as they are, space as "+", every other byte
    # of the UTF-8 text as %XX (quote_plus would keep "~" as well).
    return urllib.parse.quote_plus(value, safe="*").replace("~", "%7E")


def announced_server():
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        udp.bind(("", 5433))
    except OSError:
        udp.bind(("", 5434))
    while True:
        fields = udp.recvfrom(2048)[0].split(b"\0")[0].decode("utf-8", "replace").split(",")
        if len(fields) >= 6 and fields[5].strip().isdigit():
            udp.close()
            return fields[3], int(fields[5])


class Site:
    def __init__(self, url, user, password):
        u = urllib.parse.urlsplit(url)
        self.https = u.scheme == "https"
        self.host, self.port = u.hostname, u.port or (443 if self.https else 80)
        self.path = u.path
        self.account = "username=" + form(user) + "&password=" + form(password)
        self.context = ssl.create_default_context() if self.https else None
        self.conn = None

    def connect(self):
        if self.https:
            self.conn = http.client.HTTPSConnection(self.host, self.port, context=self.context, timeout=30)
        else:
            self.conn = http.client.HTTPConnection(self.host, self.port, timeout=30)

    def post(self, page, data):
        body = (self.account + "&data=" + form(data)).encode("ascii")
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        for attempt in (1, 2):
            if self.conn is None:
                self.connect()
            try:
                self.conn.request("POST", self.path + page, body, headers)
                reply = self.conn.getresponse()
                reply.read()
                return reply.status
            except (OSError, http.client.HTTPException) as e:
                # A keep-alive connection the site has closed: once more on a new one.
                self.conn.close()
                self.conn = None
                if attempt == 2:
                    print(f"post failed: {e}", file=sys.stderr)
        return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password-file", required=True)
    a = ap.parse_args()
    with open(a.password_file, encoding="utf-8") as f:
        password = f.read()
    site = Site(a.url, a.user, password)

    host, port = announced_server()
    stream = socket.create_connection((host, port), timeout=10)
    stream.settimeout(None)
    pending = bytearray()
    while True:
        block = stream.recv(65536)
        if not block:
            break
        pending += block
        while True:
            end = pending.find(b"\x04")
            if end < 0:
                break
            frame = bytes(pending[:end]).replace(b"\n", b"")
            del pending[: end + 1]
            try:
                doc = json.loads(frame)
            except ValueError:
                print("not JSON: frame dropped", file=sys.stderr)
                continue
            page = PAGES.get(doc.get("dataType")) if isinstance(doc, dict) else None
            if page is None:
                print("unknown document type", file=sys.stderr)
                continue
            site.post(page, json.dumps(doc, ensure_ascii=False, separators=(",", ":")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
