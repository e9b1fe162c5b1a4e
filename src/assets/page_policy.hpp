#pragma once
// What the page may load and do, said the same way by every front end that
// serves it (the window's scheme handler and `serve`).
#include <array>
#include <string_view>
#include <utility>

namespace norva::assets {

// Only the page's own scripts and styles (no inline script; styles the page
// sets through the DOM are allowed). Calls may go to any http(s) address: the
// control plane is wherever the user points it, and gateways and probes
// listen on loopback ports of every kind. Generated images and videos come as
// data:, blob: or http(s) URLs. No plug-ins, no framing, no <base>.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data: blob: http: https:; media-src 'self' data: blob: http: https:; "
    "connect-src 'self' http: https:; font-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'";

// Headers every file of the page is served with.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPageHeaders = {{
    {"Content-Security-Policy", kContentSecurityPolicy},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
}};

// Vite names the files under assets/ after a hash of their contents: a new
// build never reuses a name, so these may be cached for good.
inline bool immutable_asset(std::string_view path) { return path.starts_with("assets/"); }

}  // namespace norva::assets
