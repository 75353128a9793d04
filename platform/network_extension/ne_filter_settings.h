#pragma once

// The settings a filter data provider applies: rules and a default action (NEFilterSettings).

#include <utility>
#include <vector>

namespace platform {

enum NEFilterAction : long {
  NEFilterActionInvalid = 0,
  NEFilterActionAllow = 1,
  NEFilterActionDrop = 2,
  NEFilterActionRemediate = 3,
  NEFilterActionFilterData = 4,
};

// A rule's action for the flows it matches. Network rules themselves are not modelled: the layer's
// flow source hands every flow to the filter data action.
struct NEFilterRule {
  NEFilterAction action = NEFilterActionFilterData;

  bool operator==(const NEFilterRule&) const = default;
};

class NEFilterSettings {
 public:
  static NEFilterSettings initWithRules(std::vector<NEFilterRule> rules,
                                        NEFilterAction defaultAction) {
    return NEFilterSettings(std::move(rules), defaultAction);
  }

  const std::vector<NEFilterRule>& rules() const { return rules_; }
  NEFilterAction defaultAction() const { return defaultAction_; }

  bool operator==(const NEFilterSettings&) const = default;

 private:
  NEFilterSettings(std::vector<NEFilterRule> rules, NEFilterAction defaultAction)
      : rules_(std::move(rules)), defaultAction_(defaultAction) {}

  std::vector<NEFilterRule> rules_;
  NEFilterAction defaultAction_;
};

}  // namespace platform
