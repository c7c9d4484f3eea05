#!/usr/bin/env bash
# Builds the native preset's benchmarks, runs them side by side and prints one
# table: the ring against memcpy and boost's lock-free queue, the whole stream
# path against the USB 3 bridge's 400 MB/s, the process's CPU at 40 MS/s (the
# emulator's beside a bare copy of its bytes at its pace, and with the
# plug-in swapping each sample to I first), and callgrind's instruction
# counts per 16,384-byte block of the library's stream path and of the
# plug-in's swap to I first. Repetitions per benchmark: first argument (default 5).
# TAVIK_BENCH_BUILD names another build directory than build/native.
#
# Last, once and on its own with "losses" as the first argument: what a real
# receiver would lose under the emulator's timing model (Windows and Linux
# figures), at each rate of the ladder from 40 MS/s down to 1.25 MS/s, through
# the plug-in to an ExtIO host's callback and through the SoapySDR module.
#
# --no-setup, anywhere among the arguments, skips the installation
# (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
setup=1
arguments=()
for arg in "$@"; do
  if [ "$arg" = --no-setup ]; then setup=0; else arguments+=("$arg"); fi
done
set -- "${arguments[@]}"
only_losses=false
if [ "${1:-}" = losses ]; then
  only_losses=true
  shift
fi
repetitions="${1:-5}"
build="${TAVIK_BENCH_BUILD:-build/native}"

[ "$setup" -eq 1 ] && bash scripts/setup.sh
cmake --preset native -B "$build" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

losses() {
  echo "=== losses under the timing model, one run of 1.2 s per rate, model and path"
  echo "    (-hiccup-N-of-M: the reader held back N ms of every M ms; -rate-up: switched from"
  echo "    39.0625 kS/s to the rate as the run begins, -rate-down: from the rate to 39.0625 kS/s,"
  echo "    -rate-storm: between the two every 100 ms)"
  cmake --build "$build" --target loss_bench
  local started=$SECONDS
  "$build/bin/loss_bench" --benchmark_out="$work/loss_bench.json" --benchmark_out_format=json \
    >/dev/null 2>&1
  python3 - "$work" "$((SECONDS - started))" <<'EOF_LOSSES'
import json, sys
runs = json.load(open(sys.argv[1] + "/loss_bench.json"))["benchmarks"]
table = {}
models = []
for r in runs:
    _, path, model, rate = r["run_name"].split("/")[:4]
    table[(path, model, int(rate))] = r
    if model not in models:
        models.append(model)
rates = sorted({k[2] for k in table}, reverse=True)
paths = [p for p in ("plugin", "soapy") if any(k[0] == p for k in table)]
titles = {"plugin": "ExtIO host", "soapy": "SoapySDR readStream"}
head = "| rate | model |"
rule = "|---|---|"
for p in paths:
    head += f" {titles[p]}: samples/s | lost at the device |"
    rule += "---|---|"
print(head)
print(rule)

def lost_text(r):
    if r["device_lost_samples"] == 0:
        return "0"
    return f"{r['device_lost_share'] * 100:.2f} % ({r['device_lost_samples']:.0f})"

for model in models:
    for rate in rates:
        row = f"| {rate / 1e6:g} MS/s | {model} |"
        for p in paths:
            r = table.get((p, model, rate))
            row += " - | - |" if r is None else \
                f" {r['samples_per_second'] / 1e6:.2f} M | {lost_text(r)} |"
        print(row)
for model in models:
    lossy = [rate for rate in rates
             if any(table[k]["device_lost_samples"] > 0
                    for k in ((p, model, rate) for p in paths) if k in table)]
    if not lossy:
        print(f"{model}: loss-free at every rate, up to {rates[0] / 1e6:g} MS/s")
        continue
    below = [rate for rate in rates if rate < min(lossy)]
    if below:
        print(f"{model}: loss-free up to {below[0] / 1e6:g} MS/s; "
              f"loses samples at {min(lossy) / 1e6:g} MS/s and above")
    else:
        print(f"{model}: loses samples at every rate, down to {rates[-1] / 1e6:g} MS/s")
print(f"({sys.argv[2]} s)")
EOF_LOSSES
}

if $only_losses; then
  losses
  exit 0
fi

cmake --build "$build" --target tavik_bench plugin_bench sim_bench stream_cost plugin_cost

echo "=== benchmarks, $repetitions repetitions each (medians are reported)"
"$build/bin/tavik_bench" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/tavik_bench.json" --benchmark_out_format=json
"$build/bin/plugin_bench" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/plugin_bench.json" --benchmark_out_format=json
"$build/bin/sim_bench" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/sim_bench.json" --benchmark_out_format=json

