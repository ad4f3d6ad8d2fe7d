// libFuzzer target: parse -> write -> parse. Whatever the parser accepts must
// be written, read back to the same data, and written again to the same
// text; removing pairs after unsharing them must leave a writable document.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "yaml/emitter.h"
#include "yaml/node.h"
#include "yaml/parser.h"

using namespace quorl::yaml;

namespace {

[[noreturn]] void die(const char* what, const std::string& a, const std::string& b = "") {
  std::fprintf(stderr, "%s\n--- first ---\n%s\n--- second ---\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

std::string data(const NodePtr& n) {
  nlohmann::json j;
  if (!Decode(n, &j)) return "<too complex>";
  return j.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string text(reinterpret_cast<const char*>(bytes), size);
  auto doc = Parse(text);
  if (!doc) return 0;
  auto out = Encode(*doc);
  if (!out) die("write failed", text, out.error().message());
  auto again = Parse(*out);
  if (!again) die("written text does not parse", *out, again.error().message());
  auto out2 = Encode(*again);
  if (!out2) die("second write failed", *out, out2.error().message());
  if (*out != *out2) die("write is not stable", *out, *out2);
  std::string d1 = data(*doc), d2 = data(*again);
  if (d1 != d2) die("data changed", d1, d2);

  // Unshare and drop the first pair of the top mapping.
  NodePtr top = (*doc)->content.empty() ? nullptr : (*doc)->content.front();
  if (top && top->kind == Kind::kMapping && top->content.size() >= 2) {
    std::string key = top->content[0]->value;
    if (!MapDeleteUnshared(top, top, key)) return 0;
    auto edited = Encode(*doc);
    if (!edited) die("write after a removal failed", *out, edited.error().message());
    auto reparsed = Parse(*edited);
    if (!reparsed) die("text after a removal does not parse", *edited, reparsed.error().message());
  }
  return 0;
}
