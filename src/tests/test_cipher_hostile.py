"""A cipher room against a server that announces many peers: key derivations for their sender
salts hold up neither the pool's other rooms, nor Python, nor shutdown, and what the room keeps of
the peers' user data has a bound."""
import asyncio
import hashlib
import os
import threading
import time

import msgpack
import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from rooms_support import join, next_call, rpcs_from_now, room_name, voice_packets
from vesk_voice import VeskCipher, VeskCryptoPeerStatus as Status

PASSWORD = b"hostile test password"
MAGIC = b"VESK\x01Qev"
# The update kind "PeerJoined" as a variant index; a peer as [id, user_id, user_data, medias].
PEER_JOINED = 3


def master_key(password):
    return hashlib.pbkdf2_hmac("sha256", password, b"tolar_mesh_pin_deriver", 600_000, 32)


def bin_header(n):
    if n < 0x100:
        return b"\xc4" + n.to_bytes(1, "big")
    if n < 0x10000:
        return b"\xc5" + n.to_bytes(2, "big")
    return b"\xc6" + n.to_bytes(4, "big")


def user_data_envelope(salt, plaintext=b"", master=None, counter=1):
    """A user-data envelope under `salt`: sealed with `master`, or with a ciphertext that never opens."""
    head = MAGIC + b"\x93" + bin_header(len(salt)) + salt + msgpack.packb(counter) + bin_header(len(plaintext) + 16)
    if master is None:
        return head + os.urandom(len(plaintext) + 16)
    key = hashlib.pbkdf2_hmac("sha256", master, salt, 600, 32)
    nonce = counter.to_bytes(4, "little") + b"\x00\x02" + bytes(6)
    return head + AESGCM(key).encrypt(nonce, plaintext, head)


def peers_joined(peers):
    """A "RoomUpdated" of one "PeerJoined" per (peer id, user data), in compact form."""
    updates = [[PEER_JOINED, [peer, "", data, []]] for peer, data in peers]
    return msgpack.packb([2, "RoomUpdated", {"updates": updates}], use_bin_type=True)


def inject_bytes(testbed, peer, message):
    testbed.control(f"INJECT_RPC {peer} {message.hex()}")


# Peers with a sender salt of their own each: one key derivation each, 5-8 s of them on one thread.
MANY = 30_000
# After them, peers whose user data opens under PASSWORD.
OPENING = {1_000_001: b"first plain", 1_000_002: b"second plain"}


def many_salts_message():
    master = master_key(PASSWORD)
    peers = [(2_000_000 + i, user_data_envelope(os.urandom(32))) for i in range(MANY)]
    peers += [(p, user_data_envelope(os.urandom(32), text, master)) for p, text in OPENING.items()]
    return peers_joined(peers)


class LoopWatch:
    """The longest time the asyncio loop went without running a 10 ms ticker."""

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


def timed(call):
    start = time.monotonic()
    result = call()
    return result, time.monotonic() - start


async def marker(testbed, it, peer, n):
    inject_bytes(testbed, peer, msgpack.packb([2, "Marker", {"n": n}]))
    assert await next_call(it, "Marker", 60) == [2, "Marker", {"n": n}]


async def cipher_room_and_plain_room(testbed, pool, cipher):
    a, a_peer, a_media = await join(testbed, pool, room_name(), uid="a", cipher=cipher)
    b, b_peer, _ = await join(testbed, pool, room_name(), uid="b")
    return (a, a_peer, a_media, await rpcs_from_now(testbed, a, a_peer)), (b, b_peer, await rpcs_from_now(testbed, b, b_peer))


def test_many_sender_salts_hold_up_no_other_room(testbed, pools):
    """One message of 30,000 new salts: while their keys are derived, another room of the same pool
    receives; then the message arrives whole and before what followed it, the user data that opens
    in plain and the rest empty."""
    message = many_salts_message()

    async def main():
        cipher = VeskCipher(PASSWORD)
        (a, a_peer, _, a_rpcs), (b, b_peer, b_rpcs) = await cipher_room_and_plain_room(testbed, pools(), cipher)
        inject_bytes(testbed, a_peer, message)
        inject_bytes(testbed, a_peer, msgpack.packb([2, "After", {}]))
        await asyncio.sleep(0.5)  # the derivations have begun
        start = time.monotonic()
        for n in range(20):
            await marker(testbed, b_rpcs, b_peer, n)
        other_room_took = time.monotonic() - start
        update = await next_call(a_rpcs, "RoomUpdated", 120)
        after = await asyncio.wait_for(a_rpcs.__anext__(), 10)

        print(f"20 messages of another room {other_room_took:.3f} s")
        assert other_room_took < 2.0
        assert after == [2, "After", {}]
        updates = update[2]["updates"]
        assert len(updates) == MANY + len(OPENING)
        assert [u["peer"]["user_data"] for u in updates[MANY:]] == list(OPENING.values())
        assert all(u["peer"]["user_data"] == b"" for u in updates[:MANY])
        for peer in OPENING:
            assert cipher.peer_status(peer) == Status.Encrypted
        assert cipher.peer_status(2_000_000 + MANY - 1) == Status.PasswordMismatch
    asyncio.run(main())


