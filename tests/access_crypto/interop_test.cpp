// Our tokens must be readable by an independent Fernet implementation, and theirs by us.
#include <gmock/gmock.h>

#include <array>
#include <cstdio>

#include "src/access_crypto/fernet.hpp"

namespace {

// Returns the command's whole stdout with trailing newlines stripped, or an empty string if the
// pipe cannot be opened.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(FernetInterop, PythonCryptographyReadsOursAndWeReadTheirs) {
  const std::string key = corvane::access::generate_fernet_key();
  const std::string token = corvane::access::fernet_encrypt(key, "héllo");
  // The key and token go to the Python side as sys.argv[1] and sys.argv[2]; the non-ASCII
  // plaintext checks that both sides agree on UTF-8 bytes.
  const std::string decrypted =
      run("/usr/bin/python3 -c 'import sys;from cryptography.fernet import Fernet;"
          "sys.stdout.write(Fernet(sys.argv[1].encode()).decrypt(sys.argv[2].encode()).decode())' " +
          key + " " + token);
  EXPECT_EQ(decrypted, "héllo");
  const std::string theirs =
      run("/usr/bin/python3 -c 'import sys;from cryptography.fernet import Fernet;"
          "sys.stdout.write(Fernet(sys.argv[1].encode()).encrypt(b\"from python\").decode())' " +
          key);
  // The reverse direction: a token made by the Python library must decrypt here with the same key.
  EXPECT_EQ(corvane::access::fernet_decrypt(key, theirs), "from python");
}

}  // namespace
