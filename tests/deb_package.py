#!/usr/bin/env python3
"""The Debian package of the build that is already there (build/).

scripts/package --deb makes it; desktop-file-validate, appstreamcli and
lintian must find no error in it; its control fields and contents are those
of a whole application; its copyright file names every library compiled
into the page with its licence; unpacked into a temporary root, the programs start
from there with that root's resources: `invoke gateway_list`, `serve` with
a gateway whose helper is the unpacked one, and the update commands, which
report a newer version but leave the copy to the package manager.
"""
import base64
import http.server
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import urllib.request

REPO = pathlib.Path(__file__).resolve().parent.parent
BUILD = (REPO / os.environ.get("NORVA_BUILD_DIR", "build")).resolve()
TOKEN = "deb-bridge-token"
# The answer the page recognises (its update dialog then points to the package
# manager): the backend must give exactly that one.
MANAGED = re.search(r'kManagedCopyError =\s*"([^"]+)"', (REPO / "ui/src/logic/update.ts").read_text()).group(1)
LIB = "usr/lib/norva-desktop"


def fail(message):
    print(f"deb package: {message}", file=sys.stderr)
    sys.exit(1)


def run(args, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=600, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def invoke(port, cmd, args=None, timeout=60):
    body = json.dumps({"cmd": cmd, "args": args or {}}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/__bridge/invoke", data=body, method="POST",
                                 headers={"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as res:
        return json.loads(res.read())


def children(pid):
    """The processes whose parent is `pid`, with the executable each runs."""
    found = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid == pid:
                found[int(entry.name)] = os.readlink(entry / "exe")
        except (OSError, ValueError):
            pass
    return found


class ReleaseHandler(http.server.BaseHTTPRequestHandler):
    document = b""
    seen = []

    def do_GET(self):
        ReleaseHandler.seen.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.document)))
        self.end_headers()
        self.wfile.write(self.document)

    def log_message(self, *args):
        pass


def validators(deb, root):
    desktop = root / "usr/share/applications/norva-desktop.desktop"
    metainfo = root / "usr/share/metainfo/ai.tarvex.private.desktop.metainfo.xml"
    for name, args in (("desktop-file-validate", ["desktop-file-validate", desktop]),
                       ("appstreamcli", ["appstreamcli", "validate", "--no-net", "--pedantic", metainfo]),
                       ("lintian", ["lintian", "--fail-on", "error", "--display-info", "--pedantic", deb])):
        r = run(args)
        out = (r.stdout + r.stderr).strip()
        if out:
            print(f"deb package: {name}:\n" + "\n".join("  " + line for line in out.splitlines()))
        # appstreamcli answers 0 on success and on pedantic notes alone.
        if r.returncode != 0:
            fail(f"{name} failed (exit {r.returncode})")
        if name == "lintian" and re.search(r"^E: ", out, re.M):
            fail("lintian reports errors")


def check_fields_and_contents(deb, version):
    fields = {}
    for key in ("Package", "Version", "Architecture", "Depends", "Recommends", "Suggests"):
        fields[key] = run(["dpkg-deb", "-f", deb, key]).stdout.strip()
    if fields["Package"] != "norva-desktop" or fields["Version"] != version.replace("-", "~", 1):
        fail(f"control fields {fields}")
    if not re.search(r"\blibc6 \(>= [^)]+\)", fields["Depends"]):
        fail(f"Depends lacks the C library: {fields['Depends']}")
    if (BUILD / "libnorva-desktop-gtk.so").exists() and "libwebkit2gtk-4.1-0" not in fields["Depends"]:
        fail(f"Depends lacks the window module's libraries: {fields['Depends']}")
    for program in ("docker.io", "xdg-utils"):
        if program not in fields["Recommends"]:
            fail(f"Recommends lacks {program}: {fields['Recommends']}")
    for program in ("openssh-client", "nodejs", "npm"):
        if program not in fields["Suggests"]:
            fail(f"Suggests lacks {program}: {fields['Suggests']}")

    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    paths = {line.split(None, 5)[5].split(" -> ")[0].lstrip(".").rstrip("/") for line in listing}
    wanted = {
        "/usr/bin/norva-desktop",
        f"/{LIB}/norva-desktop",
        f"/{LIB}/installation.json",
        f"/{LIB}/resources/binaries/norva-gateway",
        f"/{LIB}/resources/agent-environments/manifest.json",
        f"/{LIB}/icons/icon.png",
        "/usr/share/applications/norva-desktop.desktop",
        "/usr/share/metainfo/ai.tarvex.private.desktop.metainfo.xml",
        "/usr/share/man/man1/norva-desktop.1.gz",
        "/usr/share/doc/norva-desktop/copyright",
        "/usr/share/doc/norva-desktop/changelog.gz",
    } | {f"/usr/share/icons/hicolor/{s}x{s}/apps/norva-desktop.png" for s in (32, 128, 256, 512)}
    if (BUILD / "libnorva-desktop-gtk.so").exists():
        wanted.add(f"/{LIB}/libnorva-desktop-gtk.so")
    missing = sorted(wanted - paths)
    if missing:
        fail(f"missing from the package: {missing}")
    strays = sorted(p for p in paths if "dev-control-plane" in p or "/tests/" in p)
    if strays:
        fail(f"development files in the package: {strays}")
    return fields