echo "=== callgrind, stream path for 2000 blocks"
blocks=2000
valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
  "$build/bin/stream_cost" "$blocks" >"$work/stream_cost.txt" 2>"$work/callgrind.log"
grep -E '^(blocks|empty_polls|lost_samples) ' "$work/stream_cost.txt"
callgrind_annotate --inclusive=yes --threshold=100 "$work/callgrind.out" >"$work/inclusive.txt"
echo "=== callgrind, the plug-in's swap to I first for $blocks blocks"
valgrind --tool=callgrind --callgrind-out-file="$work/swap.out" \
  "$build/bin/plugin_cost" "$blocks" >"$work/plugin_cost.txt" 2>"$work/swap.log"
grep -E '^(blocks|lost_samples) ' "$work/plugin_cost.txt"
callgrind_annotate --tree=caller --inclusive=yes "$work/swap.out" >"$work/swap_callers.txt" 2>/dev/null

python3 - "$work" "$blocks" <<'EOF'
import json, re, sys

work, blocks = sys.argv[1], int(sys.argv[2])

def medians(name):
    runs = json.load(open(f"{work}/{name}.json"))["benchmarks"]
    # The median of the repetitions, or the one run when there was one.
    chosen = {}
    for r in runs:
        if r.get("aggregate_name", "median") == "median":
            chosen[r["run_name"].split("/")[0]] = r
    return chosen

bench = medians("tavik_bench")
plugin = medians("plugin_bench")
sim = medians("sim_bench")

def rate(r):
    return r["bytes_per_second"] / 1e9

ring, spsc, memcpy = rate(bench["BM_Ring"]), rate(bench["BM_SpscQueue"]), rate(bench["BM_Memcpy"])
unthrottled = bench["BM_StreamUnthrottled"]
paced = bench["BM_StreamPaced2GBps"]
realtime = bench["BM_Stream40MspsRealTime"]

# Inclusive instruction counts of the library's functions on the stream path.
inclusive = {}
for line in open(f"{work}/inclusive.txt"):
    m = re.match(r"\s*([\d,]+) \([\d.]+%\)\s+(.*)", line)
    if m:
        inclusive.setdefault(m.group(2), int(m.group(1).replace(",", "")))

def ir(fragment):
    found = [v for k, v in inclusive.items() if fragment in k]
    if not found:
        sys.exit(f"callgrind: no function matching {fragment!r}")
    return max(found)

write_side = ir("::stream_thread(") - ir(":FT_ReadPipe ")
read_side = ir("tavik::read_samples(")
# libc's block copy, whichever variant it picked on this machine.
copies = sum(v for k, v in inclusive.items() if re.search(r":__mem(cpy|move)_\w+ \[", k))

# The swap's inclusive count and its calls (one a block), from the caller tree.
swap_ir = swap_calls = 0
calls_in = 0
for line in open(f"{work}/swap_callers.txt"):
    m = re.match(r"\s*([\d,]+) \([\d.]+%\)\s+(<|\*)\s+(.*)", line)
    if not m:
        calls_in = 0
        continue
    if m.group(2) == "<":
        c = re.search(r"\(([\d,]+)x\)\s*$", m.group(3))
        calls_in += int(c.group(1).replace(",", "")) if c else 0
    elif "swap_to_i_first(" in m.group(3):
        swap_ir, swap_calls = int(m.group(1).replace(",", "")), calls_in
        break
    else:
        calls_in = 0
if swap_calls == 0:
    sys.exit("callgrind: no calls of swap_to_i_first")
swap_per_block = swap_ir / swap_calls
blocks_per_second_at_40 = 40e6 / 4096

