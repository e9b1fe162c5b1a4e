"""Shared bits of the speech image tests: the build contexts on the import path,
a temporary data volume, a service on a free loopback port, and the voice
answer check the program applies."""
import http.client
import json
import os
import re
import shutil
import tempfile
import threading
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
CONTEXTS = {"piper": os.path.join(ROOT, "resources", "local-speech"),
            "qwen3_tts": os.path.join(ROOT, "resources", "qwen-tts")}


class DataVolume(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="speech-data-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Running:
    """A service's server on 127.0.0.1 with a free port, for one test."""

    def __init__(self, server):
        self.server = server
        self.thread = threading.Thread(target=server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def request(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.server.server_address[1], timeout=10)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.getheader("Content-Type"), r.read()


ID = re.compile(r"^[A-Za-z0-9._-]{1,512}$")


def check_voice_answer(test, body, backend, model):
    """The program's check of a /v1/voices answer (what it accepts, it shows)."""
    test.assertLessEqual(len(body), 65536)
    doc = json.loads(body)
    test.assertEqual(doc["model"], model)
    voices = doc["voices" if backend == "piper" else "data"]
    test.assertIsInstance(voices, list)
    test.assertLessEqual(len(voices), 64)
    for v in voices:
        test.assertRegex(v["id"], ID)
        if backend == "piper":
            test.assertIsInstance(v["installed"], bool)
        elif "installed" in v:
            test.assertIsInstance(v["installed"], bool)
        for key in ("name", "language"):
            if key in v:
                test.assertIsInstance(v[key], str)
                test.assertLessEqual(len(v[key].encode()), 512)
                test.assertFalse(any(ord(ch) < 32 or 127 <= ord(ch) <= 159 for ch in v[key]))
    return doc