def page_libraries():
    """The libraries compiled into the page: ui/package.json's dependencies and theirs, with their licences."""
    found = {}
    todo = list(json.loads((REPO / "ui/package.json").read_text()).get("dependencies", {}))
    while todo:
        name = todo.pop()
        if name in found:
            continue
        meta = json.loads((REPO / "ui/node_modules" / name / "package.json").read_text())
        found[name] = meta.get("license", "")
        todo.extend(meta.get("dependencies", {}))
    return found


def check_copyright(root):
    """Every library compiled into the page has a paragraph naming its licence in the copyright file."""
    text = (root / "usr/share/doc/norva-desktop/copyright").read_text()
    paragraphs = {}
    for block in re.split(r"\n\s*\n", text):
        files = re.search(r"^Files:((?:.*\n?)(?:^[ \t]+\S.*\n?)*)", block, re.M)
        licence = re.search(r"^License: *(.+)$", block, re.M)
        if files and licence:
            for pattern in files.group(1).split():
                paragraphs[pattern] = licence.group(1).strip()
    problems = []
    for name, spdx in sorted(page_libraries().items()):
        listed = paragraphs.get(f"ui/node_modules/{name}/*")
        # Debian's names for the SPDX ones: MIT is Expat, "OR" is written "or".
        wanted = re.sub(r"\bMIT\b", "Expat", spdx.strip("()")).replace(" OR ", " or ")
        if listed is None:
            problems.append(f"{name} ({spdx}) has no paragraph")
        elif wanted not in listed:
            problems.append(f"{name} is {spdx}, the paragraph says {listed}")
    if problems:
        fail("copyright: " + "; ".join(problems))


