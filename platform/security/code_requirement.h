#pragma once

// The code-requirement language, as far as the system uses it:
//
//   anchor apple                               signed through the platform vendor's root
//   anchor apple generic                       ... or through a developer root
//   identifier "ID"   (or identifier = "ID")   the signature's identifier is ID
//   certificate leaf[subject.OU] = "TEAM"      the signing certificate's organizational unit
//
// joined with "and". Strings are double-quoted; a backslash takes the next character literally.
// Anything else is not a requirement.

#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace platform {

struct RequirementClause {
  enum class Kind { anchorApple, anchorAppleGeneric, identifier, leafOrganizationalUnit };
  Kind kind;
  std::string value;  // the identifier or organizational unit; empty for anchors

  bool operator==(const RequirementClause&) const = default;
};

std::optional<std::vector<RequirementClause>> parseRequirement(std::string_view text);

// What a valid signature offers the clauses.
struct SignatureFacts {
  const std::string& identifier;
  const std::optional<std::string>& leafOrganizationalUnit;  // none for an ad-hoc signature
  bool chainsToPlatformRoot = false;
  bool chainsToDeveloperRoot = false;
};

// Whether any clause asks about anchors, so that chains need to be built.
bool requirementNeedsAnchors(const std::vector<RequirementClause>& clauses);

bool requirementSatisfied(const std::vector<RequirementClause>& clauses, const SignatureFacts& facts);

}  // namespace platform
