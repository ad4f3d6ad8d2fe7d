/*
 * Checks that LastBytes keeps exactly its last 16384 bytes across one large write and several
 * small ones and empties on reset, that TeeWriter copies a write to each writer, and that
 * commandError and pullError turn table inputs of podman output into the expected user lines. In
 * the tables, a line without a match falls back to the error's text or to an empty string.
 */
#include "engine/podman/output.h"

#include <gtest/gtest.h>

namespace quorl::podman {
namespace {

TEST(LastBytes, KeepsTheLast16384Bytes) {
  LastBytes b;
  std::string big(20000, 'a');
  // The letters cycle so that a wrong cut offset would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(b.Write(big));
  // 20000 - 16384 = 3616 leading bytes are dropped.
  EXPECT_EQ(b.String(), big.substr(20000 - 16384));
  LastBytes small;
  ASSERT_TRUE(small.Write(std::string(16000, 'x')));
  ASSERT_TRUE(small.Write("0123456789"));
  ASSERT_TRUE(small.Write(std::string(400, 'y')));
  std::string s = small.String();
  EXPECT_EQ(s.size(), 16384u);
  EXPECT_TRUE(s.ends_with(std::string(400, 'y')));
  // 16410 bytes went in, so 26 x's are dropped and the digits start at 16384 - 410 = 15974.
  EXPECT_EQ(s.substr(16384 - 410, 10), "0123456789");
  small.reset();
  EXPECT_EQ(small.String(), "");
}

TEST(TeeWriter, CopiesToEveryWriter) {
  StringWriter a;
  LastBytes b;
  TeeWriter t({&a, &b});
  ASSERT_TRUE(t.Write("hello\n"));
  EXPECT_EQ(a.str(), "hello\n");
  EXPECT_EQ(b.String(), "hello\n");
}

TEST(CommandError, Table) {
  Error err("exit status 125");
  // Lines are trimmed before the prefix test, so "  Error: second  " counts and wins as the last
  // one; "Errors:" does not match "Error: ", which falls back to err's text.
  struct Case {
    std::string output;
    const Error* err;
    std::string want;
  } cases[] = {
      {"", nullptr, ""},
      {"nothing useful\n", &err, "exit status 125"},
      {"Error: first\nsome\n  Error: second  \n", &err, "second"},
      {"Error: unable to start container 0123456789ab: OCI runtime error: runc: no such file\n",
       &err, "runc: no such file"},
      {"Error: unable to start container \"" + std::string(64, 'f') +
           "\": OCI runtime error: boom\n",
       nullptr, "boom"},
      {"Error: unable to create container 0123: bad\n", nullptr,
       "unable to create container 0123: bad"},  // ID too short to be one
      {"Error: OCI runtime error: x\r\n", nullptr, "x"},
      {"Errors: no\n", &err, "exit status 125"},
  };
  for (const auto& c : cases) EXPECT_EQ(commandError(c.output, c.err), c.want) << c.output;
}

TEST(PullError, Table) {
  // The line wraps the copy failure in an "initializing source" error; only the inner part is
  // matched, so the image comes out as docker.io/x/y:1.
  auto line = [](const std::string& cause) {
    return "Trying to pull...\nError: initializing source docker://docker.io/x/y:1: "
           "unable to copy from source docker://docker.io/x/y:1: " +
           cause + "\n";
  };
  struct Case {
    std::string output;
    // The "dial tcp" case also contains "no such host"; either one selects the
    // unreachable-registry text, and an unknown cause is passed through unchanged.
    std::string want;
  } cases[] = {
      {"all good\n", ""},
      {line("reading manifest 1 in docker.io/x/y: manifest unknown"),
       "the image docker.io/x/y:1 could not be downloaded: the registry has no such version. "
       "Pick another version for it"},
      {line("requested access to the resource is denied"),
       "the image docker.io/x/y:1 could not be downloaded: the registry refused it (a private "
       "image, or a misspelt name)"},
      {line("pinging container registry: Get \"https://r/v2/\": dial tcp: lookup r: no such host"),
       "the image docker.io/x/y:1 could not be downloaded: the registry could not be reached. "
       "Check this host's internet connection"},
      {line("something odd"), "the image docker.io/x/y:1 could not be downloaded: something odd"},
  };
  for (const auto& c : cases) EXPECT_EQ(pullError(c.output), c.want) << c.output;
}

}  // namespace
}  // namespace quorl::podman