def start_from_the_unpacked_tree(root, tmp, version):
    exe = root / "usr/bin/norva-desktop"
    helper = (root / LIB / "resources/binaries/norva-gateway").resolve()
    # Nothing points back at the checkout: a home of its own, no resource
    # directory named, started from elsewhere.
    env = {k: v for k, v in os.environ.items() if not k.startswith("NORVA_")}
    env.update(HOME=str(tmp / "home"), XDG_DATA_HOME=str(tmp / "data"))
    (tmp / "home").mkdir()
    cwd = tmp / "home"

    r = run([exe, "--version"], env=env, cwd=cwd)
    if r.returncode != 0 or r.stdout.strip() != version:
        fail(f"--version of the unpacked tree answered {r.stdout!r}")
    r = run([exe, "invoke", "gateway_list"], env=env, cwd=cwd)
    if r.returncode != 0 or json.loads(r.stdout) != {"gateways": []}:
        fail(f"invoke gateway_list answered {r.returncode} {r.stdout!r} {r.stderr!r}")
    r = run([exe, "invoke", "update_install"], env=env, cwd=cwd)
    if r.returncode != 1 or r.stderr.strip() != MANAGED:
        fail(f"invoke update_install answered {r.returncode} {r.stderr!r}")

    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ReleaseHandler)
    ReleaseHandler.document = json.dumps({
        "version": "99.0.0", "notes": "Novità", "pub_date": "2025-06-01T09:30:00Z",
        "platforms": {f"linux-{os.uname().machine}": {
            "url": f"http://127.0.0.1:{web.server_address[1]}/pkg.tar.gz", "signature": "c2lnbmF0dXJl"}},
    }).encode()
    threading.Thread(target=web.serve_forever, daemon=True).start()

    port = free_port()
    serve = subprocess.Popen([str(exe), "serve", "--port", str(port)], env=dict(env, NORVA_BRIDGE_TOKEN=TOKEN),
                             cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    gateway_port = None
    try:
        if not serve.stdout.readline().startswith(f"http://127.0.0.1:{port}/#token="):
            fail("serve did not start")
        if os.readlink(f"/proc/{serve.pid}/exe") != str((root / LIB / "norva-desktop").resolve()):
            fail("serve does not run the unpacked executable")
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=30) as res:
            if b"<html" not in res.read().lower():
                fail("serve does not serve the page")
        if invoke(port, "gateway_list") != {"ok": True, "result": {"gateways": []}}:
            fail("gateway_list through serve")

        # A gateway is the resource directory's helper, the unpacked one.
        gateway_port = free_port()
        started = invoke(port, "gateway_start", {"port": gateway_port, "upstream": "http://127.0.0.1:9/v1",
                                                 "alias": "deb-check"})
        if not started.get("ok"):
            fail(f"gateway_start answered {started}")
        helpers = [exe_path for exe_path in children(serve.pid).values() if exe_path.endswith("norva-gateway")]
        if helpers != [str(helper)]:
            fail(f"the gateway runs {helpers}, not {helper}")
        with urllib.request.urlopen(f"http://127.0.0.1:{gateway_port}/health", timeout=30) as res:
            health = json.loads(res.read())
        if health.get("alias") != "deb-check":
            fail(f"gateway health {health}")

        # A newer version is reported; installing it is the package manager's job.
        checked = invoke(port, "update_check", {"cpUrl": f"http://127.0.0.1:{web.server_address[1]}", "apiKey": "k"})
        if not (checked.get("ok") and checked["result"].get("available") and checked["result"].get("version") == "99.0.0"):
            fail(f"update_check answered {checked}")
        installed = invoke(port, "update_install")
        if installed != {"ok": False, "error": MANAGED}:
            fail(f"update_install answered {installed}")
        if any(path.endswith(".tar.gz") for path in ReleaseHandler.seen):
            fail("the package was downloaded")
    finally:
        if gateway_port is not None and serve.poll() is None:
            try:
                invoke(port, "gateway_stop", {"port": gateway_port})
            except OSError:
                pass
        if serve.poll() is None:
            serve.send_signal(signal.SIGTERM)
            try:
                serve.wait(timeout=30)
            except subprocess.TimeoutExpired:
                serve.kill()
        web.shutdown()


def main():
    if not (BUILD / "norva-desktop").exists():
        fail(f"{BUILD}/norva-desktop is not built (run scripts/build first)")
    version = run([BUILD / "norva-desktop", "--version"]).stdout.strip()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="norva-deb-"))
    try:
        package = [REPO / "scripts/package", "--deb", "--build-dir", BUILD, "--out", tmp / "dist"]
        # A build with the development key is refused unless it is asked for.
        dev_pub = (REPO / "tests/fixtures/keys/dev.pub").read_bytes()
        if base64.b64encode(dev_pub) in (BUILD / "norva-desktop").read_bytes():
            r = run(package)
            if r.returncode == 0 or "development update key" not in r.stderr or list((tmp / "dist").glob("*.deb")):
                fail(f"a development build was packaged without --dev-key: {r.returncode} {r.stderr!r}")
            package.append("--dev-key")
        r = run(package)
        if r.returncode != 0:
            fail(f"scripts/package --deb failed: {r.stderr}")
        deb = pathlib.Path(r.stdout.strip().splitlines()[-1])
        fields = check_fields_and_contents(deb, version)

        root = tmp / "root"
        if run(["dpkg-deb", "-x", deb, root]).returncode != 0:
            fail("dpkg-deb -x failed")
        validators(deb, root)
        check_copyright(root)
        start_from_the_unpacked_tree(root, tmp, version)
        print(f"deb package: {deb.name}, {deb.stat().st_size} bytes; validators passed; started from the "
              f"unpacked tree.\n  Depends: {fields['Depends']}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
