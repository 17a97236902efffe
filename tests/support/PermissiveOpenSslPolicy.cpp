#include "tests/support/PermissiveOpenSslPolicy.h"

#include <openssl/conf.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace portico::testing {
namespace {

void requirePolicyStep(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "PermissiveOpenSslPolicy: %s failed\n", what);
    std::abort();
  }
}

// A configuration whose system-wide TLS settings are `settings` (lines "Name = value").
void writePolicy(const std::filesystem::path& file, const std::string& settings) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << "openssl_conf = portico_test_init\n\n"
         "[portico_test_init]\nssl_conf = portico_test_ssl\n\n"
         "[portico_test_ssl]\nsystem_default = portico_test_system_default\n\n"
         "[portico_test_system_default]\n"
      << settings;
  out.flush();
  requirePolicyStep(out.good(), "writing the configuration");
}

// Loads `file`'s settings into this process: TLS contexts made afterwards follow them.
void loadPolicy(const std::filesystem::path& file) {
  // The TLS library's own module reads the "ssl_conf" section; it is there once libssl is set up.
  requirePolicyStep(OPENSSL_init_ssl(0, nullptr) == 1, "OPENSSL_init_ssl");
  requirePolicyStep(CONF_modules_load_file(file.c_str(), nullptr, 0) > 0, "CONF_modules_load_file");
}

}  // namespace

PermissiveOpenSslPolicy::PermissiveOpenSslPolicy(const std::filesystem::path& folder)
    : file_(folder / "permissive-openssl.cnf"), neutral_(folder / "neutral-openssl.cnf") {
  writePolicy(file_, "MinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n");
  writePolicy(neutral_, "MinProtocol = None\n");
  loadPolicy(file_);
}

PermissiveOpenSslPolicy::~PermissiveOpenSslPolicy() {
  // A system configuration without TLS settings of its own would leave the permissive ones in
  // force: they are cleared first, and then the system's file is read again.
  loadPolicy(neutral_);
  // The system's file may be missing (OpenSSL's defaults then hold): that is no failure.
  (void)CONF_modules_load_file(nullptr, nullptr, CONF_MFLAGS_IGNORE_MISSING_FILE);
}

}  // namespace portico::testing
