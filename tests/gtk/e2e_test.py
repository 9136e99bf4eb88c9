#!/usr/bin/env python3
"""End-to-end run of the desktop app: the real `sorvik` binary in a virtual X
server, driven through WebKitGTK's WebDriver.

    dbus-run-session -- python3 tests/gtk/e2e_test.py BUILD_DIR

The app lets WebDriver in only when SORVIK_TEST_AUTOMATION=1 is set (this test
sets it for the driver, which starts the app). Screenshots go to
BUILD_DIR/test-artifacts/. Exits 0 when every check passed.
"""
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from xkeys import Keyboard  # noqa: E402
from xwd_to_png import xwd_to_png  # noqa: E402

TIMEOUT = 20  # seconds for any one wait


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, probe, timeout=TIMEOUT):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = probe()
            if last:
                return last
        except Exception as e:  # the page may still be loading
            last = e
        time.sleep(0.1)
    raise Failure("timed out waiting for %s (last: %r)" % (what, last))


class WebDriver:
    """The few W3C WebDriver calls the test needs, over plain HTTP."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")["value"]
        except urllib.error.HTTPError as e:
            raise Failure("%s %s: %s" % (method, path, e.read().decode(errors="replace")))

    def start(self, binary, args):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        self.session = self.call("POST", "/session", caps, timeout=45)["sessionId"]

    def script(self, body, *args):
        return self.call("POST", "/session/%s/execute/sync" % self.session,
                         {"script": body, "args": list(args)})

    def invoke(self, cmd, args=None):
        """Runs a command through the page bridge: {"ok": value} or {"error": message}
        (the bridge rejects with {message, kind}; the words are compared here)."""
        return self.call("POST", "/session/%s/execute/async" % self.session, {
            "script": """
                const done = arguments[arguments.length - 1];
                window.sorvik.invoke(arguments[0], arguments[1]).then(
                    (v) => done({ok: v === undefined ? null : v}),
                    (e) => done({error: e && typeof e === 'object' ? e.message : e}));""",
            "args": [cmd, {} if args is None else args]})

    def screenshot(self, path):
        import base64
        png = self.call("GET", "/session/%s/screenshot" % self.session)
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))

    def quit(self):
        if self.session:
            try:
                self.call("DELETE", "/session/%s" % self.session, timeout=10)
            except Exception:
                pass


def start_xvfb(fbdir):
    """A virtual screen on a display number nobody else uses (tried at random
    from a high range, since other test runs may share the machine)."""
    rng = random.Random()
    for _ in range(20):
        number = rng.randrange(200, 5000)
        if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists(
                "/tmp/.X11-unix/X%d" % number):
            continue
        rfd, wfd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", ":%d" % number, "-displayfd", str(wfd), "-screen", "0",
                                 "1024x720x24", "-fbdir", fbdir, "-nolisten", "tcp"],
                                pass_fds=(wfd,), stderr=subprocess.DEVNULL)
        os.close(wfd)
        # Xvfb writes the number and the newline separately; the pipe stays
        # open until both arrived (a closed pipe would stop the server).
        ready = b""
        while not ready.endswith(b"\n"):
            chunk = os.read(rfd, 32)
            if not chunk:
                break  # Xvfb gave up on this number
            ready += chunk
        os.close(rfd)
        ready = ready.decode().strip()
        if ready:
            return xvfb, ready
        xvfb.wait()
    raise Failure("Xvfb did not start")


def fake_desktop(work, log):
    """A desktop whose default browser and file manager only write down what
    they were given: the environment for the app."""
    data, config = os.path.join(work, "xdg-data"), os.path.join(work, "xdg-config")
    apps = os.path.join(data, "applications")
    os.makedirs(apps)
    os.makedirs(config)
    handler = os.path.join(work, "handler.sh")
    with open(handler, "w") as f:
        f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a" >> "%s"; done\n' % log)
    os.chmod(handler, 0o755)
    for name, mime in (("e2e-browser", "x-scheme-handler/http;x-scheme-handler/https;"),
                       ("e2e-files", "inode/directory;text/plain;")):
        with open(os.path.join(apps, name + ".desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=%s\nExec=%s %%u\n"
                    "MimeType=%s\n" % (name, handler, mime))
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
                "x-scheme-handler/https=e2e-browser.desktop\n"
                "inode/directory=e2e-files.desktop\ntext/plain=e2e-files.desktop\n")
    # The user's own settings win over the system's (which stay readable).
    return {"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config}


def check(condition, message):
    if not condition:
        raise Failure(message)


def rpc_answer(cli, cmd, args):
    """The same command through `sorvik-cli rpc`: the oracle for the bridge."""
    line = json.dumps({"id": 1, "cmd": cmd, "args": args}) + "\n"
    out = subprocess.run([cli, "rpc"], input=line.encode(), capture_output=True,
                         timeout=TIMEOUT).stdout.decode()
    for text in out.splitlines():
        msg = json.loads(text)
        if msg.get("id") == 1:
            return {"ok": msg["ok"]} if "ok" in msg else {"error": msg["error"]}
    raise Failure("no answer from sorvik-cli rpc: %r" % out)


def run(build):
    app = os.path.join(build, "sorvik")
    cli = os.path.join(build, "sorvik-cli")
    artifacts = os.path.join(build, "test-artifacts")
    os.makedirs(artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="sorvik-e2e-")
    procs = []
    driver = None
    results = []

    def step(name, fn):
        try:
            fn()
            results.append((name, None))
            print("ok   %s" % name, flush=True)
        except Exception as e:
            results.append((name, e))
            print("FAIL %s: %s" % (name, e), flush=True)

    try:
        archive = os.path.join(work, "相册 photos.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("photos/a.txt", "alpha")
            z.writestr("photos/sub/b.txt", "beta" * 100)
        note = os.path.join(work, "note.txt")
        with open(note, "w") as f:
            f.write("note")

        fbdir = os.path.join(work, "fb")
        os.makedirs(fbdir)
        xvfb, display = start_xvfb(fbdir)
        procs.append(xvfb)

        handed = os.path.join(work, "handed-off.txt")
        state = os.path.join(work, "xdg-state")
        env = dict(os.environ, DISPLAY=":" + display, SORVIK_TEST_AUTOMATION="1",
                   GTK_A11Y="none", NO_AT_BRIDGE="1", XDG_STATE_HOME=state,
                   **fake_desktop(work, handed))
        env.pop("WAYLAND_DISPLAY", None)
        if os.geteuid() == 0:
            # WebKit's sandbox cannot run as root; this is a test-only setting.
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        port = free_port()
        wd = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(wd)
        driver = WebDriver(port)
        wait_for("WebKitWebDriver", lambda: driver.call("GET", "/status", timeout=2))
        driver.start(app, [archive])
        wait_for("the bridge", lambda: driver.script(
            "return !!window.sorvik && document.readyState === 'complete'"))

        def bridge_surface():
            s = driver.script("""
                const s = window.sorvik;
                return {platform: s.platform, invoke: typeof s.invoke, listen: typeof s.listen,
                        open: typeof s.dialog.open, save: typeof s.dialog.save,
                        title: document.title, url: location.href};""")
            check(s["platform"] == "linux", "platform: %r" % s)
            check(s["invoke"] == s["listen"] == s["open"] == s["save"] == "function", repr(s))
            check(s["url"].startswith("sorvik://app/"), "page url: %r" % s["url"])
        step("bridge object", bridge_surface)

        def window_size():
            rect = driver.call("GET", "/session/%s/window/rect" % driver.session)
            check((rect["width"], rect["height"]) == (900, 600), "first start: %r" % rect)
            # Centred on the 1024x720 screen.
            check(abs(rect["x"] - 62) <= 2 and 0 <= rect["y"] <= 80, "not centred: %r" % rect)
        step("the window opens at 900x600, centred", window_size)

        def pending_launch():
            got = driver.invoke("get_pending_launch")
            check(got == {"ok": {"type": "open", "paths": [archive]}}, "pending: %r" % got)
        step("start-up request reaches the page", pending_launch)

        def answers_match_rpc():
            cases = [("open_archive", {"path": archive}),
                     ("open_archive", {"path": os.path.join(work, "missing.zip")}),
                     ("open_archive", {}),
                     ("is_archive", {"path": archive}),
                     ("path_exists", {"path": note}),
                     ("app_version", {}),
                     ("open_url", {"url": "HTTPS://example.org"}),
                     ("reveal_path", {"path": os.path.join(work, "gone")}),
                     ("cancel_task", {"taskId": 4000000}),
                     ("no_such_command", {})]
            for cmd, args in cases:
                want = rpc_answer(cli, cmd, args)
                got = driver.invoke(cmd, args)
                check(got == want, "%s %r: bridge %r, rpc %r" % (cmd, args, got, want))
        step("answers and errors equal the rpc transport's", answers_match_rpc)

        def archive_shown():
            listing = rpc_answer(cli, "open_archive", {"path": archive})
            if "error" in listing:
                print("     (archive not readable by this build: %s)" % listing["error"])
                name = "打开失败"
            else:
                name = os.path.basename(archive)
            wait_for("the page to show " + name,
                     lambda: name in driver.script("return document.body.innerText"))
        step("the page shows the archive", archive_shown)
        def screen_shot(name):
            # The web view paints a moment after the page is ready.
            time.sleep(0.5)
            wait_for("the window to be painted", lambda: xwd_to_png(
                os.path.join(fbdir, "Xvfb_screen0"), os.path.join(artifacts, name)) > 16)

        driver.screenshot(os.path.join(artifacts, "gtk-page.png"))
        screen_shot("gtk-window.png")

        def task_events():
            driver.script("""
                window.__e2e = [];
                for (const n of ['task-progress', 'task-done'])
                    window.sorvik.listen(n, (e) => window.__e2e.push([n, e.payload]));""")
            dest = os.path.join(work, "out")
            got = driver.invoke("extract_archive", {"path": archive, "dest": dest,
                                                    "password": None, "selection": None})
            check("ok" in got and isinstance(got["ok"], int), "extract_archive: %r" % got)
            task = got["ok"]
            events = wait_for("task-done", lambda: (lambda ev: ev if any(
                n == "task-done" and p["taskId"] == task for n, p in ev) else None)(
                driver.script("return window.__e2e")))
            mine = [(n, p) for n, p in events if p["taskId"] == task]
            check(mine[-1][0] == "task-done", "task-done is not last: %r" % mine)
            check(sum(1 for n, _ in mine if n == "task-done") == 1, "one task-done: %r" % mine)
            done = mine[-1][1]
            if done["ok"]:
                progress = [p for n, p in mine if n == "task-progress"]
                check(len(progress) == done["stats"]["files"],
                      "one progress per file: %r" % mine)
        step("task events reach the page in order", task_events)

        def dialogs():
            kb = Keyboard(":" + display)

            def answer_of(call, keys):
                before = kb.window_count()
                driver.script("window.__dlg = null; %s.then((v) => window.__dlg = [v], "
                              "(e) => window.__dlg = [{error: e}]); return null;" % call)
                wait_for("the dialog to open", lambda: kb.window_count() > before)
                time.sleep(0.7)  # mapped and holding the keyboard
                keys()
                return wait_for("the dialog's answer",
                                lambda: driver.script("return window.__dlg"))[0]

            got = answer_of("window.sorvik.dialog.open({title: '打开压缩包', multiple: false, "
                            "filters: [{name: '压缩包', extensions: ['zip', '7z']}]})",
                            lambda: kb.key("Escape"))
            check(got is None, "cancelled open: %r" % got)
            got = answer_of("window.sorvik.dialog.open({title: '选择要压缩的文件', multiple: true})",
                            lambda: kb.type(note + "\n"))
            check(got == [note], "open with multiple: %r" % got)
            target = os.path.join(work, "新建 archive.zip")
            got = answer_of("window.sorvik.dialog.save({title: '保存压缩包', defaultPath: %s, "
                            "filters: [{name: 'ZIP 压缩包', extensions: ['zip']}]})"
                            % json.dumps(target), lambda: kb.key("Return"))
            check(got == target, "save: %r" % got)
            kb.close()
        step("native open and save dialogs answer the page", dialogs)

        def desktop_hand_off():
            link = "https://example.org/a%20b?q=1;touch%20$HOME/x&y='z'"
            folder = os.path.join(work, "输出 folder")
            os.makedirs(folder)
            for bad in ("https://example.org/a b", "https://example.org/\nx", "--help"):
                got = driver.invoke("open_url", {"url": bad})
                check("error" in got, "open_url %r: %r" % (bad, got))
            got = driver.invoke("reveal_path", {"path": "--help"})
            check(got == {"error": "路径必须是绝对路径"}, "relative reveal_path: %r" % got)
            check(driver.invoke("open_url", {"url": link}) == {"ok": None}, "open_url failed")
            # No file manager on this session bus: the folder holding the item
            # is opened, never the item itself.
            check(driver.invoke("reveal_path", {"path": folder}) == {"ok": None},
                  "reveal_path failed")
            lines = wait_for("the default handlers to run", lambda: (
                lambda t: t if t.count("\n") >= 2 else None)(
                    open(handed).read() if os.path.exists(handed) else ""))
            got = sorted(lines.splitlines())
            # GIO hands a local folder to a %u handler as its path.
            want = sorted([link, work])
            check(got == want, "handed off %r, want %r" % (got, want))
        step("links and folders go to the desktop's default handlers", desktop_hand_off)

        def open_entry():
            got = driver.invoke("open_entry", {"path": archive, "entry": "photos/sub/b.txt"})
            check("ok" in got, "open_entry: %r" % got)
            path = got["ok"]
            check("/sorvik-open-" in path and path.endswith("/photos/sub/b.txt"), repr(path))
            check(open(path).read() == "beta" * 100, "content of %s" % path)
            check(not os.path.exists(os.path.join(os.path.dirname(path), "..", "a.txt")),
                  "only the entry is taken out")
            lines = wait_for("the default handler to open it", lambda: (
                lambda t: t if path in t else None)(open(handed).read()))
            check(path in lines.splitlines(), "handed %r" % lines)
            # Dragging needs the button held; the page asks only from a press.
            got = driver.invoke("start_drag", {"path": archive, "entries": ["photos/a.txt"]})
            check(got == {"error": "拖动已结束"}, "start_drag without a press: %r" % got)
        step("open_entry extracts one entry privately and opens it", open_entry)

        def second_start():
            driver.script("""
                window.__launches = [];
                window.sorvik.listen('launch-action', (e) => window.__launches.push(e));""")
            t0 = time.monotonic()
            second = subprocess.run([app, "--compress", "note.txt"], cwd=work, env=env,
                                    capture_output=True, timeout=TIMEOUT)
            took = time.monotonic() - t0
            check(second.returncode == 0, "second start exit %d: %s" % (
                second.returncode, second.stderr.decode(errors="replace")))
            launches = wait_for("launch-action",
                                lambda: driver.script("return window.__launches"))
            # The relative path is taken against the second start's folder,
            # not the running copy's.
            check(launches[0]["payload"] == {"type": "compress", "paths": [note]},
                  "launch-action: %r" % launches)
            check(launches[0]["event"] == "launch-action", "envelope: %r" % launches[0])
            got = driver.invoke("get_pending_launch")
            check(got == {"ok": {"type": "open", "paths": [archive]}},
                  "pending after hand-over: %r" % got)
            # A start without paths only brings the window forward.
            third = subprocess.run([app], env=env, capture_output=True, timeout=TIMEOUT)
            check(third.returncode == 0, "third start exit %d" % third.returncode)
            time.sleep(0.5)
            check(len(driver.script("return window.__launches")) == 1, "no request, no event")
            print("     (second start took %.2fs)" % took)
        step("a second start hands over and exits 0", second_start)

        def odd_arguments():
            driver.script("window.__launches = []; return null;")
            args = [app, "", "-x", b"bad\xffname.zip", "--extract-here", "--compress", "b.7z"]
            # Without a display of its own, the start still reaches the running copy.
            bare = {k: v for k, v in env.items() if k != "DISPLAY"}
            got = subprocess.run(args, cwd=work, env=bare, capture_output=True, timeout=TIMEOUT)
            check(got.returncode == 0, "exit %d" % got.returncode)
            launches = wait_for("launch-action",
                                lambda: driver.script("return window.__launches"))
            want = {"type": "extract-here", "paths": [os.path.join(work, "bad\ufffdname.zip"),
                                                      os.path.join(work, "b.7z")]}
            check(launches[0]["payload"] == want, "launch-action: %r" % launches)

        def stays_on_page():
            driver.script("location.href = 'https://example.org/'; return null;")
            time.sleep(0.5)
            url = driver.script("return location.href")
            check(url.startswith("sorvik://app/"), "navigated away to %r" % url)
        step("other sites cannot be loaded", stays_on_page)

        screen_shot("gtk-window-after-handover.png")
        step("odd arguments of a later start are parsed, never refused", odd_arguments)

        def without_bus():
            kb = Keyboard(":" + display)
            before = kb.window_count()
            lone = subprocess.Popen([app, note], env=dict(
                env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(work, "no-bus")),
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            procs.append(lone)
            try:
                wait_for("a window of its own", lambda: kb.window_count() > before)
                time.sleep(1)
                check(lone.poll() is None, "the lone copy ended: %r" % (
                    lone.stderr.read().decode(errors="replace") if lone.poll() is not None
                    else ""))
            finally:
                lone.terminate()
                lone.wait(timeout=5)
                kb.close()
        step("without a session bus a start runs on its own", without_bus)

        def remembered_size():
            saved = os.path.join(state, "sorvik", "window.ini")
            got = driver.call("POST", "/session/%s/window/rect" % driver.session,
                              {"width": 1000, "height": 640, "x": 10, "y": 20})
            check((got["width"], got["height"]) == (1000, 640), "resized: %r" % got)
            wait_for("the window state to be saved", lambda: os.path.exists(saved) and
                     "width=1000" in open(saved).read())
            driver.quit()
            driver.session = None
            time.sleep(1)
            driver.start(app, [])
            wait_for("the bridge", lambda: driver.script(
                "return !!window.sorvik && document.readyState === 'complete'"))
            rect = driver.call("GET", "/session/%s/window/rect" % driver.session)
            check((rect["width"], rect["height"]) == (1000, 640), "next start: %r" % rect)
            check((rect["x"], rect["y"]) == (10, 20), "next start's place: %r" % rect)
            screen_shot("gtk-window-remembered.png")
        step("the next start opens at the saved size and place", remembered_size)
    except Exception as e:
        traceback.print_exc()
        results.append(("setup", e))
    finally:
        if driver:
            driver.quit()
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)

    failed = sum(1 for _, e in results if e)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed or not results else 0


if __name__ == "__main__":
    sys.exit(run(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")))
