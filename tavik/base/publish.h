// Publishing a function table in static storage.
#pragma once

#include <cstring>

namespace tavik {

// Registration runs again at every tavik_init, possibly while other threads
// already call through the table. The values never change after the first
// fill, so a slot is written only when it differs: a repeated registration
// then only reads what those threads read.
template <typename Table>
void publish_table(Table& table, const Table& filled) {
  if (std::memcmp(&table, &filled, sizeof(Table)) != 0) table = filled;
}

}  // namespace tavik
