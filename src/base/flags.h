// FlagSet: command-line flag parsing for the daemon, the account tool and the
// client. A flag is written "-name" or "--name", its value as "-name=value" or
// "-name value"; a boolean takes no separate value ("-v", "-v=false"). Parsing
// stops at the first argument that is not a flag or after "--". "-h"/"-help"
// print the usage unless defined. Parse never exits the process: it returns an
// outcome with the exit status the caller should use (0 help, 2 error).
// A FlagSet owns the storage of the values it hands out; one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace quorl {

// A flag's value. Set's error text is shown after "invalid value "x" for flag
// -name: ".
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Status Set(std::string_view text) = 0;
  // The current value as text (also used to print the default).
  virtual std::string String() const = 0;
  // Boolean flags take no separate value argument.
  virtual bool IsBoolFlag() const { return false; }
  // The word shown after the flag name in the usage listing ("string", "int",
  // ...; empty for booleans).
  virtual std::string TypeName() const { return "value"; }
  // String() of the type's zero value: a default equal to it is not listed.
  virtual std::string ZeroString() const { return ""; }
  // Whether the default is printed quoted in the listing.
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::string def_value;  // the value's text when the flag was defined
  FlagValue* value = nullptr;
};

// What Parse found. On kHelp the usage was printed; on kError the parser's
// message and the usage were printed to the output.
struct ParseOutcome {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  Error error;  // kHelp: "flag: help requested"; kError: the printed message

  bool ok() const { return kind == Kind::kOk; }
  bool help() const { return kind == Kind::kHelp; }
  // The process exit status for this outcome: 0, 0 for help, 2 for an error.
  int exit_code() const { return kind == Kind::kError ? 2 : 0; }
  // Ok, or the error (test a help request with IsHelpRequested).
  Status ToStatus() const;
};

// True when err (or an error it wraps) is the parser's help request.
bool IsHelpRequested(const Error& err);

class FlagSet {
 public:
  // name appears in the default usage ("Usage of <name>:").
  explicit FlagSet(std::string name = "");
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Defining a flag whose name is taken, empty, begins with "-" or holds "="
  // is a programming error and aborts.
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  std::int64_t* Int(const std::string& name, std::int64_t def, const std::string& usage);
  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds def,
                                     const std::string& usage);

  // The same, storing into a variable of the caller (which must outlive the set).
  void BoolVar(bool* p, const std::string& name, bool def, const std::string& usage);
  void StringVar(std::string* p, const std::string& name, const std::string& def,
                 const std::string& usage);
  void IntVar(std::int64_t* p, const std::string& name, std::int64_t def, const std::string& usage);
  void DurationVar(std::chrono::nanoseconds* p, const std::string& name,
                   std::chrono::nanoseconds def, const std::string& usage);
  // A flag of the caller's own type; its default is value->String() now.
  void Var(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage);

  // Where usage and errors go (not owned); the process's standard error when
  // unset or null.
  void SetOutput(Writer* w) { output_ = w; }
  Writer& Output();

  // Replaces the usage printer (which by default prints "Usage of <name>:\n"
  // and the listing).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Calls the usage printer.
  void Usage();
  // The listing of every flag in name order: "  -name type\n    \tusage
  // (default x)\n"; a one-letter boolean stays on one line ("  -v\tusage").
  std::string Defaults() const;
  void PrintDefaults();

  // Parses args (without the program name). Repeats overwrite: the last wins.
  ParseOutcome Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Sets a defined flag as if it had been given; marks it set.
  Status Set(const std::string& name, std::string_view value);
  // The flag named, or nullptr.
  const Flag* Lookup(const std::string& name) const;
  // Whether the flag was given on the command line (or through Set).
  bool IsSet(const std::string& name) const { return actual_.contains(name); }
  // Every flag in name order.
  std::vector<const Flag*> All() const;

 private:
  void define(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage);
  // Parses the flag at the front of rest_; false when no flag is there.
  Result<bool> parseOne();
  Error failf(std::string msg);

  std::string name_;
  Writer* output_ = nullptr;
  std::function<void()> usage_;
  std::map<std::string, Flag> formal_;
  std::map<std::string, bool> actual_;
  std::vector<std::unique_ptr<FlagValue>> values_;
  std::vector<std::unique_ptr<std::string>> owned_strings_;
  std::vector<std::unique_ptr<bool>> owned_bools_;
  std::vector<std::unique_ptr<std::int64_t>> owned_ints_;
  std::vector<std::unique_ptr<std::chrono::nanoseconds>> owned_durations_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

}  // namespace quorl
