#!/usr/bin/python3
"""Plots the closed-loop latency distributions that the harness wrote.
plot.py OUT_DIR  ->  OUT_DIR/latency.png"""
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

out = sys.argv[1]
figure, axes = plt.subplots(1, 2, figsize=(12, 4.5), sharey=True)
for axis, kind, title in ((axes[0], "pair", "[n,1] datagrams"), (axes[1], "frame", "128-value frames")):
    for bridge, colour in (("pellwick", "tab:blue"), ("reconnect", "tab:green"), ("from", "tab:purple"), ("log", "tab:red"),
                           ("floor", "tab:grey"), ("python", "tab:orange")):
        with open(os.path.join(out, f"latency-{bridge}-{kind}.csv")) as f:
            values = sorted(float(line) for line in f if line.strip())
        fractions = [(i + 1) / len(values) for i in range(len(values))]
        axis.plot(values, fractions, label=bridge, color=colour)
    axis.set_xscale("log")
    axis.set_xlabel("datagram sent to report at the board (µs, log scale)")
    axis.set_title(f"closed loop, {title}")
    axis.grid(True, which="both", alpha=0.3)
    axis.legend(loc="lower right")
axes[0].set_ylabel("fraction of datagrams")
figure.suptitle("Latency distributions, one run, side by side")
figure.tight_layout()
figure.savefig(os.path.join(out, "latency.png"), dpi=110)
print(os.path.join(out, "latency.png"))
