// The counts that the soak reports for one row of its table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soundparts::soak {

struct DeliveryStats {
  std::uint64_t deliveries = 0;
  std::uint64_t lost = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t outOfOrder = 0;
  // Delivered for a position the play cursor had not reached in this play (a signal left
  // over from an earlier play).
  std::uint64_t unpassed = 0;
  std::uint64_t late = 0;
  std::vector<float> lagsMs;  // one per delivery that has a lag

  bool Faulty() const { return lost + duplicated + outOfOrder + unpassed != 0; }
  void AddLag(double ms, double lateMs) {
    lagsMs.push_back(static_cast<float>(ms));
    if (ms > lateMs) ++late;
  }
};

// Lag percentile in ms (0 for no lags); `p` in [0, 1].
double LagPercentile(const DeliveryStats& stats, double p);

}  // namespace soundparts::soak
