#!/usr/bin/env python3
"""The application updating itself, end to end, through `serve` and the bridge.

An installation made by `cmake --install` runs `norva-desktop serve`. A newer
version (the same program under the version 0.4.0) is packaged and signed by
scripts/package and published by a loopback server of this script. Through
the bridge, update_check must report it; update_install must emit progress,
replace the installation and restart it: the same process, same arguments,
now running the new files and answering on the same port.
"""
import http.client
import http.server
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

REPO = pathlib.Path(__file__).resolve().parent.parent
BUILD = (REPO / os.environ.get("NORVA_BUILD_DIR", "build")).resolve()
TOKEN = "e2e-bridge-token"
NEW_VERSION = "0.4.0"


def fail(message):
    print(f"update e2e: {message}", file=sys.stderr)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ReleaseHandler(http.server.SimpleHTTPRequestHandler):
    seen = []

    def do_GET(self):
        ReleaseHandler.seen.append((self.path, self.headers.get("Authorization")))
        super().do_GET()

    def log_message(self, *args):
        pass


def invoke(port, cmd, args=None, timeout=60):
    body = json.dumps({"cmd": cmd, "args": args or {}}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/__bridge/invoke", data=body, method="POST",
                                 headers={"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as res:
        return json.loads(res.read())


def read_events(port, frames):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/__bridge/events",
                                 headers={"Authorization": f"Bearer {TOKEN}"})
    try:
        with urllib.request.urlopen(req, timeout=120) as res:
            event = None
            for raw in res:
                line = raw.decode().rstrip("\n")
                if line.startswith("event: "):
                    event = line[7:]
                elif line.startswith("data: "):
                    frames.append((event, json.loads(line[6:])))
    except Exception:
        pass  # the stream ends when the process is replaced


def main():
    if not (BUILD / "norva-desktop").exists():
        fail(f"{BUILD}/norva-desktop is not built")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="norva-update-e2e-"))
    serve = None
    web = None
    try:
        prefix = tmp / "prefix"
        subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                       stdout=subprocess.DEVNULL)
        inst = prefix / "lib" / "norva-desktop"
        probe = subprocess.run([str(prefix / "bin" / "norva-desktop"), "invoke", "update_install"],
                               capture_output=True, text=True, timeout=60)
        if "nessun aggiornamento da installare" not in probe.stderr:
            fail("norva-desktop does not answer update_install: are the update commands in the command table?")

        # The newer version: the same program behind a launcher that reports 0.4.0.
        new = tmp / "new"
        shutil.copytree(inst, new, symlinks=True)
        (new / "norva-desktop").rename(new / "norva-desktop-bin")
        launcher = new / "norva-desktop"
        launcher.write_text("#!/bin/sh\n"
                            f"if [ \"$#\" -eq 1 ] && [ \"$1\" = --version ]; then echo {NEW_VERSION}; exit 0; fi\n"
                            "exec \"$(dirname \"$0\")/norva-desktop-bin\" \"$@\"\n")
        launcher.chmod(0o755)

        www = tmp / "www"
        ReleaseHandler.seen = []
        web = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a, **k: ReleaseHandler(*a, directory=str(www), **k))
        web_port = web.server_address[1]
        threading.Thread(target=web.serve_forever, daemon=True).start()
        subprocess.run([str(REPO / "scripts" / "package"), "--from", str(new), "--out", str(www), "--dev-key",
                        "--base-url", f"http://127.0.0.1:{web_port}/", "--notes", "Novità",
                        "--pub-date", "2025-06-01T09:30:00Z"], check=True, stdout=subprocess.DEVNULL)
        package = www / f"norva-desktop_{NEW_VERSION}_linux-{os.uname().machine}.tar.gz"
        release = www / "v1" / "app" / "update" / "linux" / os.uname().machine / "0.3.0"
        release.parent.mkdir(parents=True)
        shutil.copy(www / "latest.json", release)

        port = free_port()
        env = dict(os.environ, NORVA_BRIDGE_TOKEN=TOKEN)
        serve = subprocess.Popen([str(prefix / "bin" / "norva-desktop"), "serve", "--port", str(port)], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if not serve.stdout.readline().startswith(f"http://127.0.0.1:{port}/"):
            fail("serve did not start")
        pid = serve.pid

        answer = invoke(port, "update_check", {"cpUrl": f"http://127.0.0.1:{web_port}/", "apiKey": " e2e-key "})
        expected = {"available": True, "current_version": "0.3.0", "version": NEW_VERSION, "notes": "Novità",
                    "date": "2025-06-01 9:30:00.0 +00:00:00"}
        if answer != {"ok": True, "result": expected}:
            fail(f"update_check answered {answer}")

        frames = []
        reader = threading.Thread(target=read_events, args=(port, frames), daemon=True)
        reader.start()
        time.sleep(0.5)  # the stream is subscribed before the download starts
        try:
            answer = invoke(port, "update_install", timeout=120)
            fail(f"update_install answered instead of restarting: {answer}")
        except (urllib.error.URLError, ConnectionError, http.client.HTTPException):
            pass  # the process was replaced while the call was open

        # The same process comes back on the same port as the new version,
        # with an empty state.
        deadline = time.monotonic() + 60
        while True:
            try:
                answer = invoke(port, "update_install", timeout=10)
                break
            except (urllib.error.URLError, ConnectionError, http.client.HTTPException):
                if time.monotonic() > deadline:
                    fail("the bridge did not come back after the restart")
                time.sleep(0.2)
        if answer.get("error") != "nessun aggiornamento da installare: ricontrolla":
            fail(f"after the restart update_install answered {answer}")
        if serve.poll() is not None or serve.pid != pid:
            fail("serve ended instead of restarting in place")
        running = pathlib.Path(os.readlink(f"/proc/{pid}/exe"))
        if running != (inst / "norva-desktop-bin").resolve():
            fail(f"the restarted process runs {running}")
        if (inst.parent / ".norva-desktop.previous").exists():
            fail("the replaced installation was not removed by the new version")

        reader.join(timeout=10)
        size = package.stat().st_size
        progress = [data for event, data in frames if event == "update-progress"]
        if not progress or progress[-1] != {"downloaded": size, "total": size}:
            fail(f"progress events {progress[-3:]} do not end at {size}")
        if any(b["downloaded"] <= a["downloaded"] for a, b in zip(progress, progress[1:])):
            fail("progress is not cumulative")
        if any(p["total"] != size for p in progress):
            fail("an event lacks the announced size")
        if any(auth != "Bearer e2e-key" for _, auth in ReleaseHandler.seen):
            fail(f"requests without the key: {ReleaseHandler.seen}")
        print(f"update e2e: 0.3.0 -> {NEW_VERSION} installed and restarted in place "
              f"({len(progress)} progress events, {size} bytes)")
    finally:
        if serve is not None and serve.poll() is None:
            serve.send_signal(signal.SIGTERM)
            try:
                serve.wait(timeout=10)
            except subprocess.TimeoutExpired:
                serve.kill()
        if web is not None:
            web.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
