"""Headless Chromium for the browser tests: its flags, and the WebDriver service reached at
127.0.0.1."""
import os

from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common import utils


class LoopbackService(Service):
    """The driver reached at 127.0.0.1: Selenium's "localhost" does not resolve on a machine
    without /etc/hosts (a fresh debootstrap root has none)."""

    @property
    def service_url(self):
        return f"http://127.0.0.1:{self.port}"

    def is_connectable(self):
        return utils.is_connectable(self.port, host="127.0.0.1")


def chromium_flags(profile, window_size):
    """Chromium's flags for a test: headless, quiet, its own profile, a window of
    `window_size` ("WIDTH,HEIGHT")."""
    flags = [
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        f"--user-data-dir={profile}",
        f"--window-size={window_size}",
        # A container's /dev/shm can be too small for the renderer.
        "--disable-dev-shm-usage",
    ]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return flags
