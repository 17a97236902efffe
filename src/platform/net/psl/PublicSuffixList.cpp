#include "platform/net/psl/PublicSuffixList.h"

#include <libpsl.h>

namespace portico::platform::net::psl {
namespace {

// The list is the same data for every caller: it is loaded once for the process and never freed.
const psl_ctx_t* publicSuffixes() {
  static const psl_ctx_t* list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

bool isPublicSuffix(std::string_view domain) {
  const psl_ctx_t* list = publicSuffixes();
  return list != nullptr && psl_is_public_suffix(list, std::string(domain).c_str()) != 0;
}

std::string registrableDomain(std::string_view domain) {
  const psl_ctx_t* list = publicSuffixes();
  const std::string text(domain);
  const char* registrable = list ? psl_registrable_domain(list, text.c_str()) : nullptr;
  return registrable ? std::string(registrable) : std::string();
}

}  // namespace portico::platform::net::psl
