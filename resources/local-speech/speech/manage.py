"""Management tool, run as `python -m speech.manage` in a one-off container.

    status                                   the voice catalogue with installed states
    install-voice <id> --accept-license      download one voice into the data volume

Prints one JSON document on standard output and exits 0 on success; on failure
it prints nothing there, says why on standard error and exits 1.
"""
import json
import sys

from speech import fetch as fetch_module
from speech import voices


def status(root=None):
    return {"model": "piper", "voices": voices.listing(root)}


def install_voice(voice_id, root=None, fetch=None):
    fetch = fetch or fetch_module.fetch
    if voice_id not in voices.CATALOGUE:
        raise ValueError("voice not in the catalogue")
    model_path, config_path = voices.files(voice_id, root)
    if not voices.installed(voice_id, root):
        model_url, config_url = voices.urls(voice_id)
        config = fetch(config_url, voices.CONFIG_LIMIT)
        voices.check_config(config)
        model = fetch(model_url, voices.MODEL_LIMIT)
        if not model:
            raise ValueError("empty voice model")
        fetch_module.write_atomically(model_path, model)
        fetch_module.write_atomically(config_path, config)
    return {"model": "piper", "voice": voice_id, "installed": voices.installed(voice_id, root)}


def main(argv, out=sys.stdout, root=None, fetch=None):
    try:
        if argv == ["status"]:
            result = status(root)
        elif len(argv) == 3 and argv[0] == "install-voice" and argv[2] == "--accept-license":
            result = install_voice(argv[1], root, fetch)
        else:
            raise ValueError("usage: status | install-voice <id> --accept-license")
    except Exception as e:  # one line for the operator; the program never shows it
        sys.stderr.write("speech.manage: %s\n" % e)
        return 1
    out.write(json.dumps(result, separators=(",", ":")) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
