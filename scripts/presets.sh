# Sourced by the scripts: what CMakePresets.json says about a preset, so that
# the sanitizer options and the fuzz target list live in that one file.

# Exports the environment of test preset $1 (the sanitizers' options, wine's
# prefix, the sanitizer builds' library path). $env{...}, ${sourceDir} and
# ${presetName} are expanded; TAVIK_SOAK_BUILD, when set, stands for the
# build directory.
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
build = os.environ.get("TAVIK_SOAK_BUILD")
for key, value in env.items():
    value = re.sub(r"\$env\{(\w+)\}", lambda m: os.environ.get(m.group(1), ""), value)
    if build:
        value = value.replace("${sourceDir}/build/${presetName}", os.path.abspath(build))
    value = value.replace("${sourceDir}", os.getcwd()).replace("${presetName}", sys.argv[1])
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
