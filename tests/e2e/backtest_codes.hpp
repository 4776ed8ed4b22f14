#pragma once
// Command codes the backtest fixtures answer.

#include <cstdint>

namespace qel::e2e::backtest_codes {

inline constexpr std::uint16_t kProcs = 0x502B;
inline constexpr std::uint16_t kProcLog = 0x502C;
inline constexpr std::uint16_t kByCode = 0x5006;

}  // namespace qel::e2e::backtest_codes
