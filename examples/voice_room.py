"""Two peers in one voice room on the local media server.

Alice and Bob join one room, each through a connection pool of their own, with the same room
password. Alice speaks a one-second 440 Hz tone, one 20 ms datagram at a time; Bob decodes
what he receives and takes 20 ms of sound from his decoder every 20 ms, as a sound card
would. Each sends the other one room message. Then both rooms close and the pools shut down.

From the repository's root, once the project is built (scripts/demo or scripts/setup):

    PYTHONPATH=build/python /usr/bin/python3 examples/voice_room.py

The program starts the local media server (build/testbed/vesk-testbed, see testbed/README.md;
another path of it may be given as the argument) and stops it at the end. It exits with status 1 when Bob did not hear the tone, a message did
not arrive or the peers did not see each other as encrypted.
"""
import asyncio
import json
import math
import statistics
import subprocess
import sys
import time

import vesk_voice as vv

RATE = 48000             # samples per second, mono
BLOCK = RATE // 50       # 20 ms of samples
ROOM = "example-room"
PASSWORD = "a room password"


def room_token(generator, uid):
    # The claims a token needs: who ("uid") and which room ("rid"); "exp" (seconds since
    # 1970) is optional. The gateway takes this token and answers with the media server's.
    claims = {"uid": uid, "rid": ROOM, "exp": int(time.time()) + 600}
    return generator.sign(json.dumps(claims))


def tone(seconds, hz):
    # Samples are floats in [-1, 1].
    return [0.3 * math.sin(2 * math.pi * hz * i / RATE) for i in range(round(seconds * RATE))]


async def voice_in(datagrams, decoders):
    # Received voice into one decoder per media id. None comes once the room object is freed.
    async for dgram in datagrams:
        if dgram is None:
            break
        if dgram.media_id not in decoders:
            config = vv.VeskAudioDecoderConfig(media_id=dgram.media_id, sample_rate=RATE)
            decoders[dgram.media_id] = vv.VeskDecoder(config)
        decoders[dgram.media_id].push(dgram.data)


async def messages_in(name, rpcs, received):
    # The server's messages and the room's own status reports, in arrival order. The loop
    # ends on "Closed": the room has closed for good, and no more items come.
    async for rpc in rpcs:
        if rpc is None:
            break
        if rpc[1] == "MessageReceived":
            print(f"{name} got from peer {rpc[2]['sender_peer_id']}: {rpc[2]['message']!r}")
            received.append(rpc[2]["message"])
        elif rpc[1] == "RoomStatusChanged" and rpc[2]["status"] == "Closed":
            print(f"{name}'s room closed: {rpc[2].get('message')}")
            break


