"""Headless Chromium driven through its DevTools protocol over a pipe (--remote-debugging-
pipe: the browser reads commands on descriptor 3 and writes answers and events on 4, each
message JSON ended by a NUL byte), with Python's standard library alone. The browser runs
under a command prefix (for instance `ip netns exec PEER`), so it browses from there.

    with Browser(prefix) as br:
        br.open("http://10.10.10.253/", "VEXA status")
        br.type_into("#pw", "secret")
        br.click_to_page("#login", "VEXA status")
        br.screenshot("status.png")
"""

import base64
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time


class BrowserError(Exception):
    pass


class Browser:
    def __init__(self, prefix=(), width=1000, height=800, timeout=20.0, log=None):
        self.timeout = timeout
        self._next_id = 0
        self._answers = {}
        self._cond = threading.Condition()
        self._closed = False
        self.profile = tempfile.mkdtemp(prefix="vexa-chromium-")
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if not chromium:
            raise BrowserError("chromium is not installed")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        # Moved to 10 and up, so that placing them on 3 and 4 cannot overwrite either.
        to_browser_r, from_browser_w = (self._high(to_browser_r), self._high(from_browser_w))
        argv = list(prefix) + [
            "bash", "-c", 'exec 3<&%d 4>&%d; exec "$@"' % (to_browser_r, from_browser_w), "sh",
            chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-extensions", "--mute-audio",
            "--remote-debugging-pipe", "--user-data-dir=" + self.profile,
            "--window-size=%d,%d" % (width, height), "about:blank"]
        self._log = open(log, "ab") if log else None
        self.proc = subprocess.Popen(argv, pass_fds=(to_browser_r, from_browser_w),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._log or subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()
        try:
            self.session = self._attach()
            self.call("Page.enable")
            self.call("Runtime.enable")
        except Exception:
            self.close()
            raise

    @staticmethod
    def _high(fd):
        high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(fd)
        return high

    # -- protocol ---------------------------------------------------------------------------
    def _read_loop(self):
        buf = b""
        while True:
            try:
                data = os.read(self._from_browser, 65536)
            except OSError:
                data = b""
            if not data:
                break
            buf += data
            while b"\0" in buf:
                raw, buf = buf.split(b"\0", 1)
                try:
                    msg = json.loads(raw)
                except ValueError:
                    continue
                if "id" in msg:
                    with self._cond:
                        self._answers[msg["id"]] = msg
                        self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def call(self, method, params=None, session=True, timeout=None):
        with self._cond:
            self._next_id += 1
            mid = self._next_id
        msg = {"id": mid, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + (timeout or self.timeout)
        with self._cond:
            while mid not in self._answers:
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    raise BrowserError("no answer to %s" % method)
                self._cond.wait(left)
            answer = self._answers.pop(mid)
        if "error" in answer:
            raise BrowserError("%s: %s" % (method, answer["error"]))
        return answer.get("result", {})

    def _attach(self):
        deadline = time.monotonic() + self.timeout
        while True:
            pages = [t for t in self.call("Target.getTargets", session=False)["targetInfos"]
                     if t["type"] == "page"]
            if pages:
                break
            if time.monotonic() > deadline:
                raise BrowserError("the browser opened no page")
            time.sleep(0.1)
        got = self.call("Target.attachToTarget", {"targetId": pages[0]["targetId"], "flatten": True},
                        session=False)
        return got["sessionId"]

    # -- page -------------------------------------------------------------------------------
    def eval(self, expression):
        got = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in got:
            raise BrowserError("%s: %s" % (expression, got["exceptionDetails"].get("text")))
        return got["result"].get("value")

    def goto(self, url):
        self.call("Page.navigate", {"url": url})

    def state(self):
        """(readyState, title, url) of the page shown now."""
        try:
            v = self.eval("[document.readyState, document.title, location.href]")
        except BrowserError:
            return ("loading", "", "")
        return tuple(v) if v else ("loading", "", "")

    def click_to_page(self, selector, title, timeout=None):
        """Clicks and waits for the next page with that title (not the one clicked on)."""
        self.eval("window.__vexaBefore = true")
        self.click(selector)
        return self._wait_fresh(title, timeout, "clicking " + selector)

    def open(self, url, title, timeout=None):
        """Goes to the address and waits for the page with that title that it brings."""
        self.eval("window.__vexaBefore = true")
        self.goto(url)
        return self._wait_fresh(title, timeout, "opening " + url)

    def _wait_fresh(self, title, timeout, what):
        deadline = time.monotonic() + (timeout or self.timeout)
        seen = None
        while time.monotonic() < deadline:
            # One evaluation, so that all of it is read from the same page.
            try:
                seen = self.eval("[document.readyState, document.title, location.href,"
                                 " window.__vexaBefore === undefined]")
            except BrowserError:
                seen = None
            if seen and seen[0] == "complete" and seen[3] and seen[1] == title:
                return seen[2]
            time.sleep(0.1)
        raise BrowserError("no new page titled %r after %s; last %r" % (title, what, seen))

    def text(self, selector):
        return self.eval("(function(){var e=document.querySelector(%s);"
                         "return e ? e.innerText : null;})()" % json.dumps(selector))

    def value(self, selector):
        return self.eval("document.querySelector(%s).value" % json.dumps(selector))

    def _center(self, selector):
        r = self.eval("(function(){var e=document.querySelector(%s); if(!e) return null;"
                      "e.scrollIntoView({block:'center'}); var r=e.getBoundingClientRect();"
                      "return [r.left+r.width/2, r.top+r.height/2];})()" % json.dumps(selector))
        if not r:
            raise BrowserError("no element %s" % selector)
        return r

    def click(self, selector):
        """A mouse click in the middle of the element, as a person makes it."""
        x, y = self._center(selector)
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left",
                                                   "clickCount": 0 if kind == "mouseMoved" else 1})

    def type_into(self, selector, text):
        """Clears the field, then types the text into it."""
        self.click(selector)
        self.eval("(function(){var e=document.querySelector(%s); e.select && e.select();})()"
                  % json.dumps(selector))
        self.call("Input.dispatchKeyEvent", {"type": "keyDown", "key": "Backspace",
                                             "windowsVirtualKeyCode": 8})
        self.call("Input.dispatchKeyEvent", {"type": "keyUp", "key": "Backspace",
                                             "windowsVirtualKeyCode": 8})
        if text:
            self.call("Input.insertText", {"text": text})

    def set_file(self, selector, path):
        root = self.call("DOM.getDocument")["root"]["nodeId"]
        node = self.call("DOM.querySelector", {"nodeId": root, "selector": selector})["nodeId"]
        if not node:
            raise BrowserError("no element %s" % selector)
        self.call("DOM.setFileInputFiles", {"nodeId": node, "files": [path]})

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    # -- end --------------------------------------------------------------------------------
    def close(self):
        if self.proc.poll() is None:
            try:
                self.call("Browser.close", session=False, timeout=5)
            except (BrowserError, OSError):
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        if self._log:
            self._log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
