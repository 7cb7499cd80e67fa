#pragma once
// Failure texts that both the envelope and the exchange around it can end with.
#include "base/lang.h"

namespace corvane {

inline constexpr TextPair TEXT_RANDOM_FAILED{"無法產生亂數", "Cannot generate random numbers"};
inline constexpr TextPair TEXT_INVALID_RESPONSE{"回應格式錯誤", "Invalid server response"};

}  // namespace corvane
