#!/usr/bin/env python3
"""The results-site stand-in as the tests rely on it: strict form decoding,
account check, pages, fault modes and the request log."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

SCRIPT = sys.argv.pop(1)
FORM = "application/x-www-form-urlencoded"
ACCOUNT = "username=bridge&password=p%26w+%C3%A9"


class Site:
    def __init__(self, *options):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "requests.log")
        self.process = subprocess.Popen(
            [sys.executable, SCRIPT, "--port=0", "--user=bridge", "--password=p&w é", "--log=" + self.log,
             "--quiet", *options], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()
        self.dir.cleanup()

    def request(self, path, body=None, content_type=FORM, timeout=10):
        url = "http://127.0.0.1:%d%s" % (self.port, path)
        data = body.encode("ascii") if body is not None else None
        request = urllib.request.Request(url, data=data, headers={"Content-Type": content_type} if data else {})
        opener = urllib.request.build_opener(NoRedirect)
        try:
            with opener.open(request, timeout=timeout) as reply:
                return reply.status, reply.read().decode("utf-8")
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode("utf-8")

    def entries(self):
        with open(self.log, encoding="utf-8") as log:
            return [json.loads(line) for line in log if line.strip()]


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


class StrictForms(unittest.TestCase):
    def setUp(self):
        self.site = Site()

    def tearDown(self):
        self.site.close()

    def test_bodies(self):
        rows = [
            ("accepted", "/merlox/hide.php", ACCOUNT, FORM, 200),
            ("lower-case hex", "/merlox/hide.php", "username=bridge&password=p%26w+%c3%a9", FORM, 400),
            ("space as %20", "/merlox/hide.php", "username=bridge&password=p%26w%20%C3%A9", FORM, 400),
            ("character left unencoded", "/merlox/hide.php", "username=bridge&password=p&w+%C3%A9", FORM, 400),
            ("kept character encoded", "/merlox/hide.php", "username=bridg%65&password=p%26w+%C3%A9", FORM, 400),
            ("fields out of order", "/merlox/hide.php", "password=p%26w+%C3%A9&username=bridge", FORM, 400),
            ("missing field", "/merlox/show.php", ACCOUNT + "&eventname=T", FORM, 400),
            ("other content type", "/merlox/hide.php", ACCOUNT, "text/plain", 400),
            ("wrong password", "/merlox/hide.php", "username=bridge&password=pw", FORM, 401),
            ("unknown page", "/merlox/nothing.php", ACCOUNT, FORM, 404),
            ("outside the prefix", "/other/hide.php", ACCOUNT, FORM, 404),
            ("document on the wrong page", "/merlox/updatematches.php",
             ACCOUNT + "&data=%7B%22dataType%22%3A%22ranking%22%7D", FORM, 400),
            ("show without a date", "/merlox/show.php", ACCOUNT + "&eventname=T&eventdate=+09%3A00%3A00", FORM, 200),
        ]
        for name, path, body, content_type, status in rows:
            with self.subTest(name):
                self.assertEqual(self.site.request(path, body, content_type)[0], status)

    def test_event_page_shows_what_was_posted(self):
        self.site.request("/merlox/show.php", ACCOUNT + "&eventname=Tournoi+%3C%C3%A9t%C3%A9%3E"
                          "&eventdate=2024-06-15+09%3A00%3A00")
        # {"dataType":"ranking","rows":[{"name":"Zoé","score":12}]}
        encoded = ("%7B%22dataType%22%3A%22ranking%22%2C%22rows%22%3A%5B%7B%22name%22%3A%22Zo%C3%A9%22%2C"
                   "%22score%22%3A12%7D%5D%7D")
        self.assertEqual(self.site.request("/merlox/updateranking.php", ACCOUNT + "&data=" + encoded),
                         (200, "OK"))
        status, page = self.site.request("/merlox/")
        self.assertEqual(status, 200)
        self.assertIn('http-equiv="refresh"', page)
        self.assertIn("Tournoi &lt;été&gt;", page)
        self.assertIn("2024-06-15 09:00:00", page)
        self.assertIn("<td>Zoé</td><td>12</td>", page)
        self.site.request("/merlox/hide.php", ACCOUNT)
        self.assertIn("évènement caché", self.site.request("/merlox/")[1])

    def test_upload_page(self):
        self.assertEqual(self.site.request("/merlox/uploadpdf.php?username=bridge&password=p%26w+%C3%A9")[0], 200)
        self.assertEqual(self.site.request("/merlox/uploadpdf.php?username=bridge&password=x")[0], 401)

    def test_log_keeps_the_request_as_received(self):
        self.site.request("/merlox/hide.php", ACCOUNT)
        entry = self.site.entries()[-1]
        self.assertEqual(entry["request_line"], "POST /merlox/hide.php HTTP/1.1")
        self.assertEqual(entry["body"], ACCOUNT)
        self.assertIn(["Content-Type", FORM], entry["headers"])
        self.assertEqual(entry["status"], 200)


class Faults(unittest.TestCase):
    def test_fixed_status(self):
        for status in ("401", "404", "500", "302"):
            with self.subTest(status):
                site = Site("--fault=" + status)
                try:
                    self.assertEqual(site.request("/merlox/hide.php", ACCOUNT)[0], int(status))
                    self.assertEqual(site.entries()[-1]["status"], int(status))
                finally:
                    site.close()

    def test_hang_never_answers_and_still_stops(self):
        site = Site("--fault=hang")
        try:
            with self.assertRaises(OSError):
                site.request("/merlox/hide.php", ACCOUNT, timeout=0.5)
            self.assertEqual(len(site.entries()), 1)
        finally:
            site.close()


class Prefix(unittest.TestCase):
    def test_configurable_prefix(self):
        site = Site("--prefix=/results/")
        try:
            self.assertEqual(site.request("/results/hide.php", ACCOUNT)[0], 200)
            self.assertEqual(site.request("/merlox/hide.php", ACCOUNT)[0], 404)
        finally:
            site.close()


class WithoutStreamsOrSignals(unittest.TestCase):
    def test_port_in_a_file_while_listening_and_stops_once_the_marker_is_removed(self):
        with tempfile.TemporaryDirectory() as folder:
            marker = os.path.join(folder, "running")
            port_file = os.path.join(folder, "port")
            open(marker, "w").close()
            site = Site("--stop-when-gone=" + marker, "--port-file=" + port_file)
            try:
                with open(port_file, encoding="ascii") as written:
                    self.assertEqual(written.read(), "%d\n" % site.port)
                self.assertEqual(site.request("/merlox/hide.php", ACCOUNT)[0], 200)
                self.assertIsNone(site.process.poll())
                os.remove(marker)
                self.assertEqual(site.process.wait(timeout=10), 0)
                # The port is free again once the file has gone.
                self.assertFalse(os.path.exists(port_file))
            finally:
                site.close()


if __name__ == "__main__":
    unittest.main()
