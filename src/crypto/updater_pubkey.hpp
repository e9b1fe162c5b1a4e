#pragma once
// The public key that update packages and the catalog are verified with.
#include <string_view>

namespace norva::crypto {

// Base64 of a minisign public-key file, fixed when the program was built;
// empty when the build was given none.
std::string_view updater_pubkey();

}  // namespace norva::crypto
