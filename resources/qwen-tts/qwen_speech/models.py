"""The two Qwen3-TTS CustomVoice models and where each lives under the data volume.

A model is installed when /data/models/<id>/ holds the completion marker, which
is written only after the whole snapshot was downloaded into a temporary
directory and renamed into place.
"""
import os

RUNTIME = "qwen3_tts"

# id -> model repository on the model hub
MODELS = {
    "qwen3-tts-customvoice-1.7b": "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice",
    "qwen3-tts-customvoice-0.6b": "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice",
}

# Weights as safetensors, configuration and tokenizer files only: no pickled
# weights and no code from the repository is ever fetched.
ALLOW_PATTERNS = ["*.json", "*.safetensors", "*.txt", "*.model", "*.tiktoken", "*.jinja"]
IGNORE_PATTERNS = ["*.py", "*.bin", "*.pt", "*.pth", "*.pkl", "*.ckpt"]

MARKER = ".norva-complete"

# The preset speakers of the CustomVoice models, with their native language.
SPEAKERS = [
    ("Vivian", "Chinese"),
    ("Serena", "Chinese"),
    ("Uncle_Fu", "Chinese"),
    ("Dylan", "Chinese"),
    ("Eric", "Chinese"),
    ("Ryan", "English"),
    ("Aiden", "English"),
    ("Ono_Anna", "Japanese"),
    ("Sohee", "Korean"),
]


def data_dir():
    return os.environ.get("SPEECH_DATA_DIR", "/data")


def model_dir(model_id, root=None):
    return os.path.join(root or data_dir(), "models", model_id)


def installed(model_id, root=None):
    return os.path.isfile(os.path.join(model_dir(model_id, root), MARKER))
