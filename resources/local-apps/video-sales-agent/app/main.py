"""video-sales-agent: a small local web application driven by three AI endpoints.

The desktop product starts it in a container with its configuration in VSA_*
variables. At start it checks that configuration (the preflight) and exits with
status 78 when it is unusable; otherwise it serves a page on port 8765 that
shows the configuration (never the keys) and can send one test prompt to the
planner endpoint.
"""
import argparse
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EX_CONFIG = 78
PORT = 8765
ENDPOINTS = ("PLANNER", "VIDEO", "TTS")
MAX_FIELD = 512
MAX_PROMPT = 4000
MAX_BODY = 16384
STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")


# --- configuration ------------------------------------------------------------

def _endpoint_problem(url):
    """Why `url` is not a usable OpenAI-style base address, or None."""
    if not url or len(url) > MAX_FIELD or any(ord(c) < 33 for c in url):
        return "indirizzo vuoto, troppo lungo o con spazi/controlli"
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https"):
        return "schema non http/https"
    if not parts.hostname:
        return "host mancante"
    if parts.username or parts.password or parts.query or parts.fragment:
        return "credenziali, query o fragment non ammessi"
    try:
        port = parts.port
    except ValueError:
        return "porta non valida"
    if port == 0:
        return "porta 0"
    return None


def load_config(environ):
    """The endpoints and options from the environment (or the data directory)."""
    data_dir = environ.get("VSA_DATA_DIR", "/data")
    if environ.get("VSA_ENDPOINTS_FROM_ENV") == "1":
        source = {name.lower(): {
            "base_url": environ.get("VSA_%s_BASE_URL" % name, ""),
            "model": environ.get("VSA_%s_MODEL" % name, ""),
            "api_key": environ.get("VSA_%s_API_KEY" % name, ""),
        } for name in ENDPOINTS}
        source["tts_voice"] = environ.get("VSA_TTS_VOICE")
        source["h3_license_confirmed"] = environ.get("VSA_H3_LICENSE_CONFIRMED") == "true"
    else:
        # Without the desktop's variables the endpoints come from a file kept in the volume.
        path = os.path.join(data_dir, "endpoints.json")
        try:
            with open(path, encoding="utf-8") as f:
                source = json.load(f)
        except (OSError, ValueError):
            source = {}
    source["data_dir"] = data_dir
    source["logs_dir"] = environ.get("VSA_LOGS_DIR", os.path.join(data_dir, "logs"))
    return source


def preflight(config):
    """The list of problems that make the configuration unusable (empty: fine)."""
    problems = []
    for name in ENDPOINTS:
        ep = config.get(name.lower())
        if not isinstance(ep, dict):
            problems.append("%s: endpoint assente" % name)
            continue
        why = _endpoint_problem(str(ep.get("base_url") or ""))
        if why:
            problems.append("%s: %s" % (name, why))
        model = str(ep.get("model") or "").strip()
        if not model or len(model) > MAX_FIELD:
            problems.append("%s: modello assente o troppo lungo" % name)
        key = str(ep.get("api_key") or "")
        if any(ord(c) < 32 or ord(c) > 126 for c in key):
            problems.append("%s: API key non stampabile" % name)
    voice = config.get("tts_voice")
    if voice is not None and not str(voice).strip():
        problems.append("TTS: voce vuota")
    return problems


def public_view(config):
    """What the page may show: everything but the keys."""
    view = {}
    for name in ENDPOINTS:
        ep = config.get(name.lower()) or {}
        view[name.lower()] = {
            "base_url": ep.get("base_url", ""),
            "model": ep.get("model", ""),
            "api_key": "impostata" if ep.get("api_key") else "assente",
        }
    view["tts_voice"] = config.get("tts_voice")
    view["h3_license_confirmed"] = bool(config.get("h3_license_confirmed"))
    return view


# --- the planner test -----------------------------------------------------------

