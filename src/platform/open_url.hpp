#pragma once
// Opening a web address with the system's default handler.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace norva::platform {

inline constexpr const char* kBadUrl = "URL non valido: sono consentiti solo HTTP e HTTPS.";

// True for an absolute http or https address without spaces or control characters.
bool openable_url(std::string_view url);

// Hands the address to the desktop's opener (xdg-open; open on macOS) without
// waiting for the browser.
Status open_url(const std::string& url);

}  // namespace norva::platform
