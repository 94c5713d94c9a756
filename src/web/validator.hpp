// SPDX-License-Identifier: Apache-2.0
// Request validation: small composable rules that check a decoded JSON body (or one header
// value) and return it converted, the five validator objects, the body schemas of the POST
// endpoints and the request tool "validate" that applies a schema before an endpoint's handler.
//
// A rule's validate() returns the (possibly converted) value or throws ValidationError with the
// refusal text. Texts of the validator objects are fixed ("Should be an URL", ...); those of the
// structural rules ("Missing key: 'user'", "Key 'user' error:\n...") only reach error.log.
// Patterns that see outside input are PCRE2, Unicode-aware (code points, Unicode \w \s \d).
//
// Rules are immutable once built and may be shared by every request thread. VantrelDomain asks the
// domain-signature plug-in that start-up hands it: a domain with a stored record is answered at
// once; only an unknown origin that may be fetched waits, at most the validation time-out, and
// only while the plug-in's fetch queue has room.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "web/server.hpp"

namespace quildo {

class DomainSignature;

// A refusal; what() is the refusal text.
class ValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a rule may need of the request beside the value: the request's "Origin" header.
struct ValidationContext {
  std::optional<std::string> origin;
};

class Rule {
 public:
  virtual ~Rule() = default;
  virtual nlohmann::ordered_json validate(const nlohmann::ordered_json& value,
                                          const ValidationContext& context = {}) const = 0;
};
using RulePtr = std::shared_ptr<const Rule>;

// Types: a JSON string; a JSON integer (not true/false, not 1.5); a JSON object.
RulePtr text_type();
RulePtr integer_type();
RulePtr object_type();
// A JSON array whose every element passes `element` (converted element-wise); [] passes.
RulePtr list_of(RulePtr element);
// Exactly this text.
RulePtr literal(std::string text);
// Conversions of a text: surrounding white space removed; upper-cased (Unicode simple mapping).
RulePtr strip_blanks();
RulePtr upper_case();
// The rules in order, each on the previous one's output; the first refusal ends the check.
RulePtr chain(std::vector<RulePtr> rules);

// The validator objects. Each checks a text (anything else is refused as a wrong type).

// Number of characters (code points) within [minimum, maximum]: "Should have length between 1
// and inf" (an unbounded maximum shows as "inf").
class Length : public Rule {
 public:
  explicit Length(std::size_t minimum = 1, std::optional<std::size_t> maximum = std::nullopt);
  nlohmann::ordered_json validate(const nlohmann::ordered_json& value,
                                  const ValidationContext& context = {}) const override;

 private:
  std::size_t minimum_;
  std::optional<std::size_t> maximum_;
};

// "scheme://host[:port]" and nothing else: "Should be an URL"; with `scheme`, that scheme in any
// letter case: "Should be https scheme".
class Url : public Rule {
 public:
  explicit Url(std::optional<std::string> scheme = std::nullopt);
  nlohmann::ordered_json validate(const nlohmann::ordered_json& value,
                                  const ValidationContext& context = {}) const override;

 private:
  std::optional<std::string> scheme_;
};

// A clean cloud path (RE_INVALID_PATH_PATTERN matches nowhere): "Should not contain characters
// forbidden for path".
class Path : public Rule {
 public:
  nlohmann::ordered_json validate(const nlohmann::ordered_json& value,
                                  const ValidationContext& context = {}) const override;
};

// No refused extension: "Should not have a .EXE extension", naming the extension as written.
class FileExtension : public Rule {
 public:
  nlohmann::ordered_json validate(const nlohmann::ordered_json& value,
                                  const ValidationContext& context = {}) const override;
};

// The domain check of `signature`, asked with the context's origin, the value as name, `cau` and
// `fetch`: "Should be a legitimate Vantrel domain" when it answers false or fails, and when there
// is no plug-in (null). The plug-in must outlive the rule.
class VantrelDomain : public Rule {
 public:
  explicit VantrelDomain(DomainSignature* signature, std::optional<bool> cau = std::nullopt, bool fetch = true);
  nlohmann::ordered_json validate(const nlohmann::ordered_json& value,
                                  const ValidationContext& context = {}) const override;

 private:
  DomainSignature* signature_;
  std::optional<bool> cau_;
  bool fetch_;
};

// One key of an object schema.
struct SchemaKey {
  std::string name;
  RulePtr rule;
  bool optional = false;
  // A secret value (the page's cookies) never appears in a refusal, which is logged: it is shown
  // as '***' there.
  bool secret = false;
};

// An object with the named keys: every non-optional key present ("Missing key: 'a'", "Missing
// keys: 'a', 'b'"), every present key's value passes its rule ("Key 'a' error:\n<refusal>").
// Keys the schema does not name are left out of the result, or refused ("Wrong key 'x' in ...")
// when `ignore_extra_keys` is false. The result keeps the body's order of the named keys.
RulePtr object_schema(std::vector<SchemaKey> keys, bool ignore_extra_keys = true);

// Body of /quildo/status: {"tokens": [integers]}.
RulePtr status_schema();
// Body of /quildo/edit: "cfs_url" (https origin admitted by a stored statement, no fetch),
// "fs_path" (clean path, no refused extension), "user" (stripped, not empty), "type" (upper-cased,
// "CFS") and the optional object "cookies". `signature` decides the domain (see VantrelDomain).
RulePtr edit_schema(DomainSignature* signature);
// The Origin header check of the cross-origin hook: an https origin whose domain `signature`
// admits, fetching a missing statement when `fetch`.
RulePtr origin_validator(DomainSignature* signature, bool fetch = true);

// The request tool "validate" (before the handler, priority 50) for an endpoint with json_in.
// POST, PUT and PATCH only: without a decoded body it logs "Input data is missing" and answers
// 400; a refusal logs "Input validation failed: {!r}" and answers 400 (the default error body);
// otherwise the converted body replaces the decoded one.
ToolSpec validate_tool(RulePtr schema);
inline constexpr int VALIDATE_TOOL_PRIORITY = 50;

// The stored type of a cloud edit ("type" of the edit body).
inline constexpr std::string_view STORE_TYPE_CFS = "CFS";

// The patterns, in PCRE2 syntax, compiled with Unicode semantics. \s of the path pattern also
// takes the separators \x1c-\x1f, as the stripping of "user" does. The extension pattern is
// matched case-insensitively; its "i" also matches the Turkish dotted and dotless I, which case
// folding may equate with it.
extern const std::string_view URL_PATTERN;
extern const std::string_view RE_INVALID_PATH_PATTERN;
extern const std::string_view RE_INVALID_EXTENSION_PATTERN;

// The quoted form of a JSON value in refusal texts: texts quoted as log::quote does, None, True,
// False, numbers, [..] and {'key': ..}.
std::string json_repr(const nlohmann::ordered_json& value);

}  // namespace quildo
