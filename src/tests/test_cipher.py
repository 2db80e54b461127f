"""VeskCipher and VeskCryptoPeerStatus: members, docstrings, conversions and comparisons."""
import sys
import threading

import pytest

from vesk_voice import VeskCipher, VeskCryptoPeerStatus

Status = VeskCryptoPeerStatus

CIPHER_DOC = (
    "End-to-end encryption cipher for VESK rooms.\n\n"
    "Provides password-based encryption for all room communication including\n"
    "voice datagrams, messages, and user metadata. All peers must use the same\n"
    "password to communicate securely.\n\n"
    "A cipher instance can only be bound to one room at a time. Attempting to\n"
    "use the same cipher with multiple rooms will raise an error."
)
SET_PASSWORD_DOC = (
    "Change the encryption password.\n\n"
    "The new password takes effect immediately for all subsequent data.\n"
    "Existing peers will need to update their password to continue\n"
    "secure communication.\n\n"
    "Args:\n"
    "    password: New password as string or bytes, or None to disable encryption\n\n"
    "Raises:\n"
    "    VeskError: If password derivation fails"
)
PEER_STATUS_DOC = (
    "Get the encryption status of a peer.\n\n"
    "Use this to verify that a peer is using the same password before\n"
    "trusting communication with them.\n\n"
    "Args:\n"
    "    peer_id: The peer's unique identifier\n\n"
    "Returns:\n"
    "    VeskCryptoPeerStatus indicating the peer's encryption state"
)
STATUS_DOC = (
    "Encryption status of a peer in an encrypted room.\n\n"
    "Use this to determine whether communication with a specific peer is secure.\n\n"
    "Values:\n"
    "    PasswordMismatch: Peer is using a different password (cannot decrypt their data)\n"
    "    Unknown: Encryption status not yet determined (peer just joined)\n"
    "    Unencrypted: Peer is not using encryption\n"
    "    Encrypted: Peer is using the same password (secure communication)"
)


def test_docstrings_and_signatures():
    assert VeskCipher.__doc__ == CIPHER_DOC
    assert VeskCipher.__text_signature__ == "(password=None)"
    assert VeskCipher.set_password.__doc__ == SET_PASSWORD_DOC
    assert VeskCipher.set_password.__text_signature__ == "($self, password)"
    assert VeskCipher.peer_status.__doc__ == PEER_STATUS_DOC
    assert VeskCipher.peer_status.__text_signature__ == "($self, peer_id)"
    assert Status.__doc__ == STATUS_DOC
    assert Status.__text_signature__ is None


# Each makes a cipher (the password ones derive a key, about 150 ms each).
@pytest.mark.parametrize("make", [
    lambda: VeskCipher(),
    lambda: VeskCipher(None),
    lambda: VeskCipher(password=None),
    lambda: VeskCipher("pässword"),
    lambda: VeskCipher(password=b"p\xc3\xa4ssword"),
    lambda: VeskCipher(bytearray(b"pw")),
    lambda: VeskCipher([112, 119]),
    lambda: VeskCipher(""),
    lambda: VeskCipher(b""),
])
def test_accepted_passwords(make):
    c = make()
    assert type(c) is VeskCipher
    assert c.set_password(None) is None


@pytest.mark.parametrize("password", [3, 1.5, object(), {"a": 1}, [256], ["a"], True])
def test_other_passwords_are_refused(password):
    with pytest.raises(TypeError) as e:
        VeskCipher(password)
    assert str(e.value) == "password must be str or bytes"
    c = VeskCipher()
    with pytest.raises(TypeError) as e:
        c.set_password(password=password)
    assert str(e.value) == "password must be str or bytes"


@pytest.mark.parametrize("call", [
    lambda: VeskCipher("a", "b"),
    lambda: VeskCipher(pw="a"),
    lambda: VeskCipher().set_password(),
    lambda: VeskCipher().set_password("a", "b"),
    lambda: VeskCipher().peer_status(),
    lambda: VeskCipher().peer_status(peer=1),
])
def test_argument_matching(call):
    with pytest.raises(TypeError):
        call()


def test_unbound_cipher_reports_every_peer_unknown():
    c = VeskCipher("pw")
    for peer_id in (0, 1, 2**64 - 1, True):
        s = c.peer_status(peer_id)
        assert type(s) is Status and s == Status.Unknown and s == 0 and int(s) == 0
        assert s is not Status.Unknown  # a new object each time
    assert c.peer_status(peer_id=5) == Status.Unknown
    c.set_password(b"other")
    assert c.peer_status(5) == Status.Unknown


