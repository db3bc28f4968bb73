#!/usr/bin/env python3
"""Computes the bridge's cryptography with python3-cryptography, independently of the C++
wrappers: reads a JSON request on standard input, writes the results as JSON."""
import base64, hashlib, hmac, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

request = json.load(sys.stdin)
def private(hex_scalar):
    return ec.derive_private_key(int(hex_scalar, 16), ec.SECP256R1())
def x963(key):
    return key.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)

client, server = private(request["client"]), private(request["server"])
shared = server.exchange(ec.ECDH(), client.public_key())
secret = HKDF(algorithm=hashes.SHA256(), length=32, salt=x963(client) + x963(server),
              info=request["info"].encode()).derive(shared)
mac = hmac.new(secret, request["codeMessage"].encode(), hashlib.sha256).digest()
code = "%06u" % (int.from_bytes(mac[:4], "big") % 1000000)
def sign(label, text):
    return base64.b64encode(hmac.new(secret, (label + "|" + text).encode(), hashlib.sha256).digest()).decode()
json.dump({
    "clientPublicKey": base64.b64encode(x963(client)).decode(),
    "clientId": hashlib.sha256(x963(client)).hexdigest(),
    "secret": secret.hex(),
    "code": code,
    "codes": ["%06u" % (int.from_bytes(hmac.new(bytes.fromhex(k), request["codeMessage"].encode(),
                                                 hashlib.sha256).digest()[:4], "big") % 1000000)
              for k in request.get("codeSecrets", [])],
    "macs": {label + "|" + text: sign(label, text) for label, text in request["macs"]},
}, sys.stdout)
