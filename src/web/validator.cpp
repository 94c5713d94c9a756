// SPDX-License-Identifier: Apache-2.0
#include "web/validator.hpp"

#include <utf8proc.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/pattern.hpp"
#include "core/text.hpp"
#include "state/signature.hpp"

namespace quildo {

const std::string_view URL_PATTERN = R"(^(?P<scheme>\w+)://(?P<host>[^:\s\x{1c}-\x{1f}/@#?]+)(?P<port>:\d+)?$)";

// Searched anywhere in a path, and any hit refuses it. It catches an empty segment ("a//b" or a
// trailing "/"), a segment ending in dots ("..", "a."), a segment ending in blanks, and a segment
// holding one of " : < > | * ? \. "docs/report.txt" finds no match.
const std::string_view RE_INVALID_PATH_PATTERN =
    R"((/+(/|$))|(\.+(/|$))|([\s\x{1c}-\x{1f}]+(/|$))|([":<>|*?\\]+[^/]*(/|$)))";

// Anchored only at the end, so only the last extension counts: "a.tar.gz" matches ".gz", while
// "a.exe.txt" passes.
const std::string_view RE_INVALID_EXTENSION_PATTERN =
    "\\.("
    "a|z|7z|ar|b1|ba|bh|dd|gz|js|lz|pl|py|rb|rk|rz|sh|vb|ws|xz|zt|zz|ace|afa|alz|apk|app|arj|"
    "bat|bin|bz2|cab|cfs|cmd|com|cpl|cpt|csh|dar|dgc|dmg|ear|ecc|exe|hki|hta|htm|ice|inf|ins|"
    "inx|ipa|iso|isu|jar|job|jse|kgb|ksh|lha|lnk|lzh|lzo|mar|msc|msh|msi|msp|mst|osx|out|paf|"
    "par|pea|php|pif|pim|pit|pkg|prg|ps1|ps2|qda|rar|reg|rev|rgs|run|s7z|scf|scr|sct|sea|sen|"
    "shb|shs|sit|sqx|swf|tar|tgz|tlz|u3p|uca|uha|url|vbe|vbs|war|wim|wsc|wsf|wsh|xar|xp3|yz1|"
    "zip|zoo|cpio|html|inf1|lzma|msh1|msh2|paq6|paq7|paq8|par2|psc1|psc2|psm1|shar|sitx|tarZ|"
    "tbz2|zipx|zpaq|dhtml|sfark|shtml|targz|xhtml|action|gadget|mshxml|ps1xml|ps2xml|tarbz2|"
    "command|msh1xml|msh2xml|partimg|tarlzma|vbscript|workflow|application"
    ")$";

