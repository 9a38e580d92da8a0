#!/usr/bin/python3
"""The bridge a user might write instead: the same grammar and dispatch, in
Python with python3-hid's hidraw module.  python_bridge.py PORT"""
import socket
import sys

import hidraw


def parse(text):
    values, d, n = [], text.find(b"["), len(text)
    while d >= 0 and d < n:
        if d + 1 < n and 48 <= text[d + 1] <= 57 and len(values) < 128:
            end = d + 1
            while end < n and 48 <= text[end] <= 57:
                end += 1
            values.append(int(text[d + 1:end]) % 256)
        d = text.find(b",", d + 2)
    return values


def report(state, mask):
    return b"\0" + state.to_bytes(4, "little") + mask.to_bytes(4, "little")


board = next(d for d in hidraw.enumerate(0x04D8, 0xF468) if d["product_string"] == "Karrow HID Port")
device = hidraw.device()
device.open_path(board["path"])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", int(sys.argv[1])))
out = sys.stdout.buffer
while True:
    data = sock.recv(520)
    if len(data) > 519:
        break
    values = parse(data)
    message = None
    if len(values) == 2 and values[0] != 0:
        mask = 1 << (values[0] - 1) if values[0] <= 32 else 0
        message = report(mask if values[1] else 0, mask)
    elif len(values) == 128:
        message = report(sum(1 << i for i in range(32) if values[i]), 0xFFFFFFFF)
    if message is not None and device.write(message) != 9:
        print("Tarnel Error!!")
        break
    out.write(b"Data: " + data.split(b"\0", 1)[0] + b"\n")
    out.flush()
device.write(report(0, 0xFFFFFFFF))
device.close()
sys.exit(1)
