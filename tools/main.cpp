// tavik-rx: records what a Tavik receiver delivers, through its ExtIO plug-in.
#include <cstdio>
#include <exception>
#include <string>

#include "tools/capture.h"
#include "tools/commands.h"
#include "tools/options.h"
#include "tools/process_streams.h"

int main(int argc, char** argv) {
  using namespace tavik_rx;
  run_context ctx;
  ctx.standard_output = take_standard_output();
  if (ctx.standard_output == nullptr) {
    std::fprintf(stderr, "tavik-rx: error: cannot set up the standard streams\n");
    return static_cast<int>(exit_code::failed);
  }
  options o;
  std::string error;
  if (!parse_options(argc, argv, o, error)) {
    std::fprintf(stderr, "tavik-rx: error: %s\n", error.c_str());
    return static_cast<int>(exit_code::usage);
  }
  if (o.help) {
    std::fputs(usage_text().c_str(), ctx.standard_output);
    return static_cast<int>(exit_code::ok);
  }
  ctx.executable_dir = executable_directory(argc > 0 ? argv[0] : nullptr);
  catch_interrupts();
  try {
    if (o.info) return static_cast<int>(run_info(o, ctx));
    if (o.test_rates_s) return static_cast<int>(run_rate_test(o, ctx));
    return static_cast<int>(run_capture(o, ctx));
  } catch (const tool_failure& f) {
    std::fprintf(stderr, "tavik-rx: error: %s\n", f.what());
    return static_cast<int>(f.code());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavik-rx: error: %s\n", e.what());
    return static_cast<int>(exit_code::failed);
  }
}
