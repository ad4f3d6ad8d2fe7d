#include "editor/compose_hash.h"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace quorl::editor {

std::string ComposeHash(const stack::Stack& st) {
  // The zero bytes keep moving bytes from one text to the next from
  // giving the same token.
  std::string all;
  all.reserve(st.compose.size() + st.director.size() + st.env.size() + 2);
  all.append(st.compose).push_back('\0');
  all.append(st.director).push_back('\0');
  all.append(st.env);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), d);
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

}  // namespace quorl::editor