namespace {

// ---- patterns ---------------------------------------------------------------------------------

// Every pattern is Unicode-aware: invalid UTF-8 in a subject never matches a character, so it can
// neither pass the URL pattern nor slip past the refusing ones unseen.
// "i" -> a class that also takes U+0130 and U+0131; the extension pattern holds no other "i".
std::string with_turkish_i(std::string_view pattern) {
  // Each 'i' becomes a three-way class and every other character is copied unchanged, so "bin"
  // turns into "b[i\x{130}\x{131}]n".
  std::string out;
  for (char c : pattern) {
    if (c == 'i') {
      out += "[i\\x{130}\\x{131}]";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const Pattern& url_pattern() {
  // Compiled once on first use; C++ makes that initialisation thread-safe, and the pattern is only
  // read afterwards.
  static const Pattern p(URL_PATTERN, {.caseless = true, .dollar_end_only = true});
  return p;
}
const Pattern& path_pattern() {
  static const Pattern p(RE_INVALID_PATH_PATTERN);
  return p;
}
const Pattern& extension_pattern() {
  // Caseless matching on the rewritten pattern refuses ".EXE" and ".Exe" just like ".exe".
  static const Pattern p(with_turkish_i(RE_INVALID_EXTENSION_PATTERN), {.caseless = true});
  return p;
}

// ---- texts ------------------------------------------------------------------------------------

// White space for stripping: Unicode's, plus the separators U+001C to U+001F.
bool is_blank(utf8proc_int32_t cp) {
  // Tab, line feed, vertical tab, form feed and carriage return.
  if (cp >= 0x09 && cp <= 0x0d) return true;
  // The four separators U+001C to U+001F and the ASCII space.
  if (cp >= 0x1c && cp <= 0x20) return true;
  switch (cp) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      // The typographic spaces U+2000 to U+200A; an invalid byte (code point -1) is never blank.
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

// The code points of a text with their byte offsets; a byte that is not valid UTF-8 counts as
// one character of its own (code point -1).
struct CodePoint {
  utf8proc_int32_t cp;
  std::size_t offset;
  std::size_t size;
};
std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  std::size_t at = 0;
  while (at < s.size()) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                                          static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
    // An undecodable byte is consumed alone, so the scan always advances: "a\xffb" yields 'a' at
    // 0, -1 at 1 and 'b' at 2.
    if (n <= 0) {
      cp = -1;
      n = 1;
    }
    out.push_back({cp, at, static_cast<std::size_t>(n)});
    at += static_cast<std::size_t>(n);
  }
  return out;
}

// The value's text, or a refusal naming the expected type.
const std::string& require_text(const nlohmann::ordered_json& value) {
  if (!value.is_string()) throw ValidationError(json_repr(value) + " should be instance of 'string'");
  // The reference points into `value`, so it is valid only while that JSON value lives.
  return value.get_ref<const std::string&>();
}

// ---- structural rules -------------------------------------------------------------------------

class FunctionRule : public Rule {
 public:
  using Fn = std::function<nlohmann::ordered_json(const nlohmann::ordered_json&, const ValidationContext&)>;
  // Adapts a lambda to the Rule interface; make_rule builds the building blocks below this way.
  explicit FunctionRule(Fn fn) : fn_(std::move(fn)) {}
  nlohmann::ordered_json validate(const nlohmann::ordered_json& value,
                                  const ValidationContext& context) const override {
    return fn_(value, context);
  }

 private:
  Fn fn_;
};

RulePtr make_rule(FunctionRule::Fn fn) { return std::make_shared<FunctionRule>(std::move(fn)); }

class ObjectSchema : public Rule {
 public:
  ObjectSchema(std::vector<SchemaKey> keys, bool ignore_extra_keys)
      : keys_(std::move(keys)), ignore_extra_keys_(ignore_extra_keys) {
    // A key without a rule is reported when the schema is built, not on a request.
    for (const SchemaKey& k : keys_) {
      if (!k.rule) throw std::invalid_argument("schema key without a rule: " + k.name);
    }
  }

  nlohmann::ordered_json validate(const nlohmann::ordered_json& value,
                                  const ValidationContext& context) const override {
    if (!value.is_object()) throw ValidationError(json_repr(value) + " should be instance of 'object'");
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    std::vector<std::string> wrong;
    // Members are checked in the body's order and the first refusal ends the check before wrong or
    // missing keys are looked at; unnamed members never reach `result`.
    for (const auto& [name, member] : value.items()) {
      const SchemaKey* key = find(name);
      if (key == nullptr) {
        wrong.push_back(name);
        continue;
      }
      try {
        result[name] = key->rule->validate(member, context);
      } catch (const ValidationError& e) {
        // For a secret key the member's quoted form is masked: a "cookies" value that is a text
        // fails object_type as "'***' should be instance of 'object'".
        const std::string refusal = key->secret ? withheld(e.what(), json_repr(member)) : e.what();
        throw ValidationError("Key " + log::quote(name) + " error:\n" + refusal);
      }
    }
    // Wrong keys are refused only when the schema asks for it, and only after every named member
    // has passed.
    if (!ignore_extra_keys_ && !wrong.empty()) {
      throw ValidationError("Wrong key" + std::string(wrong.size() > 1 ? "s " : " ") + joined(wrong) + " in " +
                            json_repr(shown(value)));
    }
    std::vector<std::string> missing;
    for (const SchemaKey& k : keys_) {
      if (!k.optional && !value.contains(k.name)) missing.push_back(k.name);
    }
    if (!missing.empty()) {
      throw ValidationError(std::string(missing.size() > 1 ? "Missing keys: " : "Missing key: ") + joined(missing));
    }
    return result;
  }

 private:
  const SchemaKey* find(const std::string& name) const {
    for (const SchemaKey& k : keys_) {
      if (k.name == name) return &k;
    }
    return nullptr;
  }
  // The body as a refusal may show it: secret members replaced by '***'.
  nlohmann::ordered_json shown(const nlohmann::ordered_json& value) const {
    nlohmann::ordered_json out = value;
    for (const SchemaKey& k : keys_) {
      if (k.secret && out.contains(k.name)) out[k.name] = "***";
    }
    return out;
  }
  // `refusal` with every appearance of the secret value's text replaced by '***'.
  static std::string withheld(std::string refusal, const std::string& secret_text) {
    // An empty text would be found at every position, so nothing is replaced.
    if (secret_text.empty()) return refusal;
    // The search restarts 5 bytes on, the length of "'***'", so an inserted mask is never searched
    // again.
    for (std::size_t at = refusal.find(secret_text); at != std::string::npos; at = refusal.find(secret_text, at + 5)) {
      refusal.replace(at, secret_text.size(), "'***'");
    }
    return refusal;
  }
  static std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
      if (!out.empty()) out += ", ";
      out += log::quote(n);
    }
    return out;
  }

  std::vector<SchemaKey> keys_;
  bool ignore_extra_keys_;
};

}  // namespace

