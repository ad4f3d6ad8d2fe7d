// Fuzz check for the readers of host files and addresses: configuration lists,
// address texts and the address matching. hostnet_test.cpp runs it over
// mutated inputs in every build; compiled with -DQUORL_LIBFUZZER and
// -fsanitize=fuzzer,address by a C++23 clang it is a libFuzzer target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "base/text.h"
#include "hostnet/hostnet.h"

namespace quorl::hostnet {

// Aborts when a reader breaks its contract on the input.
void CheckHostnetInput(std::string_view input) {
  auto n = ParseConfigList("net", input);
  if (n && n->name != "net") std::abort();

  // Lines of the input as addresses and CIDRs.
  auto lines = Split(input, "\n");
  std::vector<std::string> addrs(lines.begin(), lines.end());
  for (const auto& a : addrs) {
    for (const auto& c : addrs) (void)InSubnet(a, c);
  }
  std::vector<std::string> nets = {"a", "b", "c"};
  std::map<std::string, std::string> known;
  if (!addrs.empty()) known["b"] = addrs.front();
  auto before = known;
  MatchAddresses(addrs, nets, known, [&](const std::string& net) -> std::string {
    std::size_t i = static_cast<std::size_t>(net[0] - 'a');
    return i < addrs.size() ? addrs[i] : "";
  });
  std::set<std::string> given;
  for (const auto& [net, addr] : known) {
    if (before.contains(net) && before[net] != addr) std::abort();  // entries never change
    if (before.contains(net)) continue;
    if (std::find(addrs.begin(), addrs.end(), addr) == addrs.end()) std::abort();
    if (!given.insert(addr).second) std::abort();  // no address given twice
  }
}

}  // namespace quorl::hostnet

#ifdef QUORL_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorl::hostnet::CheckHostnetInput(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#endif
