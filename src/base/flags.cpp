/*
 * Implements a command-line flag set. Each typed FlagValue writes through a pointer to the
 * caller's variable, define registers it under a checked name, and Parse walks the arguments one
 * flag at a time through parseOne, recording which flags were given in actual_. Parse errors print
 * the message and the usage listing to the set's output before they are returned. -h or -help with
 * no such flag defined yields a sentinel error that IsHelpRequested recognises. Arguments left
 * after the flags stay in args_.
 */
#include "base/flags.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace quorl {
namespace {

// IsHelpRequested recognises a help request only by this exact text, found anywhere along the
// cause chain.
constexpr std::string_view kHelpMessage = "flag: help requested";

// Standard error as a Writer, for sets with no output of their own.
class StderrWriter : public Writer {
 public:
  // Retries after EINTR and resumes after partial writes until all of data is out.
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write standard error"));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override {
    auto v = ParseBool(text);
    if (!v) return Fail("parse error", ErrorKind::kInvalid);
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  // Marks the flag as one that may stand alone: parseOne sets it to true when no =value follows.
  bool IsBoolFlag() const override { return true; }
  // Empty, so the listing shows a boolean as "-v" with no value name.
  std::string TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    *p_ = std::string(text);
    return Ok();
  }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }
  // String defaults are shown through Quote in the listing.
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(std::int64_t* p) : p_(p) {}
  Status Set(std::string_view text) override {
    auto v = ParseInt(text, 0);
    // The parser's own error is passed on, so its message follows "invalid value ... for flag" in
    // the report.
    if (!v) return Fail(v.error());
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  std::int64_t* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  Status Set(std::string_view text) override {
    auto v = ParseDuration(text);
    if (!v) return Fail("parse error", ErrorKind::kInvalid);
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* p_;
};

// The listing's value name and usage: a back-quoted word in the usage names
// the value ("path to `file`" -> "-f file", "path to file"); else the type.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  // Only the first pair of back quotes counts: "path to `file`" gives {"file", "path to file"}. A
  // single back quote leaves the usage as it is and uses the type as the name.
  const std::string& usage = f.usage;
  auto first = usage.find('`');
  if (first != std::string::npos) {
    auto second = usage.find('`', first + 1);
    if (second != std::string::npos) {
      std::string name = usage.substr(first + 1, second - first - 1);
      std::string plain = usage.substr(0, first) + name + usage.substr(second + 1);
      return {name, plain};
    }
  }
  return {f.value->TypeName(), usage};
}

}  // namespace

Status ParseOutcome::ToStatus() const {
  // Both kError and kHelp become a failure that carries the error.
  if (kind == Kind::kOk) return Ok();
  return Fail(error);
}

bool IsHelpRequested(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause())
    if (e->message() == kHelpMessage) return true;
  return false;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

Writer& FlagSet::Output() {
  static StderrWriter stderr_writer;
  return output_ != nullptr ? *output_ : stderr_writer;
}

void FlagSet::define(std::unique_ptr<FlagValue> value, const std::string& name,
                     const std::string& usage) {
  // A bad name ends the process at definition time: "", "-x" or "a=b" could never be parsed back
  // from an argument.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    std::fprintf(stderr, "flag %s begins with - or contains =\n", Quote(name).c_str());
    std::abort();
  }
  if (formal_.contains(name)) {
    std::fprintf(stderr, "flag redefined: %s\n", name.c_str());
    std::abort();
  }
  // def_value is taken from the value at this point, which is why the typed Var methods set *p =
  // def before calling define. Defaults later compares it with ZeroString.
  Flag f{name, usage, value->String(), value.get()};
  formal_.emplace(name, std::move(f));
  // values_ owns the FlagValue; the Flag keeps only a raw pointer to it.
  values_.push_back(std::move(value));
}

void FlagSet::BoolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  *p = def;
  define(std::make_unique<BoolValue>(p), name, usage);
}

void FlagSet::StringVar(std::string* p, const std::string& name, const std::string& def,
                        const std::string& usage) {
  *p = def;
  define(std::make_unique<StringValue>(p), name, usage);
}

void FlagSet::IntVar(std::int64_t* p, const std::string& name, std::int64_t def,
                     const std::string& usage) {
  *p = def;
  define(std::make_unique<IntValue>(p), name, usage);
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, const std::string& name,
                          std::chrono::nanoseconds def, const std::string& usage) {
  *p = def;
  define(std::make_unique<DurationValue>(p), name, usage);
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, const std::string& name,
                  const std::string& usage) {
  define(std::move(value), name, usage);
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  // Each variable gets its own heap cell, so the returned pointer stays valid as the vector grows.
  owned_bools_.push_back(std::make_unique<bool>());
  BoolVar(owned_bools_.back().get(), name, def, usage);
  return owned_bools_.back().get();
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& usage) {
  owned_strings_.push_back(std::make_unique<std::string>());
  StringVar(owned_strings_.back().get(), name, def, usage);
  return owned_strings_.back().get();
}

