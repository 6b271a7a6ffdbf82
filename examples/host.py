#!/usr/bin/env python3
"""A small host application for the ostrel helpers.

It starts each helper as the protocol asks: it writes the whole request,
closes the helper's standard input, reads standard output and standard error
to their end together (so that neither pipe can fill up and stall the
helper), waits with a time limit, and counts only status 0 with a well-formed
answer as success. Everything else is a HelperFailed.

    host.py --device-key PATH [--display-size PATH --display ID]
"""

import argparse
import base64
import binascii
import json
import os
import re
import subprocess
import sys

# Generous for a slow TPM: key generation on a discrete TPM can take a second.
TIMEOUT_SECONDS = 30


class HelperFailed(Exception):
    """The helper did not give a well-formed answer with status 0."""


def run_helper(argv, request=b""):
    """Runs one helper; its standard output on status 0."""
    try:
        done = subprocess.run(argv, input=request, capture_output=True,
                              timeout=TIMEOUT_SECONDS, env={}, check=False)
    except subprocess.TimeoutExpired as e:  # the helper has been killed
        raise HelperFailed(f"{argv[0]}: no answer in {TIMEOUT_SECONDS} s") from e
    except OSError as e:
        raise HelperFailed(f"{argv[0]}: cannot start: {e}") from e
    if done.returncode != 0:
        raise HelperFailed(f"{argv[0]}: status {done.returncode}")
    return done.stdout


def _bytes(answer, member):
    text = answer.get(member)
    if not isinstance(text, str):
        raise HelperFailed(f"no {member}")
    try:
        return base64.b64decode(text, validate=True)
    except binascii.Error as e:
        raise HelperFailed(f"{member} is not Base64") from e


def _answer(out, members):
    try:
        answer = json.loads(out)
    except ValueError as e:
        raise HelperFailed("answer is not JSON") from e
    if not isinstance(answer, dict) or set(answer) - members:
        raise HelperFailed("answer is not the expected object")
    return answer


def _public_key(answer):
    point = _bytes(answer, "publicKey")
    if len(point) != 65 or point[0] != 4:
        raise HelperFailed("publicKey is not an uncompressed P-256 point")
    return point


def create_key(helper):
    """A new device key as (key data, public point), or None without a TPM."""
    answer = _answer(run_helper([helper], b'{"action":"create"}'),
                     {"secure", "key", "publicKey"})
    if answer.get("secure") is False and len(answer) == 1:
        return None
    if answer.get("secure") is not True:
        raise HelperFailed("secure is not a boolean")
    return answer["key"], _public_key(answer)


def sign(helper, key, message):
    """(public point, DER signature) of `message` (bytes) with `key`."""
    request = json.dumps({"action": "sign", "key": key,
                          "message": base64.b64encode(message).decode()})
    answer = _answer(run_helper([helper], request.encode()), {"publicKey", "signature"})
    return _public_key(answer), _bytes(answer, "signature")


# The variables through which each display server is found, and all that the
# display programs are given: for X11 the display, its cookie file and HOME
# (where the X library looks for .Xauthority without XAUTHORITY); for
# Wayland the socket and the folder it is in.
SERVER_VARIABLES = {
    "x11": ("DISPLAY", "XAUTHORITY", "HOME"),
    "wayland": ("WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"),
}


def display_environment(environ, server=None):
    """The display variables of `server` (both servers' when None) in `environ`."""
    names = SERVER_VARIABLES[server] if server else SERVER_VARIABLES["wayland"] + SERVER_VARIABLES["x11"]
    return {name: environ[name] for name in names if environ.get(name)}


def display_size(probe, display_id, environment):
    """(width, height) in millimetres, or None when the probe declines.
    `environment` holds the display variables (display_environment)."""
    try:
        done = subprocess.run([probe, str(display_id)], capture_output=True,
                              timeout=TIMEOUT_SECONDS, env=environment, check=False)
    except (subprocess.TimeoutExpired, OSError) as e:
        raise HelperFailed(f"{probe}: {e}") from e
    if done.returncode == 1 and not done.stdout:
        return None
    line = re.fullmatch(rb"(\d+\.\d{3}) (\d+\.\d{3})\n", done.stdout)
    if done.returncode != 0 or not line:
        raise HelperFailed(f"{probe}: status {done.returncode}, malformed answer")
    return float(line[1]), float(line[2])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--device-key", required=True)
    parser.add_argument("--display-size")
    parser.add_argument("--display", type=int)
    parser.add_argument("--server", choices=sorted(SERVER_VARIABLES))
    args = parser.parse_args()
    try:
        created = create_key(args.device_key)
        if created is None:
            print("no secure hardware")
        else:
            key, public = created
            public_again, signature = sign(args.device_key, key, b"hello")
            print("public key:", public.hex(), "(same on signing)" if public_again == public else "")
            print("signature:", signature.hex())
        if args.display_size and args.display:
            size = display_size(args.display_size, args.display,
                                display_environment(os.environ, args.server))
            print("display:", "declined" if size is None else "%.3f x %.3f mm" % size)
    except HelperFailed as e:
        print("failed:", e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
