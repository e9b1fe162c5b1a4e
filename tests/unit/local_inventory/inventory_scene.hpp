/*
 * Builds the JSON rules that the fake docker answers with in inventory and image-maintenance
 * tests, plus a filter for the recorded call log. Every rule goes through on_host, which puts
 * "--host", "*" in front of the arguments before handing them to rule, so each answer is keyed to
 * a call made after an endpoint was chosen. Container and Image hold the fields that one
 * inspection reports. Their metadata() builds that object, and inspect_rule() makes it the stdout
 * of the matching inspect call unless the caller gives its own answer. host_calls strips the host
 * pair again so tests can compare bare commands.
 */
#pragma once
// The fake docker's answers for inventories and image maintenance.
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "unit/docker/docker_scene.hpp"

namespace norva::test::inventory_scene {

// 64 hex digits made of one repeated digit, and the image id with it.
inline std::string cid(char c) { return std::string(64, c); }
// iid('a') yields "sha256:" followed by 64 'a', a 71-character image id, while cid gives the bare
// 64-digit form used for containers.
inline std::string iid(char c) { return "sha256:" + std::string(64, c); }

// args is taken by value so the host pair can be inserted at its front; an answer left out is an
// empty object.
inline Json on_host(std::vector<std::string> args, Json answer = Json::object()) {
  args.insert(args.begin(), {"--host", "*"});
  return rule(std::move(args), std::move(answer));
}
inline Json out(const std::string& text) { return Json{{"stdout", text}}; }

// The text is the raw stdout of the MemTotal query, so tests can feed malformed values such as "12
// GB\n" or "-1\n".
inline Json mem_total(const std::string& text) { return on_host({"info", "--format", "{{json .MemTotal}}"}, out(text)); }

// The listing rows (one JSON object per line) in the given order.
inline Json container_rows(const std::vector<std::pair<std::string, std::string>>& id_ports) {
  std::string text;
  // Each pair becomes one dumped object with only "id" and "ports" and a newline, e.g. {"x","p"}
  // gives {"id":"x","ports":"p"}; the vector's order is the listing order.
  for (const auto& [id, ports] : id_ports) text += Json{{"id", id}, {"ports", ports}}.dump() + "\n";
  return on_host({"container", "ls", "--all", "--no-trunc", "--format", "*"}, out(text));
}

struct Container {
  std::string id;
  std::string name;
  std::string image_id;
  std::string image_ref = "busybox:latest";
  // app and speech stay null unless set, so metadata reports the label as absent.
  Json app = nullptr;
  Json speech = nullptr;
  bool running = true;
  std::string ports;

  Json metadata() const {
    return Json{{"id", id},         {"name", name},           {"image_id", image_id}, {"image_ref", image_ref},
                {"status", running ? "running" : "exited"}, {"running", running}, {"app", app}, {"speech", speech}};
  }
  Json inspect_rule(Json answer = Json::object()) const {
    // A caller's "stdout" or "exit" wins; otherwise the metadata line is added, so
    // inspect_rule({{"delay_ms",600}}) keeps the delay and still answers the metadata.
    if (!answer.contains("stdout") && !answer.contains("exit")) answer["stdout"] = metadata().dump() + "\n";
    return on_host({"container", "inspect", "--format", "*", id}, std::move(answer));
  }
};

inline Json image_ids(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) text += id + "\n";
  return on_host({"image", "ls", "--all", "--quiet", "--no-trunc"}, out(text));
}
inline Json container_ids(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) text += id + "\n";
  return on_host({"container", "ls", "--all", "--quiet", "--no-trunc"}, out(text));
}

struct Image {
  std::string id;
  std::vector<std::string> tags;
  Json owner = nullptr;
  Json app = nullptr;
  Json speech = nullptr;
  // The default 1000 is what expected entries show as size_bytes.
  uint64_t size = 1000;

  Json metadata() const {
    return Json{{"id", id}, {"tags", tags}, {"size_bytes", size}, {"owner", owner}, {"app", app}, {"speech", speech}};
  }
  Json inspect_rule(Json answer = Json::object()) const {
    if (!answer.contains("stdout") && !answer.contains("exit")) answer["stdout"] = metadata().dump() + "\n";
    return on_host({"image", "inspect", "--format", "*", id}, std::move(answer));
  }
};

// Our piper image: owner and speech labels, the canonical tag.
inline Image piper_image(char c = 'a') { return Image{iid(c), {"norva-speech:local"}, "piper", nullptr, "piper"}; }

// The docker calls of a log after endpoint selection, without "--host <host>".
inline std::vector<std::vector<std::string>> host_calls(const std::vector<FakeCall>& calls) {
  std::vector<std::vector<std::string>> out;
  // Keeps only calls that start with "--host" and have at least two arguments, and skips the "info
  // ... {{.ServerVersion}}" check; the first two arguments are cut, so entry [0] is the
  // subcommand.
  for (const auto& c : calls)
    if (c.argv.size() >= 2 && c.argv[0] == "--host" && !(c.argv.size() > 2 && c.argv[2] == "info" &&
                                                          c.argv.back() == "{{.ServerVersion}}"))
      out.emplace_back(c.argv.begin() + 2, c.argv.end());
  return out;
}

}  // namespace norva::test::inventory_scene
