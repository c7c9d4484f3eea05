#!/usr/bin/python3
"""The "tavik" module under GNU Radio: a small flowgraph with GNU Radio's own
soapy source, tuned between the emulated receiver's first two carriers at
the module's default gains, finds them on the right side of the LO and at
their levels.

TAVIK_SOAPY_MODULE_DIR names the directory holding the built module; SoapySDR
is pointed at it alone. Exit code 77 means skipped (GNU Radio or its soapy
blocks not installed: Debian's gnuradio package).
"""
import os
import sys
import tempfile
import threading
import unittest

os.environ["SOAPY_SDR_PLUGIN_PATH"] = os.environ["TAVIK_SOAPY_MODULE_DIR"]
os.environ["SOAPY_SDR_ROOT"] = tempfile.mkdtemp(prefix="tavik_soapy_root.")

try:
    import numpy as np
    from gnuradio import blocks, gr, soapy
except ImportError as missing:
    print("skipped: %s" % missing)
    sys.exit(77)

RATE_HZ = 625_000.0
LO_HZ = 100_050_000.0
SCENE_PERIOD = 65536  # samples after which the emulated scene repeats
RUN_DEADLINE_S = 60.0
LEVEL_TOLERANCE_DB = 1.5

# The carriers at 100.000 and 100.150 MHz, at the defaults (ATT +20 dB,
# GAIN 20 dB): offset from the LO and level in dBFS.
EXPECTED = [(-50_000.0, -20.0), (100_000.0, -30.0)]


def level_at(samples, offset_hz):
    spectrum = np.abs(np.fft.fft(samples)) / len(samples)
    index = int(round(offset_hz * len(samples) / RATE_HZ)) % len(samples)
    return 20 * np.log10(max(spectrum[index], 1e-12))


def run_with_deadline(top_block):
    """Runs a flowgraph that ends on its own, or fails after the deadline."""
    runner = threading.Thread(target=top_block.run, daemon=True)
    runner.start()
    runner.join(RUN_DEADLINE_S)
    if runner.is_alive():
        top_block.stop()
        raise AssertionError("the flowgraph did not finish in %d s" % RUN_DEADLINE_S)


class SoapySourceTest(unittest.TestCase):
    def test_carriers_sign_and_level_at_the_defaults(self):
        top = gr.top_block("tavik")
        source = soapy.source("driver=tavik", "fc32", 1, "", "", [""], [""])
        source.set_sample_rate(0, RATE_HZ)
        source.set_frequency(0, LO_HZ)
        # Two periods: the second is compared, whatever the first brought.
        head = blocks.head(gr.sizeof_gr_complex, 2 * SCENE_PERIOD)
        sink = blocks.vector_sink_c()
        top.connect(source, head, sink)
        run_with_deadline(top)

        samples = np.array(sink.data(), dtype=np.complex64)
        self.assertEqual(len(samples), 2 * SCENE_PERIOD)
        period = samples[SCENE_PERIOD:]
        strongest = np.fft.fftfreq(SCENE_PERIOD, 1.0 / RATE_HZ)[int(np.argmax(np.abs(np.fft.fft(period))))]
        self.assertAlmostEqual(strongest, EXPECTED[0][0], delta=RATE_HZ / SCENE_PERIOD)
        for offset, dbfs in EXPECTED:
            with self.subTest(offset=offset):
                self.assertAlmostEqual(level_at(period, offset), dbfs, delta=LEVEL_TOLERANCE_DB)
                # The mirror image, where I/Q the wrong way round would put it.
                self.assertLess(level_at(period, -offset), dbfs - 40)


if __name__ == "__main__":
    unittest.main(verbosity=2)
