#!/usr/bin/python3
# Prints the reference table of iir_test.cpp: scipy's digital Butterworth design
# (bilinear transform with prewarping) and its unit-step response.
# Run with Debian's interpreter: /usr/bin/python3 make_reference.py
import numpy as np
from scipy import signal

CASES = [  # order, cutoff Hz, sample rate Hz, step length
    (1, 5.0, 150.0, 30),
    (2, 5.0, 150.0, 30),
    (2, 5.0, 500.0, 100),
    (3, 5.0, 150.0, 30),
    (4, 5.0, 150.0, 30),
    (2, 74.0, 150.0, 30),
    (3, 40.0, 100.0, 30),
    (4, 0.5, 1100.0, 30),
]

STEP_INDICES = range(5)  # plus the last sample of each run


def fmt(values):
    return ", ".join("%.17g" % v for v in values)

for order, fc, fs, n in CASES:
    b, a = signal.butter(order, fc, btype="low", fs=fs)
    # Second-order sections keep the narrow-band case accurate.
    step = signal.sosfilt(signal.butter(order, fc, output="sos", fs=fs), np.ones(n))
    picked = [step[i] for i in STEP_INDICES] + [step[n - 1]]
    print("    {%d, %s, %s," % (order, repr(fc), repr(fs)))
    print("     {%s}," % fmt(b))
    print("     {%s}," % fmt(a))
    print("     {%s}, %d}," % (fmt(picked), n - 1))
