#include "support/fake_env.hpp"

#include <fstream>

namespace norva::test {

std::vector<FakeCall> read_fake_log(const std::filesystem::path& log) {
  std::vector<FakeCall> calls;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = Json::parse(line);
    FakeCall c;
    c.argv = j.at("argv").get<std::vector<std::string>>();
    c.env = j.value("env", Json::object());
    c.cwd = j.value("cwd", "");
    c.stdin_text = j.value("stdin", "");
    calls.push_back(std::move(c));
  }
  return calls;
}

}  // namespace norva::test