// ---- quoted form ------------------------------------------------------------------------------

std::string json_repr(const nlohmann::ordered_json& value) {
  using T = nlohmann::ordered_json::value_t;
  // Python-style spelling of JSON values in refusals: null, true and false become None, True and
  // False.
  switch (value.type()) {
    case T::null:
      return "None";
    case T::boolean:
      return value.get<bool>() ? "True" : "False";
    case T::string:
      return log::quote(value.get_ref<const std::string&>());
    case T::array: {
      std::string out = "[";
      for (const auto& element : value) {
        // Anything past the opening bracket means an element is already written, so a separator
        // goes first: [1, "a"] gives "[1, " plus the quoted "a" and "]".
        if (out.size() > 1) out += ", ";
        out += json_repr(element);
      }
      return out + "]";
    }
    case T::object: {
      std::string out = "{";
      for (const auto& [name, member] : value.items()) {
        if (out.size() > 1) out += ", ";
        out += log::quote(name) + ": " + json_repr(member);
      }
      return out + "}";
    }
    default:
      // Numbers and any other kind keep nlohmann's own dump form, so 1.5 stays "1.5".
      return value.dump();
  }
}

// ---- building blocks --------------------------------------------------------------------------

RulePtr text_type() {
  return make_rule([](const nlohmann::ordered_json& v, const ValidationContext&) {
    require_text(v);
    return v;
  });
}

RulePtr integer_type() {
  return make_rule([](const nlohmann::ordered_json& v, const ValidationContext&) {
    // Signed and unsigned integers pass; booleans and floats do not, so true and 1.0 are refused.
    if (!v.is_number_integer()) throw ValidationError(json_repr(v) + " should be instance of 'integer'");
    return v;
  });
}

RulePtr object_type() {
  return make_rule([](const nlohmann::ordered_json& v, const ValidationContext&) {
    if (!v.is_object()) throw ValidationError(json_repr(v) + " should be instance of 'object'");
    return v;
  });
}

RulePtr list_of(RulePtr element) {
  if (!element) throw std::invalid_argument("list_of without an element rule");
  return make_rule([element](const nlohmann::ordered_json& v, const ValidationContext& context) {
    if (!v.is_array()) throw ValidationError(json_repr(v) + " should be instance of 'array'");
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Elements are converted in order; the first refusal ends the check, and its text does not
    // name the element's index.
    for (const auto& item : v) out.push_back(element->validate(item, context));
    return out;
  });
}

RulePtr literal(std::string text) {
  return make_rule([text = std::move(text)](const nlohmann::ordered_json& v, const ValidationContext&) {
    // Exact and case-sensitive, so edit_schema puts upper_case before it to accept "cfs".
    if (!v.is_string() || v.get_ref<const std::string&>() != text) {
      throw ValidationError(log::quote(text) + " does not match " + json_repr(v));
    }
    return v;
  });
}

