#pragma once
// The build id: printed in the start-up banner and in every game policy line, so that a
// log can always be matched to the binary that wrote it. One constant for the whole
// program; change it here only.

#include <string_view>

namespace base {

inline constexpr std::string_view kBuildId = "2026-06-11-raknet-direct-v39";

}  // namespace base
