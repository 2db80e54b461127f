"""A cipher room against a server that announces many peers: the key derivations of their sender
salts hold up neither the pool's other rooms, nor Python, nor a close or a shutdown, and what the
room keeps of the peers' user data is bounded."""
import asyncio
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import msgpack
import pytest

from cipher_support import LoopWatch, peers_joined, rss_mib, sealed, unopenable
from rooms_support import join, next_call, rpcs_from_now, room_name, voice_packets
from vesk_voice import VeskCipher, VeskCryptoPeerStatus as Status

PASSWORD = b"hostile test password"
# Peers with a sender salt of their own each: a key derivation each, 5-8 s of them on one thread.
MANY = 30_000
# After them, peers whose user data opens under PASSWORD.
OPENING = {1_000_001: b"first plain", 1_000_002: b"second plain"}


def inject_bytes(testbed, peer, message):
    testbed.control(f"INJECT_RPC {peer} {message.hex()}")


@pytest.fixture(scope="module")
def many_salts():
    """About 3.7 MB: MANY unopenable peers, then the OPENING ones."""
    peers = [(2_000_000 + i, unopenable()) for i in range(MANY)]
    return peers_joined(peers + [(p, sealed(text, PASSWORD)) for p, text in OPENING.items()])


@pytest.fixture(scope="module")
def needing_no_key():
    """An announcement as large as many_salts' MANY peers, whose user data is no envelope and needs no key."""
    user_data = bytes(len(unopenable()))
    return peers_joined([(5_000_000 + i, user_data) for i in range(MANY)])


def timed(call):
    start = time.monotonic()
    result = call()
    return result, time.monotonic() - start


async def marker(testbed, it, peer, n):
    inject_bytes(testbed, peer, msgpack.packb([2, "Marker", {"n": n}]))
    assert await next_call(it, "Marker", 60) == [2, "Marker", {"n": n}]


def test_many_sender_salts_hold_up_no_other_room(testbed, pools, many_salts, needing_no_key):
    """While the keys of 30,000 new salts are derived, another room of the same pool receives; then
    the message arrives whole and before what followed it, the user data that opens in plain and
    the rest empty."""
    async def main():
        stall = await intake_stall(testbed, pools(), needing_no_key)
        pool = pools()
        cipher = VeskCipher(PASSWORD)
        a, a_peer, _ = await join(testbed, pool, room_name(), uid="a", cipher=cipher)
        b, b_peer, _ = await join(testbed, pool, room_name(), uid="b")
        a_rpcs = await rpcs_from_now(testbed, a, a_peer)
        b_rpcs = await rpcs_from_now(testbed, b, b_peer)
        start = time.monotonic()
        inject_bytes(testbed, a_peer, many_salts)
        inject_bytes(testbed, a_peer, msgpack.packb([2, "After", {}]))
        for n in range(20):
            await marker(testbed, b_rpcs, b_peer, n)
        other_room_took = time.monotonic() - start
        # The other room's messages all came while the keys were still being derived: the peers
        # announced last are not known yet.
        derived_after_them = cipher.peer_status(next(iter(OPENING))) == Status.Unknown
        update = await next_call(a_rpcs, "RoomUpdated", 300)
        derivations_took = time.monotonic() - start
        after = await asyncio.wait_for(a_rpcs.__anext__(), 10)

        print(f"20 messages of another room: {other_room_took:.3f} s; the derivations {derivations_took:.3f} s; "
              f"intake {stall:.3f} s")
        # The first of them waits for the pool thread's intake of the announcement.
        assert other_room_took < 2.0 + stall
        assert derived_after_them
        assert after == [2, "After", {}]
        updates = update[2]["updates"]
        assert len(updates) == MANY + len(OPENING)
        assert [u["peer"]["user_data"] for u in updates[MANY:]] == list(OPENING.values())
        assert all(u["peer"]["user_data"] == b"" for u in updates[:MANY])
        for peer in OPENING:
            assert cipher.peer_status(peer) == Status.Encrypted
        assert cipher.peer_status(2_000_000 + MANY - 1) == Status.PasswordMismatch
    asyncio.run(main())


