"""Independent checks of our tokens with PyJWT and the cryptography package.

verify PUBLIC_KEY TOKEN      print {"header", "claims"} of a token that verifies, or INVALID_SIGNATURE
sign SEED_HEX KID PAYLOAD    print an EdDSA token of the JSON payload with "kid" in its header
keyid PUBLIC_KEY             print the key id of a public key (URL-safe Base64 without padding)
"""
import base64
import hashlib
import json
import sys

import jwt
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey


def public_key_bytes(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def verify(public_key, token):
    key = Ed25519PublicKey.from_public_bytes(public_key_bytes(public_key))
    try:
        claims = jwt.decode(token, key, algorithms=["EdDSA"],
                            options={"verify_aud": False, "verify_exp": False, "verify_nbf": False})
    except jwt.InvalidSignatureError:
        return "INVALID_SIGNATURE"
    return json.dumps({"header": jwt.get_unverified_header(token), "claims": claims}, sort_keys=True)


def sign(seed_hex, kid, payload):
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))
    return jwt.encode(json.loads(payload), key, algorithm="EdDSA", headers={"kid": kid})


def keyid(public_key):
    digest = hashlib.sha512(public_key_bytes(public_key)).digest()
    folded = bytearray(8)
    for i, b in enumerate(digest):
        folded[i % 8] ^= b
    return base64.b64encode(b"\x01" + bytes(folded)).decode()


if __name__ == "__main__":
    command, *args = sys.argv[1:]
    print({"verify": verify, "sign": sign, "keyid": keyid}[command](*args))
