#!/usr/bin/env python3
"""The example host against the built helpers: the device-key helper on a
software TPM, the probe on the tests' X server, and helpers that misbehave.

    host_test.py DEVICE_KEY_HELPER PROBE DISPLAY
"""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host  # noqa: E402

HELPER, PROBE, DISPLAY = sys.argv[1:4]
del sys.argv[1:4]

P256_SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")


def verifies(public, signature, message):
    with tempfile.TemporaryDirectory() as d:
        for name, data in (("pub.der", P256_SPKI_PREFIX + public), ("sig", signature),
                           ("msg", message)):
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        subprocess.run(["openssl", "pkey", "-pubin", "-inform", "DER", "-in", f"{d}/pub.der",
                        "-out", f"{d}/pub.pem"], check=True, capture_output=True)
        return subprocess.run(["openssl", "dgst", "-sha256", "-verify", f"{d}/pub.pem",
                               "-signature", f"{d}/sig", f"{d}/msg"],
                              capture_output=True).returncode == 0


def xrandr(*args):
    # A change of the outputs says its dots per inch, so that the screen's
    # size in millimetres, which xrandr otherwise works out anew from the
    # last one at each change, cannot have shrunk to 0 over the changes that
    # earlier tests made on this server (the server refuses a size of 0 mm).
    if "--output" in args:
        args = ("--dpi", "96", *args)
    return subprocess.run(["xrandr", *args], env={"DISPLAY": DISPLAY}, check=True,
                          capture_output=True, text=True).stdout


class Host(unittest.TestCase):
    def test_creates_and_signs(self):
        key, public = host.create_key(HELPER)
        signed_public, signature = host.sign(HELPER, key, b"hello")
        self.assertEqual(signed_public, public)
        self.assertTrue(verifies(public, signature, b"hello"))

    def test_refused_request_fails(self):
        with self.assertRaises(host.HelperFailed):
            host.sign(HELPER, "not a key", b"hello")

    def test_misbehaving_helpers_fail(self):
        host.TIMEOUT_SECONDS = 1
        try:
            for helper in ("/bin/echo", "/nonexistent/helper"):
                with self.assertRaises(host.HelperFailed):
                    host.create_key(helper)
            with self.assertRaises(host.HelperFailed):  # never answers
                host.run_helper(["/bin/sleep", "30"])
        finally:
            host.TIMEOUT_SECONDS = 30

    def test_display_size(self):
        xrandr("--output", "DUMMY0", "--mode", "1024x768")
        xrandr("--output", "DUMMY0", "--set", "WIDTH_MM", "600", "--set", "HEIGHT_MM", "340")
        verbose = xrandr("--verbose")
        output = verbose[verbose.index("\nDUMMY0 "):]
        ident = int(output.split("Identifier:")[1].split()[0], 16)
        env = host.display_environment({"DISPLAY": DISPLAY, "WAYLAND_DISPLAY": "wayland-absent",
                                        "SECRET": "not for the probe"}, "x11")
        self.assertEqual(env, {"DISPLAY": DISPLAY})
        self.assertEqual(host.display_size(PROBE, ident, env), (600.0, 340.0))
        self.assertIsNone(host.display_size(PROBE, 4294967295, env))


if __name__ == "__main__":
    unittest.main(verbosity=2)
