"""Qwen3-TTS service and management tool of the Norva speech image."""
