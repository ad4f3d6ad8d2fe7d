// An app manifest: a compose document whose root carries an `x-quorl` section
// with what the daemon needs beyond compose (web page, variables, choices,
// AppJail form, host names, first login, name-provider block). Parse turns the
// text into a Manifest that owns all its parts; the install then applies the
// user's choices (ApplyChoices, MakeUpSecrets) and resolves the variables
// (Resolve, resolve.h). A Manifest is a plain value: one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorl::manifest {

class RandomSource;
struct Resolved;

// Variable name -> value, as an install request sends them. An empty value
// counts as no value.
using Values = std::map<std::string, std::string>;

// One allowed value of a choice variable.
struct VarOption {
  std::string Value;
  std::string Label;
  bool operator==(const VarOption&) const = default;
};

// One variable of the app: a field of the install form.
struct Var {
  std::string Name;
  std::string Type;  // "string", "bool", "int", "path", "size", "choice", "secret", ...
  std::string Default;
  std::string Label;
  std::string Image;
  bool Optional = false;
  // From host_permissions; 0, 0 and "" when absent.
  std::int64_t Uid = 0;
  std::int64_t Gid = 0;
  std::string Mode;
  // The value is the user's alone: the daemon never makes it up and never
  // falls back to the default.
  bool Given = false;
  std::string On;  // texts stored for true and false of a bool variable
  std::string Off;
  std::optional<std::int64_t> Min;
  std::optional<std::int64_t> Max;
  std::vector<VarOption> Options;

  // Type "bool"; or no type (or "string") with a default of true or false.
  bool IsBool() const;
  // (On or "true", Off or "false").
  std::pair<std::string, std::string> BoolValues() const;
  // A required secret the user may leave empty: MakeUpSecrets fills it.
  bool MadeUp() const;
  bool operator==(const Var&) const = default;
};

// A question an option asks; its answer becomes a required variable.
struct Ask {
  std::string Name;
  std::string Label;
  std::string Default;
  std::string Type;                           // as written; "" reads as "string"
  std::map<std::string, std::string> Values;  // value -> label
  bool operator==(const Ask&) const = default;
};

// The AppJail form an option adds to the app's.
struct OptionAppjail {
  std::string Director;
  std::map<std::string, std::string> Files;
  std::map<std::string, std::string> Hostnames;
  bool operator==(const OptionAppjail&) const = default;
};

// One variant of a choice and what picking it changes.
struct Option {
  std::string ID;
  std::string Label;
  std::string Doc;
  std::map<std::string, std::string> Env;       // set, replacing the user's values
  std::map<std::string, std::string> Defaults;  // set where nothing is set yet
  std::vector<std::string> Secrets;             // made up when empty
  std::string Services;                         // YAML of services to add
  std::map<std::string, std::vector<std::string>> DependsOn;
  std::vector<std::string> Drop;  // services of the base compose to remove
  std::vector<Ask> Asks;
  std::map<std::string, std::string> Hostnames;
  std::optional<OptionAppjail> Appjail;  // only when its director is not empty
  bool operator==(const Option&) const = default;
};

struct Choice {
  std::string ID;
  std::string Kind;
  std::string Label;
  std::string Doc;
  std::string Default;  // option id used when the request picks none
  std::vector<Option> Options;
  bool operator==(const Choice&) const = default;
};

// The app's AppJail form.
struct AppjailBundle {
  std::string Director;
  std::string Makejail;
  std::string TemplateConf;
  std::string EnvDefaults;                    // KEY=VALUE lines
  std::map<std::string, std::string> Extras;  // file name -> text
  bool operator==(const AppjailBundle&) const = default;
};

struct Login {
  std::string User;
  std::string Password;  // normally "${VAR}"
  std::string Note;
  bool operator==(const Login&) const = default;
};

// The block of an app that is itself a name provider; texts are normally
// "${VAR}" references to variables the daemon supplies.
struct NamesProvider {
  std::int64_t Port = 0;
  std::string Key;
  std::string SetupToken;
  std::string ClientURL;
  std::string ClientID;
  std::string ClientName;
  bool operator==(const NamesProvider&) const = default;
};

class Manifest {
 public:
  std::vector<Var> Variables;
  std::string Class;
  std::string WebPort;  // a port or "${VAR}"
  bool WebHTTPS = false;
  bool OwnOrigin = false;
  std::map<std::string, std::string> NameEnv;
  std::map<std::string, std::string> Networking;  // service or "*" -> network mode
  std::map<std::string, std::string> Hostnames;   // service -> variable
  std::vector<Choice> Choices;
  std::optional<manifest::Login> Login;
  std::optional<NamesProvider> Names;

  // The app's compose text: the document without x-quorl, the top-level
  // name and the services' container_name; comments, key order and anchors
  // kept. ApplyChoices changes it.
  const std::string& Compose() const { return compose_; }
  const std::optional<AppjailBundle>& Appjail() const { return appjail_; }
  // The options ApplyChoices picked, in choice order; empty before. The
  // pointers stay valid while the manifest lives and Choices is unchanged.
  std::vector<const Option*> Picked() const;
  // The container port of the app's web page, or "": the container side of
  // the short port line that publishes WebPort, else WebPort itself (or the
  // default of the variable it refers to) when that is a port.
  std::string WebContainerPort() const;

  // Applies the picks (choice id -> option id; missing or empty means the
  // choice's default) and the options' values to the compose text, the
  // variables, Hostnames and values. Returns choice id -> option id for
  // every choice. On failure the manifest and values may be partly changed
  // and must not be used further. Option secrets come from rng.
  Result<std::map<std::string, std::string>> ApplyChoices(
      const std::map<std::string, std::string>& picks, Values& values, RandomSource& rng);
  Result<std::map<std::string, std::string>> ApplyChoices(
      const std::map<std::string, std::string>& picks, Values& values);
  // The services an install with these picks will have: the base services
  // the picks do not drop, in document order, then the added ones. Never
  // fails; changes nothing.
  std::vector<std::string> ChosenServices(const std::map<std::string, std::string>& picks) const;
  // Fills every empty required secret that is not the user's alone: the
  // login password's variable with loginSecret, the others with hexSecret.
  // Returns the names filled, sorted.
  std::vector<std::string> MakeUpSecrets(Values& values, RandomSource& rng) const;
  std::vector<std::string> MakeUpSecrets(Values& values) const;

  // The final value of every variable (resolve.h).
  Result<Resolved> Resolve(const Values& values, std::string_view stack,
                           std::string_view base) const;
  // Whether the daemon supplies the variable itself, as part of a
  // name-provider app.
  bool quorlFills(std::string_view name) const;

 private:
  friend Result<Manifest> Parse(std::string_view text);
  std::string compose_;
  std::optional<AppjailBundle> appjail_;
  // (choice index, option index) of each picked option.
  std::vector<std::pair<std::size_t, std::size_t>> picked_;
};

// Parses a manifest. Errors: "parse manifest: %w" (not YAML, or beyond the
// YAML limits: "compose is too complex"), "manifest is not a YAML mapping",
// "manifest has no x-quorl section", "decode x-quorl: %w" (a value of the
// wrong type, such as a text where an integer belongs) and
// "info.name_env: %q is not a variable name". The text is untrusted: aliases
// that would expand beyond the YAML limits fail instead of being copied.
Result<Manifest> Parse(std::string_view text);

// Whether text is a variable name: ^[A-Za-z_][A-Za-z0-9_]*$.
bool EnvName(std::string_view text);

}  // namespace quorl::manifest
