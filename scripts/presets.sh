# Sourced by the scripts: what CMakePresets.json says about a preset, so that
# the sanitizer options and the fuzz target list live in that one file.

# Exports the environment of test preset $1 (the sanitizers' options, wine's
# prefix). $HOME and other $env{...} references are expanded.
preset_test_environment() {
  local assignments
  assignments=$(python3 - "$1" <<'PY'
import json, os, re, shlex, sys
presets = {p["name"]: p for p in json.load(open("CMakePresets.json"))["testPresets"]}
env = {}
name = sys.argv[1]
chain = []
while name:
    preset = presets[name]
    chain.append(preset)
    name = preset.get("inherits")
for preset in reversed(chain):
    env.update(preset.get("environment", {}))
for key, value in env.items():
    value = re.sub(r"\$env\{(\w+)\}", lambda m: os.environ.get(m.group(1), ""), value)
    print(f"export {key}={shlex.quote(value)}")
PY
) || return 1
  eval "$assignments"
}

# Prints the targets of build preset $1, one per line.
preset_build_targets() {
  python3 - "$1" <<'PY'
import json, sys
for preset in json.load(open("CMakePresets.json"))["buildPresets"]:
    if preset["name"] == sys.argv[1]:
        print("\n".join(preset.get("targets", [])))
PY
}
