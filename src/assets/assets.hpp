#pragma once
// The built page, compiled into the executable.
#include <cstddef>
#include <optional>
#include <string_view>

namespace norva::assets {

struct Asset {
  std::string_view data;
  std::string_view mime;
};

// A file of the page by its path relative to the page's root ("index.html").
std::optional<Asset> find(std::string_view path);
size_t count();

}  // namespace norva::assets
