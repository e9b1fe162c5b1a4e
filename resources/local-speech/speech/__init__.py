"""Piper text-to-speech service and management tool of the Norva speech image."""