@pytest.mark.parametrize("peer_id, error", [(-1, OverflowError), (2**64, OverflowError), ("1", TypeError),
                                            (1.0, TypeError), (None, TypeError)])
def test_peer_id_conversion(peer_id, error):
    with pytest.raises(error, match="peer_id"):
        VeskCipher().peer_status(peer_id)


def test_cipher_objects_compare_by_identity():
    a, b = VeskCipher(), VeskCipher()
    assert a == a and a != b
    assert hash(a) == hash(a)
    with pytest.raises(AttributeError):
        a.password = "x"


@pytest.mark.parametrize("name, value", [("PasswordMismatch", -1), ("Unknown", 0), ("Unencrypted", 1),
                                         ("Encrypted", 2)])
def test_status_members(name, value):
    m = getattr(Status, name)
    assert repr(m) == f"VeskCryptoPeerStatus.{name}"
    assert int(m) == value and m == value and value == m and not (m != value)
    for other in Status.PasswordMismatch, Status.Unknown, Status.Unencrypted, Status.Encrypted:
        assert (m == other) is (int(other) == value)


@pytest.mark.parametrize("other", ["Unknown", 0.0, None, b"\x00", [0], 2**63, -(2**63) - 1])
def test_status_equality_with_anything_else_is_not_implemented(other):
    assert Status.Unknown.__eq__(other) is NotImplemented
    assert Status.Unknown.__ne__(other) is NotImplemented
    assert (Status.Unknown == other) is False and (Status.Unknown != other) is True


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_status_has_no_ordering(op):
    assert getattr(Status.Unknown, op)(Status.Encrypted) is NotImplemented
    assert getattr(Status.Unknown, op)(1) is NotImplemented


SLOW_CALLS = [
    pytest.param(lambda: VeskCipher().set_password("a password that takes a while to derive"), id="set_password"),
    pytest.param(lambda: VeskCipher(b"another password"), id="constructor"),
]


@pytest.mark.parametrize("derive", SLOW_CALLS)
def test_other_threads_run_during_the_key_derivation(derive):
    """The worker reads a counter before and after the call; this thread can only move it in
    between if the worker gave up the interpreter lock. Forced switches are turned off so that
    nothing else hands the lock over."""
    counter = [0]
    seen = {}
    entered = threading.Event()

    def worker():
        entered.set()
        before = counter[0]
        derive()
        seen["moved"] = counter[0] - before

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        t = threading.Thread(target=worker)
        t.start()
        assert entered.wait(10)
        while t.is_alive():
            counter[0] += 1
            t.join(0.001)  # waiting gives the lock back, so the worker can finish
    finally:
        sys.setswitchinterval(interval)
    assert seen["moved"] > 0


EXIT_CHILD = """
import sys, threading, time
import vesk_voice as vv

cipher = vv.VeskCipher("first")
calls = threading.Event()

def derive_forever():
    while True:
        {call}
        calls.set()

threading.Thread(target=derive_forever, daemon=True).start()
assert calls.wait(10)

class SlowTeardown:
    def __del__(self, sleep=time.sleep):
        sleep(0.6)  # the GIL is free meanwhile: the daemon thread's derivation ends and it takes the GIL back

sys.slow_teardown = SlowTeardown()  # torn down with the sys module, after finalization has begun
print("leaving", flush=True)
"""


@pytest.mark.parametrize("call", ["cipher.set_password('second')", "vv.VeskCipher('another')"])
def test_the_interpreter_exits_cleanly_while_a_daemon_thread_derives_a_key(call):
    """A daemon thread is inside a key derivation, with the interpreter lock released, when the main thread
    returns: the thread is ended as it takes the lock back during finalization, and the process exits cleanly."""
    import os
    import subprocess
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for _ in range(3):
        r = subprocess.run([sys.executable, "-c", EXIT_CHILD.format(call=call)], env=env, capture_output=True,
                           text=True, timeout=60)
        assert (r.returncode, r.stdout) == (0, "leaving\n"), r.stderr
        assert "Fatal" not in r.stderr and "FATAL" not in r.stderr and "terminate" not in r.stderr, r.stderr
