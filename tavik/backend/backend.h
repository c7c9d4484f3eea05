// The receiver backend: the one backend behind sdr_api (device type 0).
#pragma once

#include <cstdint>

#include "tavik/api/tavik.h"
#include "tavik/transport/transport.h"

namespace tavik {

// Filled by backend_register in the slot order of backend_ops; every handle
// takes a private copy at open.
extern constinit backend_ops backend_template;

void backend_register();

// For a program that links the library's code itself (the SoapySDR module):
// which receiver its opens take, and what it can list without opening.

// Which receiver an open takes. Without a choice, open reads TAVIK_SERIAL
// (the receiver's serial number, hex) and TAVIK_DEVICE_INDEX (the bridge's
// index in the list); with neither it takes the first bridge in the list
// that no program has open (index 0 when it is free).
struct receiver_choice {
  char serial[SDR_TEXT_LEN];  // as read_serial gives it; empty: any
  std::int32_t index;         // the bridge's index in the list; -1: any
};
// The choice for every open from now on; null goes back to the environment.
// Not synchronised: the caller serialises it with its opens.
void choose_receiver(const receiver_choice* choice);
// Lists the bridges as open does (with its console lines), opening none.
bool list_receivers(bridge_list* listed);
// The bridge's index in the list at the time the device was opened.
std::uint32_t bridge_of(const dev_ctx* ctx);
// The device's link and stream counts into info (tavik_get_info's contract);
// reads atomics only.
void describe_device(const dev_ctx* ctx, tavik_info* info);
// The serial numbers of the receivers no program has open, as
// tavik_list_receivers gives them; the choice of receiver plays no part.
std::uint32_t list_free_receivers(char (*serials)[SDR_TEXT_LEN], std::uint32_t capacity);
// The bridges, as tavik_list_bridges gives them.
std::uint32_t list_bridges(tavik_bridge* bridges, std::uint32_t capacity);

}  // namespace tavik
