#!/usr/bin/env python3
"""interface_browser.py CHROMEDRIVER CHROMIUM PROXY_PORT SITE_PORT USER PASSWORD

Steers headless chromium through chromedriver's W3C HTTP API, the way an
administrator uses the web interface: the browser reaches the interface host
through a PAC file that sends only that name to the proxy, and the proxy's
own address directly. In both addressing forms it logs in, follows every
menu link and checks that no page raised a JavaScript error; then it opens a
page of another site (SITE_PORT serves /attack.html, which posts forms to the
interface's acting pages by itself) and reports what the browser saw.

Prints one line per step; exits 0 when every check held, 1 with the reason
otherwise. Every wait is bounded.
"""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HOST = "velostrim.cfg"
# The headless Chromium's flags, one per line, shared with the C++ tests.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "chromium_flags.txt")) as f:
    FLAGS = [line.strip() for line in f if line.strip() and not line.startswith("#")]
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class Failure(Exception):
    pass


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Browser:
    def __init__(self, driver_port):
        self.base = f"http://127.0.0.1:{driver_port}"
        self.sid = None

    def call(self, method, path, body=None):
        req = urllib.request.Request(self.base + path, method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return json.load(r)["value"]
        except urllib.error.HTTPError as e:
            raise Failure(f"{method} {path}: {e.code} {e.read()[:300]!r}")

    def s(self, method, path, body=None):
        return self.call(method, f"/session/{self.sid}{path}", body)

    def go(self, url):
        self.s("POST", "/url", {"url": url})

    def source(self):
        return self.s("GET", "/source")

    def find(self, selector):
        return [e[ELEMENT] for e in self.s("POST", "/elements", {"using": "css selector", "value": selector})]

    def javascript_errors(self):
        entries = self.s("POST", "/se/log", {"type": "browser"})
        return [e["message"] for e in entries if e.get("level") == "SEVERE" and e.get("source") == "javascript"]

    def login(self, url, user, password):
        self.go(url)
        if "Web interface login" not in self.source():
            raise Failure(f"{url}: no login form")
        self.s("POST", f"/element/{self.find('input[name=username]')[0]}/value", {"text": user})
        self.s("POST", f"/element/{self.find('input[name=password]')[0]}/value", {"text": password})
        self.s("POST", f"/element/{self.find('input[type=submit]')[0]}/click", {})
        # The click returns once the form is submitted, not always once the
        # answer has replaced the page: give the page a few seconds.
        deadline = time.time() + 10
        while "Top Menu" not in self.source():
            if time.time() > deadline:
                raise Failure(f"{url}: the login did not open the menu")
            time.sleep(0.1)

    def follow_menu(self, start):
        self.go(start)
        links = [self.s("GET", f"/element/{e}/property/href") for e in self.find("table.menu a")]
        if len(links) != 14:
            raise Failure(f"{start}: {len(links)} menu links")
        for link in links:
            self.go(link)
            # The frame's tooltip handlers run on every mouse move.
            self.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "actions": [
                {"type": "pointerMove", "x": 40, "y": 40, "duration": 0},
                {"type": "pointerMove", "x": 200, "y": 120, "duration": 0}]}]})
            page = self.source()
            if "Top Menu" not in page:
                raise Failure(f"{link}: not a page of the interface after login")
            errors = self.javascript_errors()
            if errors:
                raise Failure(f"{link}: JavaScript errors {errors}")
            print("followed", link)


def main():
    driver, chromium, proxy_port, site_port, user, password = sys.argv[1:7]
    port = free_port()
    profile = tempfile.mkdtemp(prefix="chromium-profile.")
    process = subprocess.Popen([driver, f"--port={port}", "--allowed-ips="], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    browser = Browser(port)
    try:
        for _ in range(300):
            try:
                if browser.call("GET", "/status").get("ready"):
                    break
            except (OSError, Failure):
                pass
            time.sleep(0.1)
        else:
            raise Failure("chromedriver did not start")
        pac = ("function FindProxyForURL(url, host) { if (host == '%s') return 'PROXY 127.0.0.1:%s'; "
               "return 'DIRECT'; }" % (HOST, proxy_port))
        args = FLAGS + [f"--user-data-dir={profile}", "--window-size=1024,700",
                        "--proxy-pac-url=data:application/x-ns-proxy-autoconfig;base64," +
                        base64.b64encode(pac.encode()).decode()]
        browser.sid = browser.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "goog:loggingPrefs": {"browser": "ALL"},
            "goog:chromeOptions": {"binary": chromium, "args": args}}}})["sessionId"]
        browser.s("POST", "/timeouts", {"pageLoad": 30000, "script": 30000, "implicit": 0})

        by_name = f"http://{HOST}/"
        by_path = f"http://127.0.0.1:{proxy_port}/{HOST}/"
        for start in (by_name, by_path):
            browser.login(start, user, password)
            print("logged in at", start)
            browser.follow_menu(start)

        # Another site's page posts to the acting pages by itself, while the
        # browser holds a valid login for the interface.
        browser.go(f"http://127.0.0.1:{site_port}/attack.html")
        deadline = time.time() + 30
        while time.time() < deadline and "attack done" not in browser.source():
            time.sleep(0.2)
        print("attack page finished:", "attack done" in browser.source())
        browser.s("DELETE", "")
        browser.sid = None
        print("BROWSER OK")
        return 0
    except Failure as f:
        print("BROWSER FAILED:", f)
        return 1
    finally:
        if browser.sid:
            try:
                browser.s("DELETE", "")
            except Exception:
                pass
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
