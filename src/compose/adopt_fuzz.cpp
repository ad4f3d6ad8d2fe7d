// Fuzz check for the run-line translation, which reads what podman recorded
// from whoever created a container. adopt_test.cpp runs it over mutated run
// lines in every build; compiling this file with -DQUORL_LIBFUZZER and
// -fsanitize=fuzzer,address makes it a libFuzzer target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "compose/adopt.h"
#include "yaml/node.h"
#include "yaml/parser.h"

namespace quorl::compose {

// Aborts when a translated run line does not read back as one compose
// document with exactly the one service, or gains a privileged flag no
// argument asked for. Arguments are separated by NUL bytes.
void CheckRunArgs(std::string_view input) {
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  auto got = FromRunArgs(args);
  if (!got) return;
  auto doc = yaml::Parse(got->Compose);
  if (!doc) std::abort();
  nlohmann::json j;
  if (!yaml::Decode(*doc, &j)) std::abort();
  if (!j.is_object() || !j.contains("services") || j["services"].size() != 1) std::abort();
  if (!j["services"].contains(got->Service)) std::abort();
  bool asked = false;
  for (const auto& a : args) asked = asked || a.starts_with("--privileged");
  if (j["services"][got->Service].contains("privileged") && !asked) std::abort();
  for (const auto& [key, value] : j.items()) {
    if (key != "services" && key != "volumes" && key != "networks") std::abort();
  }
}

}  // namespace quorl::compose

#ifdef QUORL_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorl::compose::CheckRunArgs(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#endif
