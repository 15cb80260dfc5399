"""The demo sections."""
