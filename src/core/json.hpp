#pragma once
// Every JSON value of the product keeps its members in the order written.
#include <nlohmann/json.hpp>

namespace norva {
using Json = nlohmann::ordered_json;
}