@pytest.mark.parametrize("call", ["peer_status", "send_datagram"])
def test_python_calls_answer_while_keys_are_derived(testbed, pools, call):
    message = many_salts_message()

    async def main():
        cipher = VeskCipher(PASSWORD)
        (a, a_peer, a_media, _), _ = await cipher_room_and_plain_room(testbed, pools(), cipher)
        packet = voice_packets(a_media, 1)[0]
        watch = LoopWatch()
        inject_bytes(testbed, a_peer, message)
        await asyncio.sleep(0.5)  # the derivations have begun
        if call == "peer_status":
            _, took = timed(lambda: cipher.peer_status(next(iter(OPENING))))
        else:
            _, took = timed(lambda: a.send_datagram(packet))
        await asyncio.sleep(0.5)
        longest_stall = watch.stop()
        print(f"{call} {took:.3f} s, longest loop stall {longest_stall:.3f} s")
        assert took < 1.0
        assert longest_stall < 1.0
    asyncio.run(main())


def test_shutdown_is_bounded_while_keys_are_derived(testbed, pools):
    message = many_salts_message()

    async def main():
        pool = pools()
        a, a_peer, _ = await join(testbed, pool, room_name(), cipher=VeskCipher(PASSWORD))
        inject_bytes(testbed, a_peer, message)
        await asyncio.sleep(1.0)
        _, took = timed(pool.shutdown)
        assert took < 2.0
    asyncio.run(main())


def test_set_password_with_many_stored_peers_lets_python_run(testbed, pools):
    """Without a password every peer's envelope is stored unopened; a new password then tries each
    one under a key of its own. Meanwhile the loop runs and `peer_status` answers, and the peer
    whose user data opens is announced in plain."""
    stored = 16_000
    master = master_key(PASSWORD)
    opening_peer = 3_000_000
    peers = [(opening_peer, user_data_envelope(os.urandom(32), b"now readable", master))]
    peers += [(3_000_001 + i, user_data_envelope(os.urandom(32))) for i in range(stored)]
    message = peers_joined(peers)

    async def main():
        cipher = VeskCipher()
        a, a_peer, _ = await join(testbed, pools(), room_name(), cipher=cipher)
        it = await rpcs_from_now(testbed, a, a_peer)
        inject_bytes(testbed, a_peer, message)
        await next_call(it, "RoomUpdated", 60)
        assert cipher.peer_status(opening_peer) == Status.PasswordMismatch

        watch = LoopWatch()
        done = threading.Event()
        changing = asyncio.get_running_loop().run_in_executor(None, lambda: (cipher.set_password(PASSWORD),
                                                                              done.set()))
        await asyncio.sleep(0.5)
        assert not done.is_set(), "the sweep is expected to take longer than this"
        _, status_took = timed(lambda: cipher.peer_status(opening_peer))
        await asyncio.wait_for(changing, 60)
        longest_stall = watch.stop()

        assert status_took < 1.0
        assert longest_stall < 1.0
        assert cipher.peer_status(opening_peer) == Status.Encrypted
        announced = await next_call(it, "PeerUpdated", 10)
        assert announced[2] == {"peer_id": opening_peer, "kind": "UserDataChanged", "user_data": b"now readable"}
    asyncio.run(main())


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_what_a_room_keeps_of_peers_user_data_is_bounded(testbed, pools):
    """400 peers that never leave, each announced with 1 MiB of user data that does not open."""
    async def main():
        cipher = VeskCipher(PASSWORD)
        a, a_peer, _ = await join(testbed, pools(), room_name(), cipher=cipher)
        it = await rpcs_from_now(testbed, a, a_peer)
        big = os.urandom(1 << 20)
        before = rss_kib()
        for i in range(400):
            inject_bytes(testbed, a_peer, peers_joined([(4_000_000 + i, sealed_without_key(big))]))
            if i % 4 == 3:  # the server keeps at most 8 MiB unsent per peer
                await marker(testbed, it, a_peer, i)
        grown_mib = (rss_kib() - before) / 1024
        print(f"grown by {grown_mib:.1f} MiB")
        assert grown_mib < 100
        # Every peer keeps its status, whether or not its copy was kept.
        assert cipher.peer_status(4_000_000) == Status.PasswordMismatch
        assert cipher.peer_status(4_000_399) == Status.PasswordMismatch
    asyncio.run(main())


def sealed_without_key(ciphertext):
    """A user-data envelope of a salt of its own whose `ciphertext` never authenticates."""
    return MAGIC + b"\x93" + bin_header(32) + os.urandom(32) + b"\x01" + bin_header(len(ciphertext)) + ciphertext
