"""The Piper service: offline, on port 8789 inside the container.

    GET  /v1/voices        {"model": "piper", "voices": [{id, name, language, installed}]}
    POST /v1/audio/speech  OpenAI-style: {"input", "voice", "response_format": "wav", "speed"} -> audio/wav
    GET  /health           {"status": "ok"}

Only voices already in the data volume can speak; nothing is downloaded here.
"""
import io
import json
import threading
import wave
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from speech import voices

PORT = 8789
MAX_BODY = 64 * 1024
MAX_INPUT = 4096


class RequestError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class PiperEngine:
    """Loads each installed voice once and synthesises WAV bytes with it."""

    def __init__(self, root=None):
        self.root = root
        self.lock = threading.Lock()
        self.loaded = {}

    def _voice(self, voice_id):
        with self.lock:
            if voice_id not in self.loaded:
                from piper import PiperVoice  # only the service needs the engine
                model, config = voices.files(voice_id, self.root)
                self.loaded[voice_id] = PiperVoice.load(model, config_path=config)
            return self.loaded[voice_id]

    def synthesize(self, text, voice_id, speed):
        from piper import SynthesisConfig
        voice = self._voice(voice_id)
        buf = io.BytesIO()
        with wave.open(buf, "wb") as w:
            voice.synthesize_wav(text, w, syn_config=SynthesisConfig(length_scale=1.0 / speed))
        return buf.getvalue()


def voice_answer(root=None):
    return {"model": "piper", "voices": voices.listing(root)}


def speech_request(body, root=None):
    """Checks an OpenAI-style speech request; (text, voice, speed)."""
    try:
        req = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise RequestError(400, "body is not JSON")
    if not isinstance(req, dict):
        raise RequestError(400, "body is not a JSON object")
    text = req.get("input")
    if not isinstance(text, str) or not text.strip() or len(text) > MAX_INPUT:
        raise RequestError(400, "input must be text of 1 to %d characters" % MAX_INPUT)
    voice_id = req.get("voice")
    if not isinstance(voice_id, str) or voice_id not in voices.CATALOGUE:
        raise RequestError(400, "unknown voice")
    if not voices.installed(voice_id, root):
        raise RequestError(404, "voice not installed")
    if req.get("response_format", "wav") != "wav":
        raise RequestError(400, "only wav is offered")
    speed = req.get("speed", 1.0)
    if isinstance(speed, bool) or not isinstance(speed, (int, float)) or not 0.25 <= speed <= 4.0:
        raise RequestError(400, "speed must be between 0.25 and 4.0")
    return text, voice_id, float(speed)


def make_handler(engine, root=None):
    class Handler(BaseHTTPRequestHandler):
        server_version = "norva-speech"

        def log_message(self, *args):
            pass  # the container runs without a log driver

        def _send(self, status, body, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def _json(self, status, value):
            self._send(status, json.dumps(value, separators=(",", ":")).encode(), "application/json")

        def _error(self, status, message):
            self._json(status, {"error": {"message": message, "type": "invalid_request_error"}})

        def do_GET(self):
            if self.path == "/v1/voices":
                self._json(200, voice_answer(root))
            elif self.path == "/health":
                self._json(200, {"status": "ok"})
            else:
                self._error(404, "not found")

        def do_POST(self):
            if self.path != "/v1/audio/speech":
                self._error(404, "not found")
                return
            try:
                length = int(self.headers.get("Content-Length", ""))
            except ValueError:
                self._error(411, "length required")
                return
            if length < 0 or length > MAX_BODY:
                self._error(413, "body too large")
                return
            try:
                text, voice_id, speed = speech_request(self.rfile.read(length), root)
                audio = engine.synthesize(text, voice_id, speed)
            except RequestError as e:
                self._error(e.status, str(e))
                return
            except Exception:
                self._error(500, "synthesis failed")
                return
            self._send(200, audio, "audio/wav")

    return Handler


def serve(port=PORT, engine=None, root=None):
    server = ThreadingHTTPServer(("0.0.0.0", port), make_handler(engine or PiperEngine(root), root))
    server.daemon_threads = True
    return server


def main():
    serve().serve_forever()


if __name__ == "__main__":
    main()
