#!/usr/bin/python3
"""The "tavik" SoapySDR module from the outside, as applications use it.

Run with Debian's interpreter and one case name: ProbeTest (SoapySDRUtil),
FindSaysWhyTest (SoapySDRUtil and the bindings without a usable FTDI
library), ScenePythonTest and CounterPythonTest (the Python bindings; the second needs
TAVIK_SIM_CONTENT=counter), QuietStdoutTest (a program streaming samples to
its standard output), RemoteTest (SoapySDRServer and a remote client;
run it in a network namespace of its own with loopback up).

TAVIK_SOAPY_MODULE_DIR names the directory holding the built module. SoapySDR
is pointed at it alone: SOAPY_SDR_ROOT is an empty temporary directory, so no
installed module, nor its network discovery, takes part. Exit code 77 means
skipped.
"""
import glob
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
import SoapySDR
from SoapySDR import SOAPY_SDR_CF32, SOAPY_SDR_CS16, SOAPY_SDR_RX

# The client side of SoapySDRServer is an installed module: found through the
# default search paths before they are narrowed to the build tree.
REMOTE_MODULES = [m for path in SoapySDR.listSearchPaths()
                  for m in glob.glob(os.path.join(path, "libremoteSupport.so"))]

MODULE_DIR = os.environ["TAVIK_SOAPY_MODULE_DIR"]
os.environ["SOAPY_SDR_PLUGIN_PATH"] = MODULE_DIR
os.environ["SOAPY_SDR_ROOT"] = tempfile.mkdtemp(prefix="tavik_soapy_root.")

SOAPY_SDR_UTIL = os.environ.get("SOAPY_SDR_UTIL", "SoapySDRUtil")
SOAPY_SDR_SERVER = os.environ.get("SOAPY_SDR_SERVER", "")
SKIPPED = 77

DEFAULT_SERIAL = "7a5e00c0ffee4417"
RATE_HZ = 625_000.0
SCENE_PERIOD = 65536  # samples after which the emulated scene repeats
READ_TIMEOUT_US = 1_000_000
READ_DEADLINE_S = 60.0

# Carriers of the emulated scene: RF frequency and level before the front end
# and the gain, in dB relative to full scale.
CARRIER_A = (100_000_000, -60)
CARRIER_B = (100_150_000, -70)
CARRIER_C = (433_920_000, -80)
CARRIER_D = (1_090_000_000, -90)


def read_samples(device, stream, count, fmt, sizes=None):
    """Reads exactly `count` samples, in calls of the given sizes (round robin)."""
    dtype = np.complex64 if fmt == SOAPY_SDR_CF32 else np.int16
    width = 1 if fmt == SOAPY_SDR_CF32 else 2
    out = np.zeros(count * width, dtype=dtype)
    sizes = sizes or [device.getStreamMTU(stream)]
    done, call = 0, 0
    deadline = time.monotonic() + READ_DEADLINE_S
    while done < count:
        if time.monotonic() > deadline:
            raise AssertionError("only %d of %d samples arrived" % (done, count))
        want = min(sizes[call % len(sizes)], count - done)
        call += 1
        view = out[done * width:(done + want) * width]
        result = device.readStream(stream, [view], want, timeoutUs=READ_TIMEOUT_US)
        if result.ret == SoapySDR.SOAPY_SDR_TIMEOUT:
            continue
        if result.ret <= 0 or result.ret > want:
            raise AssertionError("readStream returned %d" % result.ret)
        done += result.ret
    return out


def spectrum_level(samples, rate, offset_hz):
    """The level in dBFS at a baseband offset, in a full scene period."""
    assert len(samples) == SCENE_PERIOD
    # A whole period: every carrier lies exactly on a bin.
    spectrum = np.abs(np.fft.fft(samples)) / len(samples)
    index = int(round(offset_hz * len(samples) / rate)) % len(samples)
    return 20 * np.log10(max(spectrum[index], 1e-12))


def strongest(samples, rate):
    """The offset in Hz and level in dBFS of the strongest line."""
    spectrum = np.abs(np.fft.fft(samples)) / len(samples)
    index = int(np.argmax(spectrum))
    return np.fft.fftfreq(len(samples), 1.0 / rate)[index], 20 * np.log10(spectrum[index])