@pytest.mark.parametrize("call", ["peer_status", "send_datagram", "close"])
def test_python_calls_and_a_close_answer_while_keys_are_derived(testbed, pools, many_salts, needing_no_key, call):
    async def main():
        stall = await intake_stall(testbed, pools(), needing_no_key) if call == "close" else 0.0
        cipher = VeskCipher(PASSWORD)
        a, a_peer, a_media = await join(testbed, pools(), room_name(), cipher=cipher)
        it = await rpcs_from_now(testbed, a, a_peer)
        packet = voice_packets(a_media, 1)[0]
        watch = LoopWatch()
        inject_bytes(testbed, a_peer, many_salts)
        # The derivations have begun: the pool thread has taken the announcement in (well within
        # 0.5 s; a build with the address sanitizer takes 1-1.5 s for it)
        await asyncio.sleep(2.0 if "libasan" in os.environ.get("LD_PRELOAD", "") else 0.5)
        # and have not ended: the peers announced last are not known yet.
        assert cipher.peer_status(next(iter(OPENING))) == Status.Unknown
        start = time.monotonic()
        if call == "peer_status":
            cipher.peer_status(next(iter(OPENING)))
        elif call == "send_datagram":
            a.send_datagram(packet)
        else:
            a.close()
            status = await next_call(it, "RoomStatusChanged", 20)
            assert status[2]["status"] == "Closed"
        took = time.monotonic() - start
        # The close was answered before the keys were derived (and their work was then dropped).
        derived_after_it = cipher.peer_status(next(iter(OPENING))) == Status.Unknown
        await asyncio.sleep(0.5)
        longest_stall = watch.stop()
        print(f"{call}: {took:.3f} s, longest loop stall {longest_stall:.3f} s, intake {stall:.3f} s")
        # The close is answered by the pool thread, which may be on the announcement's intake still.
        assert took < 1.0 + stall
        assert derived_after_it
        assert longest_stall < 1.0
    asyncio.run(main())


async def intake_stall(testbed, pool, announcement):
    """The longest time the pool thread took to pass on another room's message while a cipher room of the pool
    took in an announcement as large as the hostile one but needing no key: how long the intake of such a message
    (its decoding) keeps the pool thread from everything else, which a build without optimisation on a busy
    machine makes seconds. Measured in the same run as what it bounds."""
    a, a_peer, _ = await join(testbed, pool, room_name(), uid="a", cipher=VeskCipher(PASSWORD))
    b, b_peer, _ = await join(testbed, pool, room_name(), uid="b")
    a_rpcs = await rpcs_from_now(testbed, a, a_peer)
    b_rpcs = await rpcs_from_now(testbed, b, b_peer)
    inject_bytes(testbed, a_peer, announcement)
    arrived = asyncio.ensure_future(next_call(a_rpcs, "RoomUpdated", 300))
    longest, n = 0.0, 0
    while not arrived.done():
        start = time.monotonic()
        await marker(testbed, b_rpcs, b_peer, n)
        longest, n = max(longest, time.monotonic() - start), n + 1
    await arrived
    return longest


def test_shutdown_is_bounded_while_keys_are_derived(testbed, pools, many_salts, needing_no_key):
    """The shutdown keeps its bound while a room's keys are derived, beyond the time for which the announcement's
    intake keeps the pool thread busy (measured on another pool in the same run); the keys' work is dropped."""
    async def main():
        stall = await intake_stall(testbed, pools(), needing_no_key)
        pool = pools()
        cipher = VeskCipher(PASSWORD)
        a, a_peer, _ = await join(testbed, pool, room_name(), cipher=cipher)
        inject_bytes(testbed, a_peer, many_salts)
        await asyncio.sleep(1.0)
        assert cipher.peer_status(next(iter(OPENING))) == Status.Unknown
        _, took = timed(pool.shutdown)
        print(f"shutdown: {took:.3f} s; the announcement's intake kept the pool thread {stall:.3f} s")
        assert took < 2.0 + stall
        assert cipher.peer_status(next(iter(OPENING))) == Status.Unknown
    asyncio.run(main())


def test_set_password_with_many_stored_peers_lets_python_run(testbed, pools):
    """Without a password every peer's envelope is stored unopened; a new password then tries each
    under a key of its own. Meanwhile the loop runs and `peer_status` answers; the peer whose user
    data opens is announced in plain."""
    stored = 16_000
    opening_peer = 3_000_000
    message = peers_joined([(opening_peer, sealed(b"now readable", PASSWORD))] +
                           [(3_000_001 + i, unopenable()) for i in range(stored)])

    async def main():
        cipher = VeskCipher()
        a, a_peer, _ = await join(testbed, pools(), room_name(), cipher=cipher)
        it = await rpcs_from_now(testbed, a, a_peer)
        inject_bytes(testbed, a_peer, message)
        await next_call(it, "RoomUpdated", 60)
        assert cipher.peer_status(opening_peer) == Status.PasswordMismatch

        watch = LoopWatch()
        done = threading.Event()
        changing = asyncio.get_running_loop().run_in_executor(
            None, lambda: (cipher.set_password(PASSWORD), done.set()))
        await asyncio.sleep(0.5)
        assert not done.is_set(), "the sweep is expected to take longer than this"
        _, status_took = timed(lambda: cipher.peer_status(opening_peer))
        await asyncio.wait_for(changing, 300)
        longest_stall = watch.stop()

        print(f"peer_status during set_password: {status_took:.3f} s, longest loop stall {longest_stall:.3f} s")
        assert status_took < 1.0
        assert longest_stall < 1.0
        assert cipher.peer_status(opening_peer) == Status.Encrypted
        announced = await next_call(it, "PeerUpdated", 10)
        assert announced[2] == {"peer_id": opening_peer, "kind": "UserDataChanged", "user_data": b"now readable"}
    asyncio.run(main())


