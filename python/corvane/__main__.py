"""``python -m corvane``: the configuration to paste into a bug report."""

from corvane._config import show_config

show_config()
