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

#include "platform/security/cms_signature.h"
#include "platform/security/trust_anchors.h"

namespace platform {

struct RequirementClause {
  enum class Kind { anchorApple, anchorAppleGeneric, identifier, leafOrganizationalUnit };
  Kind kind;
  std::string value;  // the identifier or organizational unit; empty for anchors

  bool operator==(const RequirementClause&) const = default;
};

std::optional<std::vector<RequirementClause>> parseRequirement(std::string_view text);

// What a valid signature offers the clauses: its identifier and, unless ad-hoc, its signer.
struct SignatureFacts {
  const std::string& identifier;
  const CmsSigner* signer;  // nullptr for an ad-hoc signature
};

bool requirementSatisfied(const std::vector<RequirementClause>& clauses, const SignatureFacts& facts,
                          const TrustAnchors& anchors);

}  // namespace platform