def ask_planner(config, prompt, opener=urllib.request.urlopen):
    """Sends one chat prompt to the planner; the answer text or an error text."""
    ep = config["planner"]
    url = ep["base_url"].rstrip("/") + "/chat/completions"
    body = json.dumps({
        "model": ep["model"].strip(),
        "messages": [{"role": "user", "content": prompt}],
        "max_tokens": 256,
    }).encode("utf-8")
    headers = {"Content-Type": "application/json"}
    if ep.get("api_key"):
        headers["Authorization"] = "Bearer " + ep["api_key"]
    request = urllib.request.Request(url, data=body, headers=headers, method="POST")
    try:
        with opener(request, timeout=60) as response:
            answer = json.loads(response.read(1 << 20).decode("utf-8"))
        return True, str(answer["choices"][0]["message"]["content"])
    except urllib.error.HTTPError as e:
        return False, "il planner ha risposto con lo stato HTTP %d" % e.code
    except (urllib.error.URLError, OSError):
        return False, "planner non raggiungibile"
    except (ValueError, KeyError, IndexError, TypeError):
        return False, "risposta del planner non leggibile"


# --- the web page -----------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    server_version = "video-sales-agent"
    config = {}
    port = PORT

    def _host_ok(self):
        # Only the loopback names the desktop publishes us on: no DNS rebinding.
        host = self.headers.get("Host", "")
        return host.split(":")[0] in ("127.0.0.1", "localhost")

    def _send(self, status, body, content_type):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'")
        self.end_headers()
        self.wfile.write(data)

    def _json(self, status, value):
        self._send(status, json.dumps(value), "application/json")

    def do_GET(self):
        if not self._host_ok():
            return self._json(421, {"error": "host non ammesso"})
        path = urllib.parse.urlsplit(self.path).path
        if path == "/api/health":
            return self._json(200, {"status": "ok"})
        if path == "/api/config":
            return self._json(200, public_view(self.config))
        static = {"/": ("index.html", "text/html; charset=utf-8"),
                  "/app.js": ("app.js", "text/javascript; charset=utf-8")}
        if path in static:
            name, kind = static[path]
            with open(os.path.join(STATIC, name), "rb") as f:
                return self._send(200, f.read(), kind)
        return self._json(404, {"error": "non trovato"})

    def do_POST(self):
        if not self._host_ok():
            return self._json(421, {"error": "host non ammesso"})
        if urllib.parse.urlsplit(self.path).path != "/api/test-prompt":
            return self._json(404, {"error": "non trovato"})
        # A JSON body and a same-origin Origin: other sites cannot spend the planner's key.
        origin = self.headers.get("Origin")
        if origin is not None and urllib.parse.urlsplit(origin).hostname not in ("127.0.0.1", "localhost"):
            return self._json(403, {"error": "origine non ammessa"})
        if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            return self._json(415, {"error": "richiesto application/json"})
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            return self._json(413, {"error": "richiesta troppo grande"})
        try:
            prompt = json.loads(self.rfile.read(length).decode("utf-8")).get("prompt", "")
        except (ValueError, AttributeError):
            return self._json(400, {"error": "JSON non valido"})
        if not isinstance(prompt, str) or not prompt.strip() or len(prompt) > MAX_PROMPT:
            return self._json(400, {"error": "prompt vuoto o troppo lungo"})
        ok, text = ask_planner(self.config, prompt)
        return self._json(200 if ok else 502, {"ok": ok, "reply" if ok else "error": text})

    def log_message(self, fmt, *args):
        # Request lines only, to stderr: no bodies, no headers, no keys.
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))


def main(argv=None):
    parser = argparse.ArgumentParser(description="video-sales-agent")
    parser.add_argument("--check", action="store_true", help="run the preflight and exit")
    parser.add_argument("--port", type=int, default=PORT)
    parser.add_argument("--bind", default="0.0.0.0")
    args = parser.parse_args(argv)

    config = load_config(os.environ)
    problems = preflight(config)
    if problems:
        for p in problems:
            sys.stderr.write("preflight: %s\n" % p)
        return EX_CONFIG
    if args.check:
        return 0
    try:
        os.makedirs(config["logs_dir"], exist_ok=True)
    except OSError:
        pass
    Handler.config = config
    server = ThreadingHTTPServer((args.bind, args.port), Handler)
    server.daemon_threads = True
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