def test_what_a_room_keeps_of_peers_user_data_is_bounded(testbed, pools):
    """400 peers that never leave, each announced with 1 MiB of user data that does not open."""
    async def main():
        cipher = VeskCipher(PASSWORD)
        a, a_peer, _ = await join(testbed, pools(), room_name(), cipher=cipher)
        it = await rpcs_from_now(testbed, a, a_peer)
        ciphertext = os.urandom(1 << 20)
        before = rss_mib()
        for i in range(400):
            inject_bytes(testbed, a_peer, peers_joined([(4_000_000 + i, unopenable(ciphertext))]))
            if i % 4 == 3:  # the server keeps at most 8 MiB unsent per peer
                await marker(testbed, it, a_peer, i)
        grown_mib = rss_mib() - before
        print(f"grown by {grown_mib:.1f} MiB")
        assert grown_mib < 100
        # Every peer keeps its status, whether or not its copy was kept.
        assert cipher.peer_status(4_000_000) == Status.PasswordMismatch
        assert cipher.peer_status(4_000_399) == Status.PasswordMismatch
    asyncio.run(main())


EXIT_CHILD = textwrap.dedent("""
    # First, before the module is imported: exit-time functions that run after the module's own (they run in
    # the reverse order of their registration). The first gives the freed memory back to the system, so that
    # what was freed reads as zeros, then the second waits for the test to close this process's standard
    # input. A thread that still derived keys from what the exit let go would fail in that time.
    import ctypes
    libc = ctypes.CDLL(None)
    assert libc.__cxa_atexit(libc.getchar, None, None) == 0
    assert libc.__cxa_atexit(libc.malloc_trim, None, None) == 0
    import asyncio, json, sys, threading, time
    sys.path.insert(0, {tests!r})
    from cipher_support import peers_joined, unopenable
    from rooms_support import TestbedClient, join, room_name
    import vesk_voice as vv

    tb = TestbedClient(json.loads(sys.argv[1]))
    message = peers_joined([(2_000_000 + i, unopenable()) for i in range({many})])
    pool = vv.VeskConnectionPool()
    room, peer, _ = asyncio.run(join(tb, pool, room_name() + "-exit", cipher=vv.VeskCipher(b"exit password")))
    # A daemon thread holds the pool and the room to the end, as in a script that never calls shutdown().
    threading.Thread(target=lambda held: time.sleep(3600), args=((pool, room),), daemon=True).start()
    del pool, room
    start = time.process_time()
    tb.control(f"INJECT_RPC {{peer}} {{message.hex()}}")
    # The key thread is well into the derivations once they have taken a second of CPU time.
    deadline = time.monotonic() + 30
    while time.process_time() - start < 1.0 and time.monotonic() < deadline:
        time.sleep(0.05)
    tb.detach()
    print("leaving", flush=True)
""")

# How long the exiting process waits after its exit-time functions.
AFTER_CLEANUP_S = 0.5


def test_the_process_exits_cleanly_while_the_key_thread_derives(testbed):
    """The interpreter exits while the key thread derives the keys of 30,000 new sender salts, with the pool
    and the cipher room still alive: the process ends with status 0, quietly, also when it lingers after the
    exit-time functions, where a thread still deriving would fail. VESK_EXIT_RUNS sets the number of runs
    (2)."""
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    runs = []
    for _ in range(int(os.environ.get("VESK_EXIT_RUNS", "2"))):
        with subprocess.Popen([sys.executable, "-c", EXIT_CHILD.format(tests=tests, many=MANY),
                               json.dumps(testbed.info)], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) as p:
            out = p.stdout.readline()
            time.sleep(AFTER_CLEANUP_S)
            p.stdin.close()
            p.wait(timeout=60)
            runs.append((p.returncode, out + p.stdout.read(), p.stderr.read()))
    print("exit statuses:", [status for status, _, _ in runs])
    for status, out, err in runs:
        assert (status, out) == (0, "leaving\n"), ([s for s, _, _ in runs], err)
        assert "terminate" not in err and "Fatal" not in err, err
