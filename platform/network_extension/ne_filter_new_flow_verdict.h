#pragma once

// The answer to a new flow (NEFilterNewFlowVerdict): allow or drop, and for an allowed flow
// whether the filter wants reports about it and how often statistics reports come.

namespace platform {

enum NEFilterReportFrequency : long {
  NEFilterReportFrequencyNone = 0,
  NEFilterReportFrequencyLow = 1,
  NEFilterReportFrequencyMedium = 2,
  NEFilterReportFrequencyHigh = 3,
};

class NEFilterNewFlowVerdict {
 public:
  enum class Decision { kAllow, kDrop };

  static NEFilterNewFlowVerdict allowVerdict() { return NEFilterNewFlowVerdict(Decision::kAllow); }
  static NEFilterNewFlowVerdict dropVerdict() { return NEFilterNewFlowVerdict(Decision::kDrop); }

  void setShouldReport(bool shouldReport) { shouldReport_ = shouldReport; }
  void setStatisticsReportFrequency(NEFilterReportFrequency frequency) { frequency_ = frequency; }

  Decision decision() const { return decision_; }
  bool shouldReport() const { return shouldReport_; }
  NEFilterReportFrequency statisticsReportFrequency() const { return frequency_; }

  bool operator==(const NEFilterNewFlowVerdict&) const = default;

 private:
  explicit NEFilterNewFlowVerdict(Decision decision) : decision_(decision) {}

  Decision decision_;
  bool shouldReport_ = false;
  NEFilterReportFrequency frequency_ = NEFilterReportFrequencyNone;
};

}  // namespace platform
