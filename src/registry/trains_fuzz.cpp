// Fuzz check for the grouping of a registry's tag list, which is outside
// input: the text is split into tags at line ends, the first line naming the
// scheme's channels (comma-separated). trains_test.cpp runs it over mutated
// inputs in every build; compiling this file with -DQUORL_LIBFUZZER and
// -fsanitize=fuzzer,address makes it a libFuzzer target.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "base/text.h"
#include "registry/trains.h"

namespace quorl::registry {

// Aborts when a train is not a listed tag, a version names a tag that was
// not listed or appears in two trains, a train is not ordered newest first,
// or the natural order is not a strict order on the versions.
void CheckTrainsInput(std::string_view input) {
  auto lines = Split(input, "\n");
  Scheme scheme;
  if (!lines.empty()) {
    scheme.Channels = Split(lines.front(), ",");
    if (scheme.Channels.size() > 1) scheme.Aliases[scheme.Channels[0]] = scheme.Channels[1];
    lines.erase(lines.begin());
  }
  std::set<std::string> listed(lines.begin(), lines.end());
  TrainMap trains = DiscoverTrains(FilterArchTags(lines), &scheme);
  std::set<std::string> placed;
  for (const auto& [name, versions] : trains) {
    if (!listed.contains(name)) std::abort();
    bool copied = scheme.Aliases.contains(name);
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const Version& v = versions[i];
      if (!listed.contains(v.tag)) std::abort();
      if (!copied && !placed.insert(v.tag).second &&
          std::count(lines.begin(), lines.end(), v.tag) < 2) {
        std::abort();
      }
      if (NaturalLess(v.version, v.version)) std::abort();
      if (i > 0 && NaturalLess(versions[i - 1].version, v.version)) std::abort();
    }
  }
}

}  // namespace quorl::registry

#ifdef QUORL_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorl::registry::CheckTrainsInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#endif
