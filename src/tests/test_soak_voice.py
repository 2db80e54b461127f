"""One minute of speech between two encrypted pools through a relay that drops 20 % of the datagrams and
duplicates and reorders others: what reached the listener is what the loss rate leaves, all of it decrypted
once, the decoder loses no more than the network did, and the pools leave no threads or descriptors behind."""
import asyncio
import gc
import os
import time

from vesk_voice import VeskCryptoPeerStatus
from voice_support import impairment, lossy_speech, voice_run

LOSS = 0.20
MARGIN = 0.05  # the draws are random: over 3000 datagrams, 5 % is several standard deviations


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def os_threads():
    return len(os.listdir("/proc/self/task"))


def settle_os(before, seconds=5.0):
    """The thread count once the pools' threads had a bounded time to end."""
    deadline = time.monotonic() + seconds
    while os_threads() > before and time.monotonic() < deadline:
        time.sleep(0.05)
    return os_threads()


def test_one_minute_of_lossy_voice(testbed):
    samples, rate = lossy_speech(60)
    blocks = len(samples) * 50 // rate
    # A first short run lets the module create what it keeps for the life of the process before the
    # counts are taken.
    asyncio.run(voice_run(testbed, samples[:rate], rate, "", "soak-voice-warm"))
    gc.collect()
    fds0, threads0 = open_fds(), os_threads()

    run = asyncio.run(voice_run(testbed, samples, rate, impairment(LOSS, duplicate=0.1, reorder=0.2),
                                "soak-voice"))

    assert run.statuses == (VeskCryptoPeerStatus.Encrypted, VeskCryptoPeerStatus.Encrypted)
    # The encoder's resampler keeps the end of the input back: at most a block or two.
    assert blocks - 2 <= run.blocks <= blocks
    blocks = run.blocks
    # Loopback between the speaker and the relay loses nothing worth counting.
    assert run.sent_at_server >= blocks * 0.99, run
    got = run.unique / run.sent_at_server
    assert 1 - LOSS - MARGIN <= got <= 1 - LOSS + MARGIN, (got, run.jitter)
    # The relay sent ~10 % of the datagrams twice: the cipher's replay window lets each through once, and
    # nothing that arrived was refused by it (that would show as a share below the relay's).
    assert run.duplicates == 0, run.duplicates
    assert run.received == run.unique
    assert run.foreign == 0
    # The relay's reordering reached the listener (about a fifth of the datagrams come after a later one).
    assert run.reordered >= blocks * 0.05, run.reordered
    js = run.jitter
    assert js["packets_total"] == run.received
    assert js["packets_repeated"] == js["packets_invalid"] == 0, js
    assert run.played == js["packets_processed"]
    if run.kept_up:
        # What the decoder lost (gaps among the packets it played) is the network's loss, not more; and every
        # packet that arrived in time was played.
        assert js["packets_too_early"] == 0, (js, run.behind)
        assert run.lost / blocks <= LOSS + MARGIN, (run.lost, js, run.behind)
        assert js["packets_processed"] + js["packets_too_late"] == run.received, (js, run.behind)
        assert run.played / blocks >= 1 - LOSS - MARGIN, run.behind
        # Every block missing in the middle of the speech took a pop of its own, and was concealed rather than
        # played as silence (only a run of more than ten missing packets falls silent).
        assert run.concealed + run.silent >= run.lost, (run.concealed, run.silent, run.lost)
        assert run.silent <= 10, (run.concealed, run.silent, run.lost, run.behind)
    else:
        # A machine that held the listener back for longer than the jitter buffer can bridge: the buffer skipped
        # ahead and dropped what it held, but every datagram that came is accounted for once.
        assert (js["packets_processed"] + js["packets_too_late"] + js["packets_dropped"]
                + js["packets_buffered"]) >= run.received, js

    gc.collect()
    threads_after = settle_os(threads0)
    assert open_fds() <= fds0, (open_fds(), fds0)
    assert threads_after <= threads0, (threads_after, threads0)

