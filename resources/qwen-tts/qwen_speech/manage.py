"""Management tool, run as `python -m qwen_speech.manage` in a one-off container.

    status --model <id>                       {"model", "runtime": "qwen3_tts", "installed"}
    download --model <id> --accept-license    fetch the model into the data volume

Prints one JSON document on standard output and exits 0 on success; on failure
it prints nothing there, says why on standard error and exits 1.
"""
import json
import os
import shutil
import sys
import tempfile

from qwen_speech import models


def hub_download(repo_id, target, cache_dir):
    """Fetches the allowed files of one model snapshot into `target`."""
    from huggingface_hub import snapshot_download  # only install runs need the hub client
    snapshot_download(repo_id=repo_id, local_dir=target, cache_dir=cache_dir,
                      allow_patterns=models.ALLOW_PATTERNS, ignore_patterns=models.IGNORE_PATTERNS)


def answer(model_id, root=None):
    return {"model": model_id, "runtime": models.RUNTIME, "installed": models.installed(model_id, root)}


def download(model_id, root=None, fetch=None):
    fetch = fetch or hub_download
    if models.installed(model_id, root):
        return answer(model_id, root)
    final = models.model_dir(model_id, root)
    parent = os.path.dirname(final)
    os.makedirs(parent, exist_ok=True)
    staging = tempfile.mkdtemp(dir=parent, prefix=".download-")
    try:
        fetch(models.MODELS[model_id], staging, os.path.join(root or models.data_dir(), ".cache", "hub"))
        if not any(name.endswith(".safetensors") for _, _, names in os.walk(staging) for name in names):
            raise ValueError("snapshot without weights")
        with open(os.path.join(staging, models.MARKER), "w", encoding="utf-8") as f:
            json.dump({"repository": models.MODELS[model_id]}, f)
        if os.path.isdir(final):
            shutil.rmtree(final)  # an unfinished earlier attempt: no marker
        os.replace(staging, final)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    return answer(model_id, root)


def main(argv, out=sys.stdout, root=None, fetch=None):
    try:
        if len(argv) == 3 and argv[0] == "status" and argv[1] == "--model" and argv[2] in models.MODELS:
            result = answer(argv[2], root)
        elif (len(argv) == 4 and argv[0] == "download" and argv[1] == "--model" and argv[2] in models.MODELS
              and argv[3] == "--accept-license"):
            result = download(argv[2], root, fetch)
        else:
            raise ValueError("usage: status --model <id> | download --model <id> --accept-license")
    except Exception as e:  # one line for the operator; the program never shows it
        sys.stderr.write("qwen_speech.manage: %s\n" % e)
        return 1
    out.write(json.dumps(result, separators=(",", ":")) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