class SceneCheck:
    """Tunes near carriers and finds them where and as strong as expected."""

    # LO, front end ("ATT") and gain settings, and the carriers expected then.
    CASES = [
        (100_050_000, 20, 20, [CARRIER_A, CARRIER_B]),  # the defaults: -20 and -30 dBFS
        (100_050_000, -30, 0, [CARRIER_A, CARRIER_B]),
        (433_900_000, 0, 10, [CARRIER_C]),
        (1_090_100_000, 40, 0, [CARRIER_D]),
    ]
    BIN_HZ = RATE_HZ / SCENE_PERIOD
    LEVEL_TOLERANCE_DB = 1.5

    def check_scene(self, device, stream_args=None):
        device.setSampleRate(SOAPY_SDR_RX, 0, RATE_HZ)
        stream = device.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CF32, [0], stream_args or {})
        try:
            for lo, front_end, gain, carriers in self.CASES:
                with self.subTest(lo=lo):
                    device.setFrequency(SOAPY_SDR_RX, 0, lo)
                    device.setGain(SOAPY_SDR_RX, 0, "ATT", front_end)
                    device.setGain(SOAPY_SDR_RX, 0, "GAIN", gain)
                    # The settings reach the receiver ahead of the start, so
                    # the very first samples show them.
                    self.assertEqual(device.activateStream(stream), 0)
                    samples = read_samples(device, stream, SCENE_PERIOD, SOAPY_SDR_CF32)
                    self.assertEqual(device.deactivateStream(stream), 0)

                    offset, _ = strongest(samples, RATE_HZ)
                    self.assertAlmostEqual(offset, carriers[0][0] - lo, delta=self.BIN_HZ)
                    for rf_hz, base_dbfs in carriers:
                        expected = base_dbfs + front_end + gain
                        self.assertAlmostEqual(spectrum_level(samples, RATE_HZ, rf_hz - lo),
                                               expected, delta=self.LEVEL_TOLERANCE_DB)
        finally:
            device.closeStream(stream)


class ProbeTest(unittest.TestCase):
    def test_probe_lists_rates_ranges_and_gains(self):
        probe = subprocess.run([SOAPY_SDR_UTIL, "--probe=driver=tavik"], capture_output=True,
                               text=True, timeout=120)
        self.assertEqual(probe.returncode, 0, probe.stdout + probe.stderr)
        for line in [
            "driver=tavik",
            "hardware=tavik_441_7",
            "serial=" + DEFAULT_SERIAL,
            "Channels: 1 Rx, 0 Tx",
            "Timestamps: YES",
            "Stream formats: CS16, CF32, CS8",
            "Native format: CS16 [full-scale=32768]",
            "Full gain range: [-30, 70, 10] dB",
            "ATT gain range: [-30, 40, 10] dB",
            "GAIN gain range: [0, 30, 10] dB",
            "RF freq range: [0, 12400] MHz",
            "Sample rates: 0.0390625, 0.078125, 0.15625, 0.3125, 0.625, 1.25, 2.5, 5, 20, 40 MSps",
        ]:
            self.assertIn(line, probe.stdout)

    def test_find_lists_label_and_serial(self):
        find = subprocess.run([SOAPY_SDR_UTIL, "--find=driver=tavik"], capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(find.returncode, 0, find.stdout + find.stderr)
        self.assertIn("label = Tavik tavik_441_7 :: " + DEFAULT_SERIAL, find.stdout)
        self.assertIn("serial = " + DEFAULT_SERIAL, find.stdout)


ENUMERATE_TWICE = """
import SoapySDR
SoapySDR.setLogLevel(SoapySDR.SOAPY_SDR_DEBUG)
for _ in range(2):
    assert SoapySDR.Device.enumerate("driver=tavik") == ()
"""


class FindSaysWhyTest(unittest.TestCase):
    """Without a usable FTDI library a find says why, once, as a warning.

    TAVIK_UNUSABLE_D3XX_DIR holds the unusable libraries, one folder each;
    TAVIK_HIDING_D3XX_AUDIT hides every libftd3xx.so from the loader.
    """
    WHY = "[WARNING] tavik: no receiver can be found: FTDI's D3XX library libftd3xx.so "

    def cases(self):
        unusable = os.environ["TAVIK_UNUSABLE_D3XX_DIR"]
        yield ("missing", {"LD_AUDIT": os.environ["TAVIK_HIDING_D3XX_AUDIT"]},
               "is not installed (get it from https://ftdichip.com/drivers/d3xx-drivers/)")
        for kind, says in [("lacking", " lacks FT_CreateDeviceInfoList, "),
                           ("corrupt", ": "), ("folder", ": ")]:
            library = os.path.join(unusable, kind, "libftd3xx.so")
            yield (kind, {"LD_LIBRARY_PATH": os.path.join(unusable, kind)},
                   "cannot be used: " + library + says)

    def said(self, command, env):
        """The whole output and its lines about FTDI's library."""
        run = subprocess.run(command, capture_output=True, text=True, timeout=120,
                             env=dict(os.environ, SOAPY_SDR_LOG_LEVEL="DEBUG", **env))
        output = run.stdout + run.stderr
        return run.returncode, output, [line for line in output.splitlines() if "D3XX" in line]

    def test_find_says_why_once(self):
        for kind, env, why in self.cases():
            with self.subTest(kind):
                _, output, lines = self.said([SOAPY_SDR_UTIL, "--find=driver=tavik"], env)
                self.assertIn("No devices found!", output)
                self.assertEqual(len(lines), 1, output)
                self.assertIn(self.WHY + why, lines[0])
                code, output, lines = self.said([sys.executable, "-c", ENUMERATE_TWICE], env)
                self.assertEqual(code, 0, output)
                self.assertEqual(len(lines), 1, output)
                self.assertIn(self.WHY + why, lines[0])


class ScenePythonTest(SceneCheck, unittest.TestCase):
    def test_carriers_at_their_offsets_and_levels(self):
        device = SoapySDR.Device("driver=tavik")
        self.assertEqual(device.getHardwareInfo()["serial"], DEFAULT_SERIAL)
        self.check_scene(device)


class CounterPythonTest(unittest.TestCase):
    def test_cs16_read_is_continuous(self):
        self.assertEqual(os.environ.get("TAVIK_SIM_CONTENT"), "counter")
        device = SoapySDR.Device("driver=tavik")
        device.setSampleRate(SOAPY_SDR_RX, 0, 5e6)
        stream = device.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16)
        try:
            self.assertEqual(device.activateStream(stream), 0)
            iq = read_samples(device, stream, 1_000_000, SOAPY_SDR_CS16, sizes=[4096, 1000, 7000])
            device.deactivateStream(stream)
        finally:
            device.closeStream(stream)
        # The counter went out low half first, where the receiver sends Q; the
        # module hands out I first.
        counter = iq[1::2].astype(np.uint16).astype(np.uint32) | \
            (iq[0::2].astype(np.uint16).astype(np.uint32) << 16)
        steps = np.diff(counter.astype(np.int64)) % (1 << 32)
        self.assertTrue(np.all(steps == 1), "jumps after samples %s" % np.nonzero(steps != 1)[0][:10])


