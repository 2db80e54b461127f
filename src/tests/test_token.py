"""VeskTokenGenerator: access keys and signed tokens, checked with PyJWT."""
import base64
import json

import jwt
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from vesk_voice import VeskError, VeskTokenGenerator


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def public_key_of(gen):
    return Ed25519PublicKey.from_public_bytes(base64.urlsafe_b64decode(gen.public_key + "="))


@pytest.fixture(scope="module")
def gen():
    return VeskTokenGenerator.generate()


def test_generated_key_shapes(gen):
    assert (len(gen.access_key), len(gen.key_id), len(gen.public_key)) == (44, 12, 43)
    assert base64.b64decode(gen.access_key)[0] == 1
    assert VeskTokenGenerator.generate().access_key != gen.access_key


def test_round_trip_through_the_access_key(gen):
    again = VeskTokenGenerator.from_access_key(gen.access_key)
    assert (again.access_key, again.key_id, again.public_key) == (gen.access_key, gen.key_id, gen.public_key)
    assert again.sign('{"uid":"u","rid":"r"}') == gen.sign('{"uid":"u","rid":"r"}')
    assert VeskTokenGenerator.from_access_key(access_key=gen.access_key).key_id == gen.key_id


@pytest.mark.parametrize("payload", [
    {"uid": "alice", "rid": "room-1"},
    {"uid": "bob", "rid": ["a", "b"], "cid": "c-1", "x": {"nested": [1, 2.5, None, True]}},
    {"uid": "\u00e9\u4e2d\U0001F600", "rid": "r"},
])
def test_tokens_verify_in_pyjwt(gen, payload):
    token = gen.sign(json.dumps(payload))
    assert jwt.get_unverified_header(token) == {"alg": "EdDSA", "kid": gen.key_id}
    assert jwt.decode(token, public_key_of(gen), algorithms=["EdDSA"]) == payload


def test_any_text_is_signed_unchanged(gen):
    for payload in ["", "not json", '{"b":1,  "a":2}']:
        token = gen.sign(payload)
        header, body, signature = token.split(".")
        assert body == b64url(payload.encode())
        public_key_of(gen).verify(base64.urlsafe_b64decode(signature + "=="), f"{header}.{body}".encode())
    assert gen.sign("").split(".")[1] == ""


def test_changed_payload_fails_verification(gen):
    header, _, signature = gen.sign('{"uid":"u","rid":"r"}').split(".")
    body = b64url(b'{"uid":"x","rid":"r"}')
    forged = f"{header}.{body}.{signature}"
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(forged, public_key_of(gen), algorithms=["EdDSA"])
    other = VeskTokenGenerator.generate()
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(gen.sign("{}"), public_key_of(other), algorithms=["EdDSA"])


def flipped_version(gen):
    raw = base64.b64decode(gen.access_key)
    return base64.b64encode(bytes([2]) + raw[1:]).decode()


@pytest.mark.parametrize("key, text", [
    (None, "invalid access key: token is not formatted correctly"),  # version byte 2
    ("A" * 43, None),
    ("A" * 48, None),
    ("", None),
    ("!" * 44, None),
])
def test_bad_access_keys_raise_vesk_error(gen, key, text):
    with pytest.raises(VeskError) as info:
        VeskTokenGenerator.from_access_key(flipped_version(gen) if key is None else key)
    assert str(info.value).startswith("invalid access key: ") and len(info.value.args) == 1
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("call, name", [
    (lambda g: VeskTokenGenerator.from_access_key(b"x" * 44), "access_key"),
    (lambda g: VeskTokenGenerator.from_access_key(None), "access_key"),
    (lambda g: VeskTokenGenerator.from_access_key(), "access_key"),
    (lambda g: g.sign(b"{}"), "payload"),
    (lambda g: g.sign({"uid": "u"}), "payload"),
    (lambda g: VeskTokenGenerator.generate(1), "generate"),
])
def test_argument_errors(gen, call, name):
    with pytest.raises(TypeError, match=name):
        call(gen)


def test_members_are_read_only_and_documented(gen):
    for prop in ("access_key", "key_id", "public_key"):
        with pytest.raises(AttributeError):
            setattr(gen, prop, "x")
    assert VeskTokenGenerator.sign.__text_signature__ == "($self, payload)"
    assert VeskTokenGenerator.from_access_key.__text_signature__ == "(access_key)"
    assert VeskTokenGenerator.generate.__doc__.startswith("Create a new token generator with a freshly")
    assert VeskTokenGenerator.key_id.__doc__.startswith("Get the key ID.")