std::int64_t* FlagSet::Int(const std::string& name, std::int64_t def, const std::string& usage) {
  owned_ints_.push_back(std::make_unique<std::int64_t>());
  IntVar(owned_ints_.back().get(), name, def, usage);
  return owned_ints_.back().get();
}

std::chrono::nanoseconds* FlagSet::Duration(const std::string& name, std::chrono::nanoseconds def,
                                            const std::string& usage) {
  owned_durations_.push_back(std::make_unique<std::chrono::nanoseconds>());
  DurationVar(owned_durations_.back().get(), name, def, usage);
  return owned_durations_.back().get();
}

void FlagSet::Usage() {
  // A custom usage function replaces the whole default text.
  if (usage_) {
    usage_();
    return;
  }
  (void)Output().Write(name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : formal_) {
    std::string line = "  -" + name;
    auto [value_name, usage] = unquoteUsage(f);
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter boolean keeps its usage on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    // Continuation lines of a multi-line usage get the same indent.
    line += ReplaceAll(usage, "\n", "\n    \t");
    // A default equal to the type's zero text, such as false or 0, is left out of the listing.
    if (f.def_value != f.value->ZeroString()) {
      line += " (default " + (f.value->QuoteDefault() ? Quote(f.def_value) : f.def_value) + ")";
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() { (void)Output().Write(Defaults()); }

const Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

std::vector<const Flag*> FlagSet::All() const {
  std::vector<const Flag*> out;
  for (const auto& [name, f] : formal_) out.push_back(&f);
  return out;
}

Status FlagSet::Set(const std::string& name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Failf(ErrorKind::kNotFound, "no such flag -{}", name);
  QUORL_RETURN_IF_ERROR(it->second.value->Set(value));
  // A flag set from code counts as given, like one set on the command line.
  actual_[name] = true;
  return Ok();
}

// Prints msg and the usage before returning the error, so each parse error reaches the output
// once.
Error FlagSet::failf(std::string msg) {
  (void)Output().Write(msg + "\n");
  Usage();
  return Error(std::move(msg), ErrorKind::kInvalid);
}

Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A plain word or a lone "-" ends the flags and is left in args_ as an argument.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses++;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Rejects forms such as "---x" and "-=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(failf("bad flag syntax: " + s));
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The search starts at 1 because name[0] is known not to be '='. "--n=5" gives name "n" and
  // value "5".
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // help and h are answered here only when the set defines no flag of that name.
    if (name == "help" || name == "h") {
      Usage();
      return Fail(Error(std::string(kHelpMessage)));
    }
    return Fail(failf("flag provided but not defined: -" + name));
  }
  FlagValue* fv = it->second.value;
  // A boolean takes a value only through "=": in "-v false" the word false stays in args_ as an
  // argument.
  if (fv->IsBoolFlag()) {
    if (has_value) {
      if (auto st = fv->Set(value); !st)
        return Fail(failf(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name,
                                      st.error().message())));
    } else if (auto st = fv->Set("true"); !st) {
      return Fail(failf(fmt::format("invalid boolean flag {}: {}", name, st.error().message())));
    }
  } else {
    // The value may be the next argument, whatever it looks like.
    if (!has_value && !args_.empty()) {
      // The next argument is taken as the value even when it begins with a dash, so "-o -v" sets o
      // to "-v".
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return Fail(failf("flag needs an argument: -" + name));
    if (auto st = fv->Set(value); !st)
      return Fail(failf(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name,
                                    st.error().message())));
  }
  // actual_ is keyed by the defined name, whether one or two dashes were used.
  actual_[name] = true;
  return true;
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  // Each Parse starts from a fresh copy of args. parseOne consumes it from the front, so what
  // remains afterwards is the positional arguments.
  args_ = args;
  for (;;) {
    auto seen = parseOne();
    if (!seen) {
      ParseOutcome out;
      out.kind =
          IsHelpRequested(seen.error()) ? ParseOutcome::Kind::kHelp : ParseOutcome::Kind::kError;
      out.error = seen.error();
      return out;
    }
    // false means the flags ended without error, so a default ParseOutcome is returned.
    if (!*seen) return {};
  }
}

}  // namespace quorl
