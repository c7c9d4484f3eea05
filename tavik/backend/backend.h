// The receiver backend: the one backend behind sdr_api (device type 0).
#pragma once

#include "tavik/api/tavik.h"

namespace tavik {

// Filled by backend_register in the slot order of backend_ops; every handle
// takes a private copy at open.
extern constinit backend_ops backend_template;

void backend_register();

}  // namespace tavik