RulePtr strip_blanks() {
  return make_rule([](const nlohmann::ordered_json& v, const ValidationContext&) {
    const std::string& s = require_text(v);
    const std::vector<CodePoint> cps = code_points(s);
    // Trims by code point from both ends; `last` is one past the final kept character.
    std::size_t first = 0;
    std::size_t last = cps.size();
    while (first < last && is_blank(cps[first].cp)) ++first;
    while (last > first && is_blank(cps[last - 1].cp)) --last;
    // An all-blank or empty text gives the empty text, which a following Length then refuses.
    if (first == last) return nlohmann::ordered_json(std::string());
    const std::size_t begin = cps[first].offset;
    const std::size_t end = cps[last - 1].offset + cps[last - 1].size;
    return nlohmann::ordered_json(s.substr(begin, end - begin));
  });
}

RulePtr upper_case() {
  return make_rule([](const nlohmann::ordered_json& v, const ValidationContext&) {
    const std::string& s = require_text(v);
    std::string out;
    out.reserve(s.size());
    for (const CodePoint& c : code_points(s)) {
      if (c.cp < 0) {
        out.append(s, c.offset, c.size);
        continue;
      }
      std::array<utf8proc_uint8_t, 4> buf{};
      // utf8proc_toupper gives a single-code-point upper case, at most four bytes once encoded:
      // "cfs" becomes "CFS", U+0131 becomes "I".
      const utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_toupper(c.cp), buf.data());
      out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
    }
    return nlohmann::ordered_json(std::move(out));
  });
}

RulePtr chain(std::vector<RulePtr> rules) {
  for (const RulePtr& r : rules) {
    if (!r) throw std::invalid_argument("chain with an empty rule");
  }
  return make_rule([rules = std::move(rules)](const nlohmann::ordered_json& v, const ValidationContext& context) {
    nlohmann::ordered_json current = v;
    // Each rule sees the previous rule's output, so order matters: in edit_schema "user" is
    // stripped before Length counts it.
    for (const RulePtr& r : rules) current = r->validate(current, context);
    return current;
  });
}

RulePtr object_schema(std::vector<SchemaKey> keys, bool ignore_extra_keys) {
  return std::make_shared<ObjectSchema>(std::move(keys), ignore_extra_keys);
}

// ---- validator objects ------------------------------------------------------------------------

Length::Length(std::size_t minimum, std::optional<std::size_t> maximum) : minimum_(minimum), maximum_(maximum) {}

nlohmann::ordered_json Length::validate(const nlohmann::ordered_json& value, const ValidationContext&) const {
  // Counts code points, not bytes: "é" is two UTF-8 bytes but length 1; each invalid byte counts
  // as one.
  const std::size_t n = code_points(require_text(value)).size();
  // With the default minimum of 1 and no maximum, only the empty text fails.
  if (n < minimum_ || (maximum_ && n > *maximum_)) {
    throw ValidationError("Should have length between " + std::to_string(minimum_) + " and " +
                          (maximum_ ? std::to_string(*maximum_) : std::string("inf")));
  }
  return value;
}

Url::Url(std::optional<std::string> scheme) : scheme_(std::move(scheme)) {}

nlohmann::ordered_json Url::validate(const nlohmann::ordered_json& value, const ValidationContext&) const {
  const std::string& s = require_text(value);
  // The pattern is anchored, so a search succeeds only on the whole text.
  const std::optional<Pattern::Match> match = url_pattern().search(s);
  if (!match) throw ValidationError("Should be an URL");
  if (scheme_ && ascii_lower(match->group(s, 1)) != ascii_lower(*scheme_)) {
    throw ValidationError("Should be " + *scheme_ + " scheme");
  }
  return value;
}

nlohmann::ordered_json Path::validate(const nlohmann::ordered_json& value, const ValidationContext&) const {
  if (path_pattern().search(require_text(value))) {
    throw ValidationError("Should not contain characters forbidden for path");
  }
  return value;
}