async def voice_room(gateway_url, access_key):
    generator = vv.VeskTokenGenerator.from_access_key(access_key)
    # Making a cipher derives its key from the password (0.1-0.2 s). That call releases the
    # interpreter lock, so a thread keeps the event loop going meanwhile. One cipher per room.
    alice_cipher = await asyncio.to_thread(vv.VeskCipher, PASSWORD)
    bob_cipher = await asyncio.to_thread(vv.VeskCipher, PASSWORD)

    async with vv.VeskConnectionPool() as alice_pool, vv.VeskConnectionPool() as bob_pool:
        alice = alice_pool.join_room(gateway_url, room_token(generator, "alice"), cipher=alice_cipher)
        bob = bob_pool.join_room(gateway_url, room_token(generator, "bob"), cipher=bob_cipher)
        # joined() raises VeskError when the join fails: after about 30 s (three attempts)
        # while the gateway, "CONNECT" or "Hello" go unanswered, and after 10 s (one attempt)
        # when "JoinRoom" goes unanswered or the server never confirms the join.
        alice_id, alice_media_ids = await asyncio.wait_for(alice.joined(), 40)
        bob_id, _ = await asyncio.wait_for(bob.joined(), 40)
        print(f"alice is peer {alice_id} (media ids {alice_media_ids}), bob is peer {bob_id}")

        # Readers run as tasks and hold the rooms' iterators, not the rooms.
        decoders = {}
        alice_got, bob_got = [], []
        bob_voice = asyncio.create_task(voice_in(bob.datagrams(), decoders))
        alice_messages = asyncio.create_task(messages_in("alice", alice.rpcs(), alice_got))
        bob_messages = asyncio.create_task(messages_in("bob", bob.rpcs(), bob_got))

        # Each cipher learns the other peer's status from the peer's announced data.
        for _ in range(100):
            statuses = (alice_cipher.peer_status(bob_id), bob_cipher.peer_status(alice_id))
            if vv.VeskCryptoPeerStatus.Unknown not in statuses:
                break
            await asyncio.sleep(0.1)
        print(f"alice sees bob as {statuses[0]}, bob sees alice as {statuses[1]}")

        # Every 20 ms: Alice encodes one block and sends its datagram; Bob plays 20 ms.
        encoder = vv.VeskEncoder(vv.VeskAudioEncoderConfig(sample_rate=RATE))
        samples = tone(1.0, 440)
        heard = []
        sent = 0
        loop = asyncio.get_running_loop()
        start = loop.time()
        for k in range(len(samples) // BLOCK + 15):  # 15 more ticks let the last blocks play
            await asyncio.sleep(start + k * 0.020 - loop.time())
            encoder.push(samples[k * BLOCK:(k + 1) * BLOCK] or [0.0] * BLOCK)
            # Read media_ids for every block: a rejoin gives the room new ones, and datagrams
            # with old ones reach nobody. It is None while the room joins again.
            while (ids := alice.media_ids) and (packet := encoder.pop(ids)) is not None:
                alice.send_datagram(packet[0])  # (datagram, silence_changed, is_silent)
                sent += 1
            for decoder in decoders.values():
                audio, is_silent = decoder.pop(BLOCK)
                heard.extend(audio)
        print(f"alice sent {sent} datagrams; bob played {len(heard) / RATE:.2f} s")

        # Room messages are MessagePack-RPC messages as Python lists.
        alice.send_rpc([2, "SendMessage", {"message": b"hello bob"}])  # to every other peer
        bob.send_rpc([2, "SendMessage", {"message": b"hello alice", "target_peer_ids": [alice_id]}])
        for _ in range(100):
            if alice_got and bob_got:
                break
            await asyncio.sleep(0.1)

        alice.close()
        bob.close()
        await asyncio.wait_for(asyncio.gather(alice_messages, bob_messages), 10)
        del alice, bob  # frees the rooms: their iterators give None and the voice reader ends
        await asyncio.wait_for(bob_voice, 10)
    return statuses, heard, alice_got, bob_got


def sound_of(samples):
    """How long the sound in `samples` lasts (s) and its pitch (Hz): the median of the zero-crossing
    rates of its loud 20 ms blocks, so that what a late datagram leaves (a gap, a concealed block)
    does not count."""
    loud = [i for i, s in enumerate(samples) if abs(s) > 0.05]
    if not loud:
        return 0.0, 0.0
    sound = samples[loud[0]:loud[-1] + 1]
    rates = []
    for i in range(0, len(sound) - BLOCK + 1, BLOCK):
        block = sound[i:i + BLOCK]
        if math.sqrt(sum(s * s for s in block) / BLOCK) > 0.05:
            crossings = sum((a < 0) != (b < 0) for a, b in zip(block, block[1:]))
            rates.append(crossings * RATE / (BLOCK - 1) / 2)
    return len(sound) / RATE, statistics.median(rates) if rates else 0.0


def report(statuses, heard, alice_got, bob_got):
    seconds, hz = sound_of(heard)
    print(f"bob heard {seconds:.2f} s of sound at about {hz:.0f} Hz")
    found = []
    if statuses != (vv.VeskCryptoPeerStatus.Encrypted,) * 2:
        found.append(f"the peers see each other as {statuses}")
    if seconds < 0.9 or abs(hz - 440) > 20:
        found.append("bob did not hear the 440 Hz tone")
    if (alice_got, bob_got) != ([b"hello alice"], [b"hello bob"]):
        found.append(f"the messages that arrived: alice {alice_got}, bob {bob_got}")
    for p in found:
        print(f"voice_room: failed: {p}", file=sys.stderr)
    return 1 if found else 0


def main():
    testbed = sys.argv[1] if len(sys.argv) > 1 else "build/testbed/vesk-testbed"
    # The local media server prints one line with its addresses and access key; it ends when
    # its standard input closes.
    server = subprocess.Popen([testbed], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        info = json.loads(server.stdout.readline())
        result = asyncio.run(voice_room(info["gateway"], info["access_key"]))
    finally:
        server.stdin.close()
        server.stdout.close()
        server.wait()
    return report(*result)


if __name__ == "__main__":
    sys.exit(main())
