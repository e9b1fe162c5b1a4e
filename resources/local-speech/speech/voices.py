"""The installable Piper voices and where each one lives under the data volume.

A voice is installed when both of its files are in /data/voices/<id>/. They are
written under temporary names and renamed into place, the model first and its
configuration last, so a half-finished download never counts as installed.
"""
import json
import os

# Download source: the Piper voice collection, one pinned revision.
SOURCE_BASE = "https://huggingface.co/rhasspy/piper-voices/resolve"
SOURCE_REVISION = "main"

# id -> (display name, language, path of the files inside the collection)
CATALOGUE = {
    "en_GB-alan-medium": ("Alan", "en_GB", "en/en_GB/alan/medium"),
    "it_IT-paola-medium": ("Paola", "it_IT", "it/it_IT/paola/medium"),
    "fr_FR-siwis-medium": ("Siwis", "fr_FR", "fr/fr_FR/siwis/medium"),
    "en_US-lessac-medium": ("Lessac", "en_US", "en/en_US/lessac/medium"),
    "it_IT-riccardo-x_low": ("Riccardo", "it_IT", "it/it_IT/riccardo/x_low"),
}

MODEL_LIMIT = 256 * 1024 * 1024   # the largest medium voice is about 75 MB
CONFIG_LIMIT = 1024 * 1024


def data_dir():
    return os.environ.get("SPEECH_DATA_DIR", "/data")


def voice_dir(voice_id, root=None):
    return os.path.join(root or data_dir(), "voices", voice_id)


def files(voice_id, root=None):
    """(model path, config path) of an installed voice."""
    d = voice_dir(voice_id, root)
    return os.path.join(d, voice_id + ".onnx"), os.path.join(d, voice_id + ".onnx.json")


def installed(voice_id, root=None):
    model, config = files(voice_id, root)
    return os.path.isfile(model) and os.path.isfile(config)


def urls(voice_id):
    path = CATALOGUE[voice_id][2]
    base = "%s/%s/%s/%s" % (SOURCE_BASE, SOURCE_REVISION, path, voice_id)
    return base + ".onnx", base + ".onnx.json"


def listing(root=None):
    """Every catalogue voice with its installed state, in catalogue order."""
    out = []
    for voice_id, (name, language, _) in CATALOGUE.items():
        out.append({"id": voice_id, "name": name, "language": language, "installed": installed(voice_id, root)})
    return out


def check_config(data):
    """A voice configuration must be a JSON object naming its sample rate."""
    cfg = json.loads(data.decode("utf-8"))
    rate = cfg.get("audio", {}).get("sample_rate") if isinstance(cfg, dict) else None
    if not isinstance(rate, int) or rate <= 0:
        raise ValueError("voice configuration without a sample rate")
    return cfg
