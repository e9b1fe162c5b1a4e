#pragma once
// Detection and installation of the coding tools, on top of a `Cli`.
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "coding_apps/cli.hpp"
#include "coding_apps/registry.hpp"
#include "coding_apps/state.hpp"
#include "core/result.hpp"

namespace norva::coding_apps {

using Clock = std::chrono::steady_clock;

// What one command works with.
struct Context {
  Cli& cli;
  std::filesystem::path root;  // the tool root, coding-tools in the data directory
  const CodingAppsOptions& options;
};

struct Inspection {
  CodingAppStatus status;
  std::optional<Invocation> plan;  // when installable
  std::optional<Editor> editor;    // when one was found
};

// Passive without a deadline (nothing is run); active with one (the
// prerequisites are probed and the plan uses what the probes proved).
Result<Inspection> inspect(const Context& ctx, AppId app, std::optional<Clock::time_point> deadline,
                           bool skip_reservation_check);
CodingAppStatus refresh(const Context& ctx, AppId app, Slot& slot);
std::vector<CodingAppStatus> statuses(const Context& ctx, CodingAppsState& state);
CodingAppStatus install(const Context& ctx, AppId app, Slot& slot, bool accept_terms);

// A captured command under the deadline, for at most the probe limit.
Result<std::string> probe(const Context& ctx, Clock::time_point deadline, const Invocation& invocation);

// runtime/<tool id>: working directory and private home of the tool's commands.
std::filesystem::path runtime_dir(const std::filesystem::path& root, AppId app);
// The isolated environment of the command-line tools' commands, in order.
Variables isolated_environment(const std::filesystem::path& root, AppId app);

// The planned installation commands.
Invocation aider_invocation(const std::filesystem::path& root, const std::filesystem::path& uv,
                            const std::filesystem::path& python);
Invocation opencode_invocation(const std::filesystem::path& root, const NpmPaths& npm, std::string_view registry);
Invocation extension_invocation(const std::filesystem::path& root, AppId app, const Editor& editor);

}  // namespace norva::coding_apps