nlohmann::ordered_json FileExtension::validate(const nlohmann::ordered_json& value, const ValidationContext&) const {
  const std::string& s = require_text(value);
  if (const std::optional<Pattern::Match> match = extension_pattern().search(s)) {
    // Group 0 is the whole match, the dot and extension as written: "notes.Exe" gives "Should not
    // have a .Exe extension".
    throw ValidationError("Should not have a " + match->group(s, 0) + " extension");
  }
  return value;
}

VantrelDomain::VantrelDomain(DomainSignature* signature, std::optional<bool> cau, bool fetch)
    : signature_(signature), cau_(cau), fetch_(fetch) {}

nlohmann::ordered_json VantrelDomain::validate(const nlohmann::ordered_json& value,
                                               const ValidationContext& context) const {
  const std::string& name = require_text(value);
  bool admitted = false;
  if (signature_ != nullptr) {
    try {
      admitted = signature_->validate(context.origin, name, cau_, fetch_);
    } catch (const std::exception& e) {
      // Only after the bus's exit: the process is going away, nothing more is admitted.
      log::warn("Domain check of {!r} is not available: {}", CTX_CLIENT, name, e.what());
    }
  } else {
    log::error("No domain signature check is running; {!r} is not admitted", CTX_CLIENT, name);
  }
  // A false answer, a thrown check and a missing plug-in all end in this same refusal.
  if (!admitted) throw ValidationError("Should be a legitimate Vantrel domain");
  return value;
}

// ---- schemas ----------------------------------------------------------------------------------

RulePtr status_schema() { return object_schema({{"tokens", list_of(integer_type())}}); }

RulePtr edit_schema(DomainSignature* signature) {
  // "cfs_url" asks the domain check with cau false and fetch false; "cookies" may be absent and is
  // masked in refusals.
  return object_schema({
      {"cfs_url",
       chain({text_type(), std::make_shared<Url>("https"), std::make_shared<VantrelDomain>(signature, false, false)})},
      {"fs_path",
       chain({text_type(), std::make_shared<Length>(), std::make_shared<Path>(), std::make_shared<FileExtension>()})},
      {"user", chain({text_type(), strip_blanks(), std::make_shared<Length>()})},
      {"type", chain({text_type(), upper_case(), literal(std::string(STORE_TYPE_CFS))})},
      {"cookies", object_type(), /*optional=*/true, /*secret=*/true},
  });
}

RulePtr origin_validator(DomainSignature* signature, bool fetch) {
  // Leaves cau unset for the domain check, unlike the edit body's "cfs_url", which pins it to
  // false.
  return chain(
      {text_type(), std::make_shared<Url>("https"), std::make_shared<VantrelDomain>(signature, std::nullopt, fetch)});
}

// ---- the request tool -------------------------------------------------------------------------

ToolSpec validate_tool(RulePtr schema) {
  if (!schema) throw std::invalid_argument("validate_tool without a schema");
  auto tool = [schema](Exchange& exchange) {
    const std::string& method = exchange.method();
    // Other methods, GET among them, pass without a check.
    if (method != "POST" && method != "PUT" && method != "PATCH") return;
    // A writing request without a decoded JSON body gets 400 before any rule runs.
    if (!exchange.json()) {
      log::error("Input data is missing", CTX_CLIENT);
      throw HttpStatusError(400, "Should have JSON payload");
    }
    ValidationContext context;
    // The Origin header, present or not, is the only request data the rules see besides the body.
    context.origin = exchange.header("Origin");
    try {
      // The converted body replaces the decoded one, so the handler sees stripped and upper-cased
      // texts and only the named keys.
      exchange.set_json(schema->validate(*exchange.json(), context));
    } catch (const ValidationError& e) {
      // Only refusals are caught here; any other exception from a rule passes on to the caller.
      log::error("Input validation failed: {!r}", CTX_CLIENT, std::string(e.what()));
      throw HttpStatusError(400, e.what());
    }
  };
  return ToolSpec{"validate", ToolPoint::before_handler, VALIDATE_TOOL_PRIORITY, std::move(tool)};
}

}  // namespace quildo
