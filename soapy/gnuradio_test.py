#!/usr/bin/python3
"""The "tavik" module under GNU Radio: a small flowgraph with GNU Radio's own
soapy source, tuned between the emulated receiver's first two carriers at
the module's default gains, finds them on the right side of the LO and at
their levels; and GQRX's calls, through gr-osmosdr's soapy source
(`soapy=0,driver=tavik`): settings, start, retune, rate change, stop, start.

TAVIK_SOAPY_MODULE_DIR names the directory holding the built module; SoapySDR
is pointed at it alone. Exit code 77 means skipped (GNU Radio or its soapy
blocks not installed: Debian's gnuradio package).
"""
import os
import sys
import tempfile
import threading
import time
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


def collect(sink, count):
    """Drops what the sink holds, then waits for `count` fresh samples."""
    sink.reset()
    deadline = time.monotonic() + RUN_DEADLINE_S
    while True:
        data = sink.data()
        if len(data) >= count:
            return np.array(data[-SCENE_PERIOD:], dtype=np.complex64)
        if time.monotonic() > deadline:
            raise AssertionError("only %d of %d samples arrived" % (len(data), count))
        time.sleep(0.05)


class GqrxSequenceTest(unittest.TestCase):
    def check(self, samples, rate, offset, dbfs):
        spectrum = np.abs(np.fft.fft(samples)) / len(samples)
        strongest = np.fft.fftfreq(len(samples), 1.0 / rate)[int(np.argmax(spectrum))]
        self.assertAlmostEqual(strongest, offset, delta=rate / SCENE_PERIOD)
        index = int(round(offset * len(samples) / rate)) % len(samples)
        self.assertAlmostEqual(20 * np.log10(spectrum[index]), dbfs, delta=LEVEL_TOLERANCE_DB)

    def check_once_tuned(self, sink, rate, offset, dbfs):
        """The receiver takes a setting a little after the call returns:
        fresh periods are taken until one shows it, then checked."""
        deadline = time.monotonic() + RUN_DEADLINE_S
        while True:
            samples = collect(sink, 2 * SCENE_PERIOD)
            spectrum = np.abs(np.fft.fft(samples))
            strongest = np.fft.fftfreq(len(samples), 1.0 / rate)[int(np.argmax(spectrum))]
            if abs(strongest - offset) <= rate / SCENE_PERIOD or time.monotonic() > deadline:
                break
        self.check(samples, rate, offset, dbfs)

    def test_gqrx_calls_through_gr_osmosdr(self):
        try:
            import osmosdr
        except ImportError:
            self.skipTest("gr-osmosdr is not installed")
        top = gr.top_block("gqrx")
        source = osmosdr.source(args="numchan=1 soapy=0,driver=tavik")
        # What GQRX asks and sets when it starts with a saved configuration.
        rates = source.get_sample_rates()
        self.assertEqual((rates.start(), rates.stop()), (39_062.5, 40e6))
        self.assertEqual(rates.clip(RATE_HZ, True), RATE_HZ)
        source.set_sample_rate(RATE_HZ)
        self.assertEqual(source.get_sample_rate(), RATE_HZ)
        self.assertGreater(source.get_freq_range().stop(), 1e9)
        source.set_center_freq(LO_HZ)
        source.set_freq_corr(0)
        source.set_dc_offset_mode(0)
        source.set_iq_balance_mode(0)
        source.set_gain_mode(False)
        self.assertEqual(list(source.get_gain_names()), ["ATT", "GAIN"])
        for name, value in [("ATT", 20.0), ("GAIN", 20.0)]:
            source.get_gain_range(name)
            source.set_gain(value, name)
        self.assertEqual(list(source.get_antennas()), ["RX"])
        source.set_antenna("RX")
        source.set_bandwidth(0)
        sink = blocks.vector_sink_c()
        top.connect(source, sink)
        top.start()
        try:
            self.check(collect(sink, 2 * SCENE_PERIOD), RATE_HZ, -50_000.0, -20.0)
            # Retune while running: 433.92 MHz at +20 kHz, -40 dBFS.
            source.set_center_freq(433_900_000.0)
            self.check_once_tuned(sink, RATE_HZ, 20_000.0, -40.0)
            # A rate change, with the flowgraph locked as GQRX does it.
            top.lock()
            source.set_sample_rate(1_250_000.0)
            top.unlock()
            self.assertEqual(source.get_sample_rate(), 1_250_000.0)
            self.check_once_tuned(sink, 1_250_000.0, 20_000.0, -40.0)
        finally:
            top.stop()
            top.wait()
        # Stop and start again.
        top.start()
        try:
            self.check(collect(sink, 2 * SCENE_PERIOD), 1_250_000.0, 20_000.0, -40.0)
        finally:
            top.stop()
            top.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
