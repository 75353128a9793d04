/*
 * Parses the code-requirement text into clauses and checks those clauses against what a signature
 * offers. tokenize splits the text into words, quoted strings and the punctuation [ ] =, and
 * closes the list with an end token. Parser walks those tokens with one token of lookahead, one
 * clause at a time, joined by "and". requirementSatisfied needs every clause to hold and at least
 * one clause to exist.
 */
#include "platform/security/code_requirement.h"

#include <cctype>

namespace platform {
namespace {

struct Token {
  enum class Kind { word, string, punct, end } kind;
  std::string text;
};

bool isWordChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '.' || c == '_' || c == '-';
}

// Words take letters, digits and the characters . _ -, so "leaf[subject.OU]" becomes leaf, [,
// subject.OU, ]. Any other character, such as ! or (, rejects the whole text.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '[' || c == ']' || c == '=') {
      tokens.push_back({Token::Kind::punct, std::string(1, c)});
      ++i;
    } else if (c == '"') {
      std::string value;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char s = text[i++];
        if (s == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next character as it is; a backslash as the last character rejects
        // the text.
        if (s == '\\') {
          if (i == text.size()) return std::nullopt;
          value.push_back(text[i++]);
        } else {
          value.push_back(s);
        }
      }
      if (!closed) return std::nullopt;
      tokens.push_back({Token::Kind::string, std::move(value)});
    } else if (isWordChar(c)) {
      const std::size_t start = i;
      while (i < text.size() && isWordChar(text[i])) ++i;
      tokens.push_back({Token::Kind::word, std::string(text.substr(start, i - start))});
    } else {
      return std::nullopt;
    }
  }
  // The end token lets peek() always read a valid token: accept() and string() never match it, so
  // pos_ never moves past it.
  tokens.push_back({Token::Kind::end, {}});
  return tokens;
}

class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  // The do-while demands at least one clause, so empty or blank text never parses.
  std::optional<std::vector<RequirementClause>> requirement() {
    std::vector<RequirementClause> clauses;
    do {
      auto c = clause();
      if (!c) return std::nullopt;
      clauses.push_back(std::move(*c));
    } while (accept(Token::Kind::word, "and"));
    // Leftover tokens, such as "extra" after "anchor apple generic", reject the text instead of
    // being ignored.
    if (peek().kind != Token::Kind::end) return std::nullopt;
    return clauses;
  }

 private:
  std::optional<RequirementClause> clause() {
    using Kind = RequirementClause::Kind;
    if (accept(Token::Kind::word, "anchor")) {
      if (!accept(Token::Kind::word, "apple")) return std::nullopt;
      if (accept(Token::Kind::word, "generic")) return RequirementClause{Kind::anchorAppleGeneric, {}};
      return RequirementClause{Kind::anchorApple, {}};
    }
    if (accept(Token::Kind::word, "identifier")) {
      // The "=" is optional, so both forms in the header's grammar parse to the same clause.
      accept(Token::Kind::punct, "=");
      auto value = string();
      if (!value) return std::nullopt;
      return RequirementClause{Kind::identifier, std::move(*value)};
    }
    if (accept(Token::Kind::word, "certificate")) {
      // "subject.OU" has to be a single word token; any other field, such as subject.CN, or a
      // missing bracket or "=" rejects the clause.
      if (!accept(Token::Kind::word, "leaf") || !accept(Token::Kind::punct, "[") ||
          !accept(Token::Kind::word, "subject.OU") || !accept(Token::Kind::punct, "]") ||
          !accept(Token::Kind::punct, "=")) {
        return std::nullopt;
      }
      auto value = string();
      if (!value) return std::nullopt;
      return RequirementClause{Kind::leafOrganizationalUnit, std::move(*value)};
    }
    return std::nullopt;
  }

  const Token& peek() const { return tokens_[pos_]; }

  bool accept(Token::Kind kind, std::string_view text) {
    if (peek().kind != kind || peek().text != text) return false;
    ++pos_;
    return true;
  }

  std::optional<std::string> string() {
    if (peek().kind != Token::Kind::string) return std::nullopt;
    return tokens_[pos_++].text;
  }

  // This holds a reference, so the token vector must outlive the Parser; parseRequirement keeps it
  // alive for the whole parse.
  const std::vector<Token>& tokens_;  // always ends with an end token
  std::size_t pos_ = 0;
};

bool clauseSatisfied(const RequirementClause& clause, const SignatureFacts& facts) {
  using Kind = RequirementClause::Kind;
  switch (clause.kind) {
    case Kind::identifier:
      return facts.identifier == clause.value;
    case Kind::anchorApple:
      return facts.chainsToPlatformRoot;
    case Kind::anchorAppleGeneric:
      return facts.chainsToPlatformRoot || facts.chainsToDeveloperRoot;
    case Kind::leafOrganizationalUnit:
      // An ad-hoc signature has no organizational unit, so this clause fails for it whatever value
      // is asked for.
      return facts.leafOrganizationalUnit && *facts.leafOrganizationalUnit == clause.value;
  }
  // This is reached only by a Kind value outside the enumerators.
  return false;
}

}  // namespace

std::optional<std::vector<RequirementClause>> parseRequirement(std::string_view text) {
  const auto tokens = tokenize(text);
  if (!tokens) return std::nullopt;
  return Parser(*tokens).requirement();
}

bool requirementNeedsAnchors(const std::vector<RequirementClause>& clauses) {
  for (const auto& clause : clauses) {
    if (clause.kind == RequirementClause::Kind::anchorApple ||
        clause.kind == RequirementClause::Kind::anchorAppleGeneric) {
      return true;
    }
  }
  return false;
}

bool requirementSatisfied(const std::vector<RequirementClause>& clauses, const SignatureFacts& facts) {
  for (const auto& clause : clauses) {
    if (!clauseSatisfied(clause, facts)) return false;
  }
  // An empty clause list satisfies nothing, even though every clause in it would trivially hold.
  return !clauses.empty();
}

}  // namespace platform
