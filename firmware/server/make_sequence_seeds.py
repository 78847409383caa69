#!/usr/bin/env python3
"""Writes the seeds of server_sequence_fuzzer: the conversations of the integration tests
(pair, reconnect by proof, move, disconnect, reject, block) in the fuzzer's step format.

Run from anywhere; the files go to fuzz_corpus/sequence beside this script.
"""
import os

RAW, CONNECT, PROOF, HELLO, CHANNEL_PROOF, CHANNEL_BYTES, MESSAGE, DESKTOP, CLOCK, MOVE, \
    REGISTER = range(11)
# kMessages indexes
PING, DISCONNECT, ACK, SETTINGS, DIAGNOSTICS, CAP_CALL, CAP_SUB, CHUNK = range(8)
# desktop decisions
APPROVE, APPROVE_WRONG, REJECT, DROP, TRUST, TRUST_NONE, APPROVE_TRUSTED = range(7)


def step(op, slot=0, phone=0, flag=0, *args):
    return bytes([op | (slot << 4) | (phone << 6) | (flag << 7), *args])


def pair(slot=0, phone=0, nonce=0):
    return (step(CONNECT, slot, phone, 0, nonce) + step(DESKTOP, slot, phone, 0, APPROVE) +
            step(HELLO, slot, phone) + step(CHANNEL_PROOF, slot, phone) +
            step(REGISTER, slot, phone) + step(MESSAGE, slot, phone, 1, PING))


def raw(slot, data):
    return step(RAW, slot, 0, 0, len(data)) + data


SEEDS = {
    "pair": pair() + step(MESSAGE, 0, 0, 1, SETTINGS) + step(MESSAGE, 0, 0, 1, CAP_CALL),
    "pair_disconnect": pair() + step(MESSAGE, 0, 0, 1, DISCONNECT),
    "reconnect": pair() + step(DESKTOP, 0, 0, 0, TRUST) + step(MESSAGE, 0, 0, 1, DISCONNECT) +
                 step(CONNECT, 0, 0, 0, 1) + step(PROOF) + step(HELLO) + step(CHANNEL_PROOF) +
                 step(MESSAGE, 0, 0, 1, PING),
    "move": pair() + step(MOVE, 0, 0, 0, 7) + step(CONNECT, 0, 0, 0, 2) +
            step(DESKTOP, 0, 0, 0, APPROVE) + step(HELLO) + step(CHANNEL_PROOF) +
            step(MESSAGE, 0, 0, 1, PING),
    "move_mid_handshake": step(CONNECT) + step(DESKTOP, 0, 0, 0, APPROVE) +
                          step(MOVE, 0, 0, 0, 9) + step(HELLO) + step(CHANNEL_PROOF),
    "reject_ack": step(CONNECT, 1, 1, 0, 0) + step(DESKTOP, 1, 1, 0, REJECT) +
                  step(MESSAGE, 1, 1, 0, ACK) + step(CONNECT, 1, 1, 0, 0) +
                  step(DESKTOP, 1, 1, 0, APPROVE_WRONG),
    "busy_then_block": pair() + step(CONNECT, 1, 1, 0, 0) + step(CONNECT, 0, 0, 0, 3) +
                       step(DESKTOP, 0, 0, 0, DROP) + step(CLOCK, 0, 0, 0, 250),
    # A trusted phone blocked between its challenge and its proof.
    "block_with_open_challenge": pair() + step(DESKTOP, 0, 0, 0, TRUST) +
                                 step(MESSAGE, 0, 0, 1, DISCONNECT) + step(CONNECT, 0, 0, 0, 1) +
                                 step(DESKTOP, 0, 0, 0, DROP) + step(PROOF),
    "strangers": raw(0, b'{"v":5,"type":"connect","device_id":"x"}') +
                 raw(1, b'{"v":6,"type":"session.proof","device_id":"y","body":{}}') +
                 step(CONNECT, 2, 0, 0, 0x08) + step(PROOF, 1) + raw(2, b'\x16\xfe\xfd') +
                 step(CLOCK, 0, 0, 0, 255),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_corpus", "sequence")
os.makedirs(here, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
