import io
import json
import os
import sys

import imagetest

sys.path.insert(0, imagetest.CONTEXTS["qwen3_tts"])
from qwen_speech import manage, models, service  # noqa: E402

LARGE, SMALL = "qwen3-tts-customvoice-1.7b", "qwen3-tts-customvoice-0.6b"


class FakeHub:
    """Stands in for the model hub: writes a snapshot into the target."""

    def __init__(self, files=("model.safetensors", "config.json", "speech_tokenizer/model.safetensors")):
        self.calls = []
        self.files = files

    def __call__(self, repo_id, target, cache_dir):
        self.calls.append((repo_id, cache_dir))
        for name in self.files:
            path = os.path.join(target, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(name)


def run(argv, root, hub=None):
    out = io.StringIO()
    code = manage.main(argv, out=out, root=root, fetch=hub)
    return code, out.getvalue()


class Manage(imagetest.DataVolume):
    def test_status_of_each_model(self):
        for model in (LARGE, SMALL):
            with self.subTest(model=model):
                code, out = run(["status", "--model", model], self.root)
                self.assertEqual(code, 0)
                self.assertEqual(json.loads(out), {"model": model, "runtime": "qwen3_tts", "installed": False})

    def test_download_then_status(self):
        hub = FakeHub()
        code, out = run(["download", "--model", SMALL, "--accept-license"], self.root, hub)
        self.assertEqual(code, 0)
        self.assertEqual(json.loads(out), {"model": SMALL, "runtime": "qwen3_tts", "installed": True})
        self.assertEqual(hub.calls[0][0], "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice")
        self.assertTrue(hub.calls[0][1].startswith(self.root))
        self.assertTrue(os.path.isfile(os.path.join(models.model_dir(SMALL, self.root), "config.json")))
        self.assertEqual(json.loads(run(["status", "--model", SMALL], self.root)[1])["installed"], True)
        self.assertEqual(json.loads(run(["status", "--model", LARGE], self.root)[1])["installed"], False)
        # Installed already: nothing is fetched again.
        again = FakeHub()
        self.assertEqual(run(["download", "--model", SMALL, "--accept-license"], self.root, again)[0], 0)
        self.assertEqual(again.calls, [])

    def test_a_snapshot_without_weights_is_not_installed(self):
        code, out = run(["download", "--model", LARGE, "--accept-license"], self.root, FakeHub(files=("config.json",)))
        self.assertEqual((code, out), (1, ""))
        self.assertFalse(models.installed(LARGE, self.root))
        self.assertEqual(os.listdir(os.path.join(self.root, "models")), [])  # staging removed

    def test_refusals(self):
        for argv in (["download", "--model", LARGE],
                     ["download", "--model", "qwen3-tts-customvoice-1.7B", "--accept-license"],
                     ["status", "--model", "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice"],
                     ["status"]):
            with self.subTest(argv=argv):
                hub = FakeHub()
                self.assertEqual(run(argv, self.root, hub), (1, ""))
                self.assertEqual(hub.calls, [])

    def test_only_safe_files_are_asked_for(self):
        self.assertIn("*.safetensors", models.ALLOW_PATTERNS)
        for pattern in ("*.py", "*.bin", "*.pt", "*.pkl"):
            self.assertNotIn(pattern, models.ALLOW_PATTERNS)
            self.assertIn(pattern, models.IGNORE_PATTERNS)


class FakeEngine:
    def __init__(self):
        self.calls = []

    def synthesize(self, text, speaker, language):
        self.calls.append((text, speaker, language))
        return b"RIFF-fake-wave"


class Service(imagetest.DataVolume):
    def test_voice_answer_names_the_started_model_and_passes_the_check(self):
        for model in (LARGE, SMALL):
            with self.subTest(model=model):
                with imagetest.Running(service.serve(model, port=0, engine=FakeEngine())) as s:
                    status, ctype, body = s.request("GET", "/v1/voices")
                self.assertEqual((status, ctype), (200, "application/json"))
                doc = imagetest.check_voice_answer(self, body, "qwen3_tts", model)
                self.assertEqual(len(doc["data"]), 9)
                self.assertNotIn("installed", doc["data"][0])

    def test_speech_requests(self):
        engine = FakeEngine()
        with imagetest.Running(service.serve(LARGE, port=0, engine=engine)) as s:
            ok = s.request("POST", "/v1/audio/speech", json.dumps({"input": "Ciao", "voice": "Ryan", "language": "Italian"}))
            self.assertEqual(ok, (200, "audio/wav", b"RIFF-fake-wave"))
            for body in ({"input": "Ciao", "voice": "Nobody"}, {"input": "Ciao", "voice": "Ryan", "language": "Klingon"},
                         {"input": "", "voice": "Ryan"}, {"input": "Ciao", "voice": "Ryan", "response_format": "mp3"}):
                with self.subTest(body=body):
                    self.assertEqual(s.request("POST", "/v1/audio/speech", json.dumps(body))[0], 400)
        self.assertEqual(engine.calls, [("Ciao", "Ryan", "Italian")])

    def test_unknown_model_does_not_serve(self):
        with self.assertRaises(SystemExit):
            service.serve("qwen3-tts-base", port=0, engine=FakeEngine())
