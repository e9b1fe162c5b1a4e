"""The Qwen3-TTS service: offline, on port 8789 inside the container, GPU 0.

    GET  /v1/voices        {"model": <SPEECH_MODEL_ID>, "object": "list", "data": [{id, name, language}]}
    POST /v1/audio/speech  OpenAI-style: {"input", "voice", "response_format": "wav", "language"} -> audio/wav
    GET  /health           {"status": "ok"}

The model comes from the data volume only; nothing is downloaded here.
"""
import io
import json
import os
import threading
import wave
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from qwen_speech import models

PORT = 8789
MAX_BODY = 64 * 1024
MAX_INPUT = 4096
LANGUAGES = {"Auto", "Chinese", "English", "Japanese", "Korean", "German", "French", "Russian", "Portuguese",
             "Spanish", "Italian"}


class RequestError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class QwenEngine:
    """Loads the model once from the data volume and synthesises WAV bytes."""

    def __init__(self, model_id, root=None):
        self.model_id = model_id
        self.root = root
        self.lock = threading.Lock()
        self.model = None

    def _model(self):
        with self.lock:
            if self.model is None:
                import torch
                from qwen_tts import Qwen3TTSModel
                self.model = Qwen3TTSModel.from_pretrained(models.model_dir(self.model_id, self.root),
                                                           device_map="cuda:0", dtype=torch.bfloat16)
            return self.model

    def synthesize(self, text, speaker, language):
        import numpy as np
        model = self._model()
        with self.lock:  # one generation at a time on the GPU
            wavs, rate = model.generate_custom_voice(text=text, language=language, speaker=speaker)
        samples = np.clip(np.asarray(wavs[0], dtype=np.float32), -1.0, 1.0)
        buf = io.BytesIO()
        with wave.open(buf, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(int(rate))
            w.writeframes((samples * 32767.0).astype("<i2").tobytes())
        return buf.getvalue()


def voice_answer(model_id):
    return {"model": model_id, "object": "list",
            "data": [{"id": name, "name": name.replace("_", " "), "language": lang} for name, lang in models.SPEAKERS]}


def speech_request(body):
    """Checks an OpenAI-style speech request; (text, speaker, language)."""
    try:
        req = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise RequestError(400, "body is not JSON")
    if not isinstance(req, dict):
        raise RequestError(400, "body is not a JSON object")
    text = req.get("input")
    if not isinstance(text, str) or not text.strip() or len(text) > MAX_INPUT:
        raise RequestError(400, "input must be text of 1 to %d characters" % MAX_INPUT)
    speaker = req.get("voice")
    if speaker not in {name for name, _ in models.SPEAKERS}:
        raise RequestError(400, "unknown voice")
    language = req.get("language", "Auto")
    if language not in LANGUAGES:
        raise RequestError(400, "unknown language")
    if req.get("response_format", "wav") != "wav":
        raise RequestError(400, "only wav is offered")
    return text, speaker, language


def make_handler(engine, model_id):
    class Handler(BaseHTTPRequestHandler):
        server_version = "norva-qwen-tts"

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
                self._json(200, voice_answer(model_id))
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
                text, speaker, language = speech_request(self.rfile.read(length))
                audio = engine.synthesize(text, speaker, language)
            except RequestError as e:
                self._error(e.status, str(e))
                return
            except Exception:
                self._error(500, "synthesis failed")
                return
            self._send(200, audio, "audio/wav")

    return Handler


def serve(model_id, port=PORT, engine=None, root=None):
    if model_id not in models.MODELS:
        raise SystemExit("qwen_speech.service: SPEECH_MODEL_ID names no known model")
    server = ThreadingHTTPServer(("0.0.0.0", port), make_handler(engine or QwenEngine(model_id, root), model_id))
    server.daemon_threads = True
    return server


def main():
    serve(os.environ.get("SPEECH_MODEL_ID", "")).serve_forever()


if __name__ == "__main__":
    main()
