// Variant: which of the two archive formats a run codes. They are told apart by the header's
// first line ("VORN" or "VORN2") and differ only in the match model's history (see MatchModel).
#pragma once

#include <cstdint>

namespace vorn {

enum class Variant : uint8_t { kPlain = 0, kLong = 1 };

}  // namespace vorn