# A program that streams through the module and writes the samples, raw CS16,
# to its standard output, as a pipeline's first stage does; with all of the
# module's log messages on (they go to standard error).
STREAM_TO_STDOUT = r"""
import sys
import numpy as np
import SoapySDR
from SoapySDR import SOAPY_SDR_CS16, SOAPY_SDR_RX
SoapySDR.setLogLevel(SoapySDR.SOAPY_SDR_DEBUG)
count = int(sys.argv[1])
device = SoapySDR.Device("driver=tavik")
device.setSampleRate(SOAPY_SDR_RX, 0, 5e6)
stream = device.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16)
device.activateStream(stream)
buffer = np.zeros(2 * 4096, dtype=np.int16)
done = 0
while done < count:
    result = device.readStream(stream, [buffer], min(4096, count - done), timeoutUs=1000000)
    if result.ret == SoapySDR.SOAPY_SDR_TIMEOUT:
        continue
    if result.ret < 0:
        sys.stderr.write("readStream: %d\n" % result.ret)
        break
    sys.stdout.buffer.write(buffer[:2 * result.ret].tobytes())
    done += result.ret
device.deactivateStream(stream)
device.closeStream(stream)
del device
"""


class QuietStdoutTest(unittest.TestCase):
    """The library's lines reach SoapySDR's logger, never the program's stdout."""

    def stream(self, count, **env):
        child_env = dict(os.environ, TAVIK_SIM_CONTENT="counter", **env)
        return subprocess.run([sys.executable, "-c", STREAM_TO_STDOUT, str(count)],
                              capture_output=True, timeout=120, env=child_env)

    def counter(self, raw):
        iq = np.frombuffer(raw, dtype=np.int16)
        # I first: the counter's high half, where the receiver sent it second.
        return iq[1::2].astype(np.uint16).astype(np.uint32) | \
            (iq[0::2].astype(np.uint16).astype(np.uint32) << 16)

    def test_stdout_carries_the_samples_alone(self):
        count = 400_000
        run = self.stream(count)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        self.assertEqual(len(run.stdout), 4 * count)
        steps = np.diff(self.counter(run.stdout).astype(np.int64)) % (1 << 32)
        self.assertTrue(np.all(steps == 1))
        stderr = run.stderr.decode(errors="replace")
        self.assertIn("[DEBUG] tavik: It is little endian arch", stderr)
        self.assertIn("[DEBUG] tavik: Library version:", stderr)

    def test_a_stream_fault_is_a_warning_on_stderr(self):
        run = self.stream(10_000_000, TAVIK_SIM_STREAM_FAULT_AFTER="20")
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        stderr = run.stderr.decode(errors="replace")
        self.assertIn("readStream: %d" % SoapySDR.SOAPY_SDR_STREAM_ERROR, stderr)
        self.assertIn("[WARNING] tavik: error: can not read data from device!", stderr)
        self.assertEqual(len(run.stdout) % 4, 0)
        steps = np.diff(self.counter(run.stdout).astype(np.int64)) % (1 << 32)
        self.assertTrue(np.all(steps == 1))


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RemoteTest(SceneCheck, unittest.TestCase):
    """SoapySDRServer serving the receiver on loopback, and a remote client.

    The server gets a private D-Bus bus and a preloaded library that lets it
    run without the Avahi daemon it would otherwise insist on."""
    START_S = 60.0
    STOP_S = 15.0

    @classmethod
    def setUpClass(cls):
        cls.preload = os.environ.get("TAVIK_SOAPY_SERVER_PRELOAD", "")
        cls.dbus_daemon = os.environ.get("DBUS_DAEMON", "")
        missing = [name for name, present in [
            ("SoapySDRServer", SOAPY_SDR_SERVER),
            ("the remote module (soapysdr0.8-module-remote)", REMOTE_MODULES),
            ("dbus-daemon", cls.dbus_daemon),
            ("the preload library", cls.preload)] if not present]
        if missing:
            print("skipped: not installed: " + ", ".join(missing))
            sys.exit(SKIPPED)

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="tavik_soapy_remote.")
        self.log = open(os.path.join(self.scratch.name, "server.log"), "w+")
        self.processes = []

    def tearDown(self):
        for process in reversed(self.processes):
            self.stop(process)
        self.log.close()
        self.scratch.cleanup()

    def start(self, command, env=None):
        process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, env=env)
        self.processes.append(process)
        return process

    def test_remote_client_finds_the_carriers(self):
        bus = os.path.join(self.scratch.name, "bus")
        dbus = self.start([self.dbus_daemon, "--session", "--nofork", "--address=unix:path=" + bus])
        self.wait_for(lambda: os.path.exists(bus), dbus, "the private D-Bus bus")

        port = free_loopback_port()
        url = "tcp://127.0.0.1:%d" % port
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + bus, LD_PRELOAD=self.preload)
        server = self.start([SOAPY_SDR_SERVER, "--bind=127.0.0.1:%d" % port], env)
        self.wait_for(lambda: port_open(port), server, "SoapySDRServer on port %d" % port)
        try:
            SoapySDR.loadModule(REMOTE_MODULES[0])
            found = SoapySDR.Device.enumerate({"driver": "remote", "remote": url})
            self.assertEqual([f["serial"] for f in found], [DEFAULT_SERIAL])
            device = SoapySDR.Device(
                {"driver": "remote", "remote": url, "remote:driver": "tavik"})
            self.assertEqual(device.getHardwareKey(), "tavik_441_7")
            self.check_scene(device, {"remote:prot": "tcp"})
            del device
        except BaseException:
            self.log.flush()
            self.log.seek(0)
            print("SoapySDRServer and D-Bus said:\n" + self.log.read())
            raise

    def wait_for(self, condition, process, what):
        deadline = time.monotonic() + self.START_S
        while not condition():
            self.assertIsNone(process.poll(), what + ": exited")
            self.assertLess(time.monotonic(), deadline, what + ": not up in time")
            time.sleep(0.05)

    def stop(self, process):
        if process.poll() is None:
            process.send_signal(signal.SIGINT)  # SoapySDRServer's own clean shutdown
            try:
                process.wait(timeout=self.STOP_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=self.STOP_S)


def port_open(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: soapy_test.py ProbeTest|FindSaysWhyTest|ScenePythonTest|CounterPythonTest|QuietStdoutTest|RemoteTest")
    unittest.main(argv=[sys.argv[0], sys.argv[1]], verbosity=2)
