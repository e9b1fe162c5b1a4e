import io
import json
import os
import sys
import unittest
import urllib.error

import imagetest

sys.path.insert(0, imagetest.CONTEXTS["piper"])
from speech import fetch, manage, service, voices  # noqa: E402

CONFIG = json.dumps({"audio": {"sample_rate": 22050}}).encode()


class FakeSource:
    """Stands in for the voice collection; remembers what was asked."""

    def __init__(self, config=CONFIG, model=b"onnx-bytes"):
        self.calls = []
        self.config, self.model = config, model

    def __call__(self, url, limit):
        self.calls.append((url, limit))
        return self.config if url.endswith(".onnx.json") else self.model


def run(argv, root, source=None):
    out = io.StringIO()
    code = manage.main(argv, out=out, root=root, fetch=source)
    return code, out.getvalue()


class Manage(imagetest.DataVolume):
    def test_status_lists_the_catalogue_uninstalled(self):
        code, out = run(["status"], self.root)
        self.assertEqual(code, 0)
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1)
        doc = json.loads(out)
        self.assertEqual(doc["model"], "piper")
        self.assertEqual([v["id"] for v in doc["voices"]],
                         ["en_GB-alan-medium", "it_IT-paola-medium", "fr_FR-siwis-medium", "en_US-lessac-medium",
                          "it_IT-riccardo-x_low"])
        for v in doc["voices"]:
            self.assertEqual(sorted(v), ["id", "installed", "language", "name"])
            self.assertIs(v["installed"], False)

    def test_install_downloads_once_and_status_reads_it_back(self):
        source = FakeSource()
        code, out = run(["install-voice", "it_IT-paola-medium", "--accept-license"], self.root, source)
        self.assertEqual(code, 0)
        self.assertEqual(json.loads(out), {"model": "piper", "voice": "it_IT-paola-medium", "installed": True})
        urls = [u for u, _ in source.calls]
        self.assertEqual(urls, [
            voices.SOURCE_BASE + "/" + voices.SOURCE_REVISION + "/it/it_IT/paola/medium/it_IT-paola-medium.onnx.json",
            voices.SOURCE_BASE + "/" + voices.SOURCE_REVISION + "/it/it_IT/paola/medium/it_IT-paola-medium.onnx"])
        self.assertTrue(all(u.startswith("https://") for u in urls))
        model, config = voices.files("it_IT-paola-medium", self.root)
        with open(model, "rb") as f:
            self.assertEqual(f.read(), b"onnx-bytes")

        status = json.loads(run(["status"], self.root)[1])
        installed = {v["id"]: v["installed"] for v in status["voices"]}
        self.assertTrue(installed["it_IT-paola-medium"])
        self.assertFalse(installed["en_GB-alan-medium"])

        again = FakeSource()
        self.assertEqual(run(["install-voice", "it_IT-paola-medium", "--accept-license"], self.root, again)[0], 0)
        self.assertEqual(again.calls, [])

    def test_refusals_print_nothing_and_install_nothing(self):
        cases = [
            ["install-voice", "it_IT-paola-medium"],                       # no consent
            ["install-voice", "de_DE-thorsten-medium", "--accept-license"],  # not in the catalogue
            ["install-voice", "../../etc", "--accept-license"],
            ["status", "--all"],
            [],
        ]
        for argv in cases:
            with self.subTest(argv=argv):
                source = FakeSource()
                self.assertEqual(run(argv, self.root, source), (1, ""))
                self.assertEqual(source.calls, [])
        self.assertFalse(os.path.exists(os.path.join(self.root, "voices")))

    def test_a_broken_download_leaves_the_voice_uninstalled(self):
        for source in (FakeSource(config=b"{}"), FakeSource(config=b"not json"), FakeSource(model=b"")):
            with self.subTest():
                self.assertEqual(run(["install-voice", "fr_FR-siwis-medium", "--accept-license"], self.root, source),
                                 (1, ""))
                self.assertFalse(voices.installed("fr_FR-siwis-medium", self.root))
        d = voices.voice_dir("fr_FR-siwis-medium", self.root)
        self.assertEqual(os.listdir(d) if os.path.isdir(d) else [], [])


class Fetch(unittest.TestCase):
    def test_only_https(self):
        with self.assertRaises(ValueError):
            fetch.fetch("http://example.invalid/voice.onnx", 10)

    def test_redirects_never_leave_https(self):
        handler = fetch.HttpsOnlyRedirects()
        with self.assertRaises(urllib.error.HTTPError):
            handler.redirect_request(None, None, 302, "Found", {}, "http://example.invalid/x")


class FakeEngine:
    def __init__(self):
        self.calls = []

    def synthesize(self, text, voice_id, speed):
        self.calls.append((text, voice_id, speed))
        return b"RIFF-fake-wave"


class Service(imagetest.DataVolume):
    def serve(self, engine):
        return imagetest.Running(service.serve(port=0, engine=engine, root=self.root))

    def test_voice_answer_passes_the_programs_check(self):
        run(["install-voice", "en_US-lessac-medium", "--accept-license"], self.root, FakeSource())
        with self.serve(FakeEngine()) as s:
            status, ctype, body = s.request("GET", "/v1/voices")
        self.assertEqual((status, ctype), (200, "application/json"))
        doc = imagetest.check_voice_answer(self, body, "piper", "piper")
        self.assertEqual([v["id"] for v in doc["voices"] if v["installed"]], ["en_US-lessac-medium"])

    def test_speech_requests(self):
        run(["install-voice", "it_IT-paola-medium", "--accept-license"], self.root, FakeSource())
        engine = FakeEngine()
        with self.serve(engine) as s:
            ok = s.request("POST", "/v1/audio/speech",
                           json.dumps({"model": "piper", "input": "Ciao", "voice": "it_IT-paola-medium", "speed": 2}))
            self.assertEqual(ok, (200, "audio/wav", b"RIFF-fake-wave"))
            self.assertEqual(engine.calls, [("Ciao", "it_IT-paola-medium", 2.0)])
            for body, status in [
                ({"input": "Ciao", "voice": "en_GB-alan-medium"}, 404),   # not installed
                ({"input": "Ciao", "voice": "nobody"}, 400),
                ({"input": "", "voice": "it_IT-paola-medium"}, 400),
                ({"input": "x" * 4097, "voice": "it_IT-paola-medium"}, 400),
                ({"input": "Ciao", "voice": "it_IT-paola-medium", "speed": 10}, 400),
                ({"input": "Ciao", "voice": "it_IT-paola-medium", "response_format": "mp3"}, 400),
                ([1, 2], 400),
            ]:
                with self.subTest(body=body):
                    got = s.request("POST", "/v1/audio/speech", json.dumps(body))
                    self.assertEqual(got[0], status)
                    self.assertIn("error", json.loads(got[2]))
            self.assertEqual(s.request("POST", "/v1/audio/speech", b"{", {"Content-Length": "1"})[0], 400)
            self.assertEqual(s.request("POST", "/v1/audio/speech", b"x" * 70000)[0], 413)
            self.assertEqual(s.request("GET", "/nope")[0], 404)
        self.assertEqual(len(engine.calls), 1)


if __name__ == "__main__":
    unittest.main()
