"""Lints the two speech Dockerfiles for what the program and the contract rely on."""
import json
import os
import re
import unittest

import imagetest

CONTROLLED = ("SPEECH_", "HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE", "CUDA_DEVICE_ORDER")
KNOWN = {"FROM", "RUN", "CMD", "LABEL", "EXPOSE", "ENV", "ADD", "COPY", "ENTRYPOINT", "VOLUME", "USER", "WORKDIR",
         "ARG", "ONBUILD", "STOPSIGNAL", "HEALTHCHECK", "SHELL"}


def instructions(path):
    """(keyword, argument text) per instruction, continuations joined, comments dropped."""
    out, pending = [], ""
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not pending and (not line.strip() or line.lstrip().startswith("#")):
                continue
            if line.endswith("\\"):
                pending += line[:-1] + " "
                continue
            text = (pending + line).strip()
            pending = ""
            keyword, _, rest = text.partition(" ")
            out.append((keyword.upper(), rest.strip()))
    return out


def env_names(arg):
    return [m.group(1) for m in re.finditer(r"(?:^|\s)([A-Za-z_][A-Za-z0-9_]*)=", arg)]


class Dockerfiles(unittest.TestCase):
    def check(self, backend, module):
        path = os.path.join(imagetest.CONTEXTS[backend], "Dockerfile")
        ins = instructions(path)
        keywords = [k for k, _ in ins]
        self.assertEqual(keywords[0], "FROM")
        self.assertTrue(set(keywords) <= KNOWN, set(keywords) - KNOWN)
        for k, arg in ins:
            if k == "FROM":
                image = arg.split()[0]
                self.assertRegex(image, r":[0-9][^:]*$", "base images carry a version tag")
                self.assertNotIn("latest", image)
            if k == "ADD":
                self.fail("ADD fetches and unpacks; use COPY")
            if k == "ENV":
                for name in env_names(arg):
                    self.assertFalse(name.startswith(CONTROLLED), name)
            if k == "COPY":
                for src in arg.split()[:-1]:
                    self.assertTrue(os.path.exists(os.path.join(imagetest.CONTEXTS[backend], src)), src)
        self.assertIn(("EXPOSE", "8789"), ins)
        entry = [a for k, a in ins if k == "ENTRYPOINT"]
        self.assertEqual(len(entry), 1)
        self.assertEqual(json.loads(entry[0]), ["python", "-m", module])  # exec form, python on PATH
        users = [a for k, a in ins if k == "USER"]
        self.assertTrue(users and users[-1] not in ("root", "0"), "the service runs unprivileged")
        self.assertLess(keywords.index("USER"), keywords.index("ENTRYPOINT"))

    def test_piper(self):
        self.check("piper", "speech.service")

    def test_qwen(self):
        self.check("qwen3_tts", "qwen_speech.service")
        base = [a for k, a in instructions(os.path.join(imagetest.CONTEXTS["qwen3_tts"], "Dockerfile")) if k == "FROM"]
        self.assertIn("cuda", base[0], "torch with CUDA for the GPU check")

    def test_requirements_are_pinned(self):
        for backend in imagetest.CONTEXTS:
            with open(os.path.join(imagetest.CONTEXTS[backend], "requirements.txt"), encoding="utf-8") as f:
                for line in f:
                    line = line.split("#")[0].strip()
                    if line:
                        self.assertRegex(line, r"^[A-Za-z0-9_.-]+==[0-9][A-Za-z0-9_.]*$")
