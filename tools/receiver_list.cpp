// --list: the bridges that FTDI's D3XX library lists, and for each one no
// program holds, the serial number of the receiver behind it, as the device
// library tells them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavik/api/tavik.h"
#include "tools/commands.h"
#include "tools/device_library.h"

namespace tavik_rx {

namespace {

// A text field of the library's records, which need not end in a NUL.
template <std::size_t size>
std::string text_field(const char (&field)[size]) {
  return std::string(field, strnlen(field, size));
}

std::vector<tavik_bridge> list_bridges(const device_library& library) {
  if (library.list_bridges == nullptr || library.get_d3xx_status == nullptr)
    throw tool_failure(exit_code::no_receiver,
                       "the device library beside the plug-in cannot be loaded or cannot list the "
                       "bridges");
  tavik_d3xx_status d3xx{};
  if (library.get_d3xx_status(&d3xx) && d3xx.usable == 0)
    throw tool_failure(exit_code::no_receiver, d3xx_unusable_text(d3xx));
  // One call for the usual few; a second only when more are attached.
  std::vector<tavik_bridge> bridges(8);
  std::uint32_t count =
      library.list_bridges(bridges.data(), static_cast<std::uint32_t>(bridges.size()));
  if (count > bridges.size()) {
    bridges.resize(count);
    count = library.list_bridges(bridges.data(), count);
  }
  bridges.resize(std::min<std::size_t>(count, bridges.size()));
  return bridges;
}

const char* state_text(std::uint32_t state) {
  switch (state) {
    case TAVIK_BRIDGE_FREE: return "free";
    case TAVIK_BRIDGE_NO_ANSWER: return "free, but it did not answer";
    default: return "open in another program";
  }
}

}  // namespace

// The plug-in reads from its environment whether to keep its settings file out.
void set_environment(const char* name, const std::string& value) {
#if defined(_WIN32)
  // An empty value removes the variable here too, as the other branch does by hand.
  _putenv_s(name, value.c_str());
#else
  if (value.empty()) {
    unsetenv(name);  // NOLINT(concurrency-mt-unsafe): before any thread of ours runs
  } else {
    setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
#endif
}

exit_code run_list(const options& o, const run_context& ctx) {
  const device_library library(plugin_path(o, ctx));
  library.show_lines(o.verbose);
  const std::vector<tavik_bridge> bridges = list_bridges(library);
  std::FILE* out = ctx.standard_output;
  if (bridges.empty()) {
    std::fprintf(out, "no receiver attached\n");
    std::fflush(out);
    return exit_code::no_receiver;
  }
  std::fprintf(out, "%-6s %-17s %-17s %s\n", "index", "bridge", "serial", "state");
  for (const tavik_bridge& b : bridges) {
    const std::string serial =
        b.state == TAVIK_BRIDGE_FREE ? text_field(b.receiver_serial) : std::string("-");
    std::fprintf(out, "%-6u %-17s %-17s %s\n", static_cast<unsigned>(b.bridge_index),
                 text_field(b.bridge_serial).c_str(), serial.c_str(), state_text(b.state));
  }
  tavik_info facts{};
  if (library.get_info != nullptr && library.get_info(nullptr, &facts) && facts.d3xx_emulated != 0)
    std::fprintf(out, "(emulated bridges: no real receiver)\n");
  if (std::fflush(out) != 0 || std::ferror(out) != 0)
    throw tool_failure(exit_code::output, "writing standard output failed");
  return exit_code::ok;
}

}  // namespace tavik_rx
