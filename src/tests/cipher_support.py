"""What the cipher tests and the benchmark share: user-data envelopes as a peer (or a hostile server)
makes them, a "RoomUpdated" announcing peers, and a watch on the asyncio loop's stalls."""
import asyncio
import hashlib
import os
import time

import msgpack
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"VESK\x01Qev"
# The update kind "PeerJoined" as a variant index; a peer as [id, user_id, user_data, medias].
PEER_JOINED = 3


def bin_header(n):
    if n < 0x100:
        return b"\xc4" + n.to_bytes(1, "big")
    if n < 0x10000:
        return b"\xc5" + n.to_bytes(2, "big")
    return b"\xc6" + n.to_bytes(4, "big")


def envelope_head(salt, ciphertext_size, counter=1):
    return MAGIC + b"\x93" + bin_header(len(salt)) + salt + msgpack.packb(counter) + bin_header(ciphertext_size)


def unopenable(ciphertext=b"\x00" * 16):
    """User data of a sender salt of its own whose ciphertext never authenticates."""
    return envelope_head(os.urandom(32), len(ciphertext)) + ciphertext


def sealed(plaintext, password):
    """User data sealed as a peer with `password` seals it, under a new sender salt."""
    master = hashlib.pbkdf2_hmac("sha256", password, b"tolar_mesh_pin_deriver", 600_000, 32)
    salt = os.urandom(32)
    key = hashlib.pbkdf2_hmac("sha256", master, salt, 600, 32)
    head = envelope_head(salt, len(plaintext) + 16)
    return head + AESGCM(key).encrypt(b"\x01\x00\x00\x00\x00\x02" + bytes(6), plaintext, head)


def peers_joined(peers):
    """A "RoomUpdated" of one "PeerJoined" per (peer id, user data), in compact form."""
    updates = [[PEER_JOINED, [peer, "", data, []]] for peer, data in peers]
    return msgpack.packb([2, "RoomUpdated", {"updates": updates}], use_bin_type=True)


class LoopWatch:
    """The longest time the running asyncio loop went without running a 10 ms ticker."""

    def __init__(self):
        self.longest = 0.0
        self._task = asyncio.get_running_loop().create_task(self._tick())

    async def _tick(self):
        last = time.monotonic()
        while True:
            await asyncio.sleep(0.01)
            now = time.monotonic()
            self.longest = max(self.longest, now - last)
            last = now

    def stop(self):
        self._task.cancel()
        return self.longest


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")
