#pragma once
// Test helpers for the routing data files.

#include "tests/support/temp_dir.hpp"

namespace routing::testing {

using TempDir = tavo_test::TempDir;

}  // namespace routing::testing