rows = [
    ("ring: 16,384-byte blocks, producer thread to consumer thread", f"{ring:.2f} GB/s",
     f"memcpy, two copies a block: {memcpy:.2f} GB/s", f"{ring / memcpy:.2f}", ">= 0.9"),
    ("ring against the lock-free queue", f"{ring:.2f} GB/s",
     f"boost::lockfree::spsc_queue: {spsc:.2f} GB/s", f"{ring / spsc:.2f}", ">= 1"),
    ("library stream path, emulator unthrottled, read through sdr_api",
     f"{rate(unthrottled):.2f} GB/s, {unthrottled['lost_bytes']:.0f} bytes lost",
     "USB 3 bridge: 0.40 GB/s", f"{rate(unthrottled) / 0.4:.1f}x", ">= 5x, 0 lost"),
    ("library stream path, emulator paced at 2 GB/s",
     f"{rate(paced):.2f} GB/s, {paced['lost_bytes']:.0f} bytes lost", "USB 3 bridge: 0.40 GB/s",
     f"{rate(paced) / 0.4:.1f}x", "0 lost"),
    ("whole stack to the host callback, paced at 400 MB/s",
     f"{rate(plugin['BM_PluginPaced400MBps']):.2f} GB/s, "
     f"{plugin['BM_PluginPaced400MBps']['lost_bytes']:.0f} bytes lost", "USB 3 bridge: 0.40 GB/s",
     f"{rate(plugin['BM_PluginPaced400MBps']) / 0.4:.2f}x", "0 lost"),
    ("whole stack to the host callback, emulator unthrottled",
     f"{rate(plugin['BM_PluginUnthrottled']):.2f} GB/s, "
     f"{plugin['BM_PluginUnthrottled']['lost_bytes'] / 1e9:.1f} GB lost", "USB 3 bridge: 0.40 GB/s",
     f"{rate(plugin['BM_PluginUnthrottled']) / 0.4:.1f}x", ""),
    ("whole process at 40 MS/s in real time through the plug-in",
     f"{plugin['BM_Plugin40MspsRealTime']['cpu_cores'] * 100:.1f} % of a core, "
     f"{plugin['BM_Plugin40MspsRealTime']['lost_bytes']:.0f} bytes lost", "", "", ""),
    ("whole process at 40 MS/s in real time through the plug-in, swapped to I first",
     f"{plugin['BM_Plugin40MspsRealTimeIFirst']['cpu_cores'] * 100:.1f} % of a core, "
     f"{plugin['BM_Plugin40MspsRealTimeIFirst']['lost_bytes']:.0f} bytes lost",
     f"Q first: {plugin['BM_Plugin40MspsRealTime']['cpu_cores'] * 100:.1f} % of a core", "", ""),
    ("whole process at 40 MS/s in real time through sdr_api (25 ms back-off)",
     f"{realtime['cpu_cores'] * 100:.1f} % of a core", "", "", ""),
    ("the emulator alone at 40 MS/s in real time (scene)",
     f"{sim['BM_RealtimeScene40MSps']['core_fraction'] * 100:.1f} % of a core",
     f"its bytes copied at its pace: {sim['BM_RealtimeMemcpy40MSps']['core_fraction'] * 100:.1f} % of a core",
     f"{sim['BM_RealtimeScene40MSps']['core_fraction'] / sim['BM_RealtimeMemcpy40MSps']['core_fraction']:.1f}",
     "about 1"),
    ("library instructions per 16,384-byte block (callgrind)",
     f"{(write_side + read_side) / blocks:,.0f} Ir",
     f"ring in: {write_side / blocks:,.0f}, ring out: {read_side / blocks:,.0f}", "", ""),
    ("  of which libc's copies (the whole process's memcpy)", f"{copies / blocks:,.0f} Ir", "", "", ""),
    ("plug-in's swap to I first per 16,384-byte block (callgrind)", f"{swap_per_block:,.0f} Ir",
     f"ring out: {read_side / blocks:,.0f}", f"{swap_per_block / (read_side / blocks):.2f}", ""),
    ("  the same at 40 MS/s", f"{swap_per_block * blocks_per_second_at_40 / 1e6:,.0f} M Ir/s", "", "", ""),
]

print()
print("| measure | result | baseline | ratio | goal |")
print("|---|---|---|---|---|")
for row in rows:
    print("| " + " | ".join(row) + " |")
EOF

# The SoapySDR module's receive path against a plain int16-to-float loop.
echo "=== SoapySDR module, emulator unthrottled, $repetitions repetitions each"
cmake --build "$build" --target soapy_bench
"$build/bin/soapy_bench" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/soapy_bench.json" --benchmark_out_format=json 2>/dev/null
python3 - "$work" <<'EOF_SOAPY'
import json, sys
runs = json.load(open(sys.argv[1] + "/soapy_bench.json"))["benchmarks"]
m = {r["run_name"].split("/")[0]: r for r in runs if r.get("aggregate_name", "median") == "median"}
loop = m["BM_Int16ToFloatLoop"]
print("| SoapySDR read | samples/s | CPU of the reading thread per sample | process CPU per sample | against the loop |")
print("|---|---|---|---|---|")
for name, label in [("BM_Int16ToFloatLoop", "plain int16-to-float loop (the limit)"),
                    ("BM_SoapyCF32Unthrottled", "readStream CF32"), ("BM_SoapyCS16Unthrottled", "readStream CS16")]:
    r = m[name]
    ratio = loop["thread_cpu_ns_per_sample"] / r["thread_cpu_ns_per_sample"]
    print(f"| {label} | {r['samples_per_second'] / 1e6:.0f} M | {r['thread_cpu_ns_per_sample']:.2f} ns "
          f"| {r['process_cpu_ns_per_sample']:.2f} ns | {ratio:.2f} |")
EOF_SOAPY

losses
