#!/usr/bin/env python3
"""Reads the provider's passkey answers the way a relying party would, with libraries of their
own: python3-cbor2 decodes attestation objects and their COSE keys, python3-cryptography checks
assertion signatures. Input: one JSON object on stdin; output: one JSON object with what was
found, or {"error": ...}.

  {"attestationObject": b64url}                  -> fmt, attStmt, flags, counter, credential, key
  {"x": b64url, "y": b64url, "authenticatorData": b64url, "clientDataHash": b64url,
   "signature": b64url}                          -> {"valid": bool}
"""
import base64
import json
import struct
import sys

import cbor2
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def public_key(x, y):
    if len(x) != 32 or len(y) != 32:
        raise ValueError("coordinates are not 32 bytes")
    return ec.EllipticCurvePublicNumbers(int.from_bytes(x, "big"), int.from_bytes(y, "big"), ec.SECP256R1()).public_key()


def attestation(obj):
    decoded = cbor2.loads(unb64(obj["attestationObject"]))
    auth = decoded["authData"]
    flags = auth[32]
    counter = struct.unpack(">I", auth[33:37])[0]
    out = {"fmt": decoded["fmt"], "attStmt": decoded["attStmt"], "keys": sorted(decoded.keys()),
           "rpIdHash": b64(auth[:32]), "flags": flags, "counter": counter}
    if flags & 0x40:
        aaguid = auth[37:53]
        length = struct.unpack(">H", auth[53:55])[0]
        credential = auth[55:55 + length]
        rest = auth[55 + length:]
        cose = cbor2.loads(rest)
        out.update({"aaguid": aaguid.hex(), "credentialID": b64(credential),
                    "trailing": len(rest) - len(cbor2.dumps(cose)),
                    "cose": {str(k): v for k, v in cose.items() if k in (1, 3, -1)},
                    "x": b64(cose[-2]), "y": b64(cose[-3])})
        public_key(cose[-2], cose[-3])  # raises when the point is not on the curve
    return out


def assertion(obj):
    key = public_key(unb64(obj["x"]), unb64(obj["y"]))
    signed = unb64(obj["authenticatorData"]) + unb64(obj["clientDataHash"])
    try:
        key.verify(unb64(obj["signature"]), signed, ec.ECDSA(hashes.SHA256()))
        return {"valid": True}
    except InvalidSignature:
        return {"valid": False}


def main():
    obj = json.load(sys.stdin)
    try:
        result = attestation(obj) if "attestationObject" in obj else assertion(obj)
    except Exception as error:  # the test shows what failed
        result = {"error": f"{type(error).__name__}: {error}"}
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
