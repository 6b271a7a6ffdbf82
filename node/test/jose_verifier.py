#!/usr/bin/python3
# An independent verifier of the package's JOSE forms, on Debian's PyJWT and
# python3-cryptography: nothing here shares code with the package. It reads
# a JSON array of checks on standard input and writes a JSON array of their
# outcomes, in order. Each check names the device key's X9.63 point (Base64)
# and is one of:
#   {"kind":"jwk", "point"}               -> {"jwk": the point's JWK, from its numbers}
#   {"kind":"jws", "point", "jws"}        -> {"header", "payload" (Base64)} or {"error"}
#   {"kind":"dpop", "point", "jws", "htm", "htu", "nonce"?, "accessToken"?}
#                                         -> {"header", "claims"} or {"error"}
#   {"kind":"der", "point", "message", "signature"}
#                                         -> {"valid": bool}  (DER over SHA-256)
#   {"kind":"sign", "message", "shape"}   -> {"point", "signature"}: a new key's
#                                            DER signature whose r or s is of
#                                            `shape` (see shaped below)
import base64
import hashlib
import json
import sys
import time

import jwt
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decoded(text):
    if "=" in text:
        raise ValueError("padding in base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def point_key(point):
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(point))


def jwk_of(key):
    numbers = key.public_numbers()
    return {"kty": "EC", "crv": "P-256", "x": b64url(numbers.x.to_bytes(32, "big")),
            "y": b64url(numbers.y.to_bytes(32, "big"))}


def jws(check):
    token = check["jws"]
    parts = token.split(".")
    if len(parts) != 3 or len(b64url_decoded(parts[2])) != 64:
        raise ValueError("not a compact JWS with a 64-byte signature")
    decoded = jwt.api_jws.PyJWS().decode_complete(token, key=point_key(check["point"]),
                                                   algorithms=["ES256"])
    return {"header": decoded["header"], "payload": base64.b64encode(decoded["payload"]).decode()}


def dpop(check):
    token = check["jws"]
    header = jwt.get_unverified_header(token)
    if header.get("typ") != "dpop+jwt" or header.get("alg") != "ES256":
        raise ValueError("not a DPoP header")
    if set(header["jwk"]) != {"kty", "crv", "x", "y"}:
        raise ValueError("the jwk is not a bare public key")
    # The proof verifies under the key in its own header, which is the
    # device key's.
    if header["jwk"] != jwk_of(point_key(check["point"])):
        raise ValueError("the jwk is not the device key")
    key = jwt.PyJWK(header["jwk"], algorithm="ES256").key
    claims = jwt.decode(token, key=key, algorithms=["ES256"],
                        options={"require": ["jti", "htm", "htu", "iat"]})
    if len(b64url_decoded(claims["jti"])) < 12:
        raise ValueError("jti has fewer than 96 bits")
    if claims["htm"] != check["htm"] or claims["htu"] != check["htu"]:
        raise ValueError("htm or htu is not the request's")
    if abs(claims["iat"] - time.time()) > 60:
        raise ValueError("iat is not now")
    if claims.get("nonce") != check.get("nonce"):
        raise ValueError("nonce is not the server's")
    token_given = check.get("accessToken")
    ath = b64url(hashlib.sha256(token_given.encode("ascii")).digest()) if token_given else None
    if claims.get("ath") != ath:
        raise ValueError("ath is not the access token's")
    return {"header": header, "claims": claims}


def der(check):
    try:
        point_key(check["point"]).verify(base64.b64decode(check["signature"]),
                                         base64.b64decode(check["message"]),
                                         ec.ECDSA(hashes.SHA256()))
        return {"valid": True}
    except InvalidSignature:
        return {"valid": False}


# Whether the integer `value`'s DER encoding has the shape: "r-zero" or
# "s-zero" a leading zero byte (33 bytes), "r-short" or "s-short" fewer than
# 32 bytes.
def shaped(shape, r, s):
    value = r if shape[0] == "r" else s
    size = (value.bit_length() + 8) // 8  # DER's: a sign bit included
    return size == 33 if shape.endswith("zero") else size < 32


def sign(check):
    key = ec.generate_private_key(ec.SECP256R1())
    message = base64.b64decode(check["message"])
    while True:
        signature = key.sign(message, ec.ECDSA(hashes.SHA256()))
        if shaped(check["shape"], *decode_dss_signature(signature)):
            break
    point = key.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
    return {"point": base64.b64encode(point).decode(), "signature": base64.b64encode(signature).decode()}


def outcome(check):
    kind = check["kind"]
    if kind == "jwk":
        return {"jwk": jwk_of(point_key(check["point"]))}
    if kind == "der":
        return der(check)
    if kind == "sign":
        return sign(check)
    try:
        return jws(check) if kind == "jws" else dpop(check)
    except (jwt.PyJWTError, ValueError) as e:
        return {"error": f"{type(e).__name__}: {e}"}


json.dump([outcome(check) for check in json.load(sys.stdin)], sys.stdout)
