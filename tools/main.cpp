// tavik-rx: records what a Tavik receiver delivers, through its ExtIO plug-in.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "extio/extio_api.h"
#include "tools/capture.h"
#include "tools/commands.h"
#include "tools/options.h"
#include "tools/process_streams.h"

namespace {

// The arguments are UTF-8, as every text inside tavik-rx is.
int run(const std::vector<std::string>& args) {
  using namespace tavik_rx;
  run_context ctx;
  ctx.standard_output = take_standard_output();
  if (ctx.standard_output == nullptr) {
    write_text(stderr, "tavik-rx: error: cannot set up the standard streams\n");
    return static_cast<int>(exit_code::failed);
  }
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const std::string& a : args) argv.push_back(a.c_str());
  options o;
  std::string error;
  if (!parse_options(static_cast<int>(argv.size()), argv.data(), o, error)) {
    write_text(stderr, "tavik-rx: error: " + error + "\n");
    return static_cast<int>(exit_code::usage);
  }
  ctx.executable_dir = executable_directory(argv.empty() ? nullptr : argv[0]);
  if (o.help || o.version) {
    std::fputs((o.help ? usage_text() : version_text(ctx.executable_dir)).c_str(),
               ctx.standard_output);
    return static_cast<int>(exit_code::ok);
  }
  catch_interrupts();
  // A run is its options alone: the plug-in's own settings file, kept for
  // hosts that keep no settings, neither reaches it nor is left with its
  // values for the next host.
  set_environment(EXTIO_NO_SETTINGS_FILE_VARIABLE, "1");
  try {
    if (o.list) return static_cast<int>(run_list(o, ctx));
    if (o.info) return static_cast<int>(run_info(o, ctx));
    if (o.test_rates_s) return static_cast<int>(run_rate_test(o, ctx));
    if (o.measure_ppm_hz) return static_cast<int>(run_measure_ppm(o, ctx));
    return static_cast<int>(run_capture(o, ctx));
  } catch (const tool_failure& f) {
    write_text(stderr, std::string("tavik-rx: error: ") + f.what() + "\n");
    return static_cast<int>(f.code());
  } catch (const std::exception& e) {
    write_text(stderr, std::string("tavik-rx: error: ") + e.what() + "\n");
    return static_cast<int>(exit_code::failed);
  }
}

}  // namespace

#ifdef _WIN32
// The wide entry point (linked with -municode): main's arguments would come
// in the ANSI code page, which cannot hold every file name.
int wmain(int argc, wchar_t** argv) { return run(tavik_rx::utf8_arguments(argc, argv)); }
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
