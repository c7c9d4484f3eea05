#include <gtest/gtest.h>

#include "support/plugin_fixture.h"
