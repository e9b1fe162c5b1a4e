// Installation of one tool after consent: reserve, prepare, probe, run the
// planned command, prove the result. Nothing is overwritten or retried; an
// unconfirmed outcome keeps the reservation and the "error" status.
#include <mutex>

#include "coding_apps/messages.hpp"
#include "coding_apps/operations.hpp"

namespace norva::coding_apps {
namespace {

constexpr const char* kExtensionMissing = "Estensione assente dai metadati dopo installazione.";
constexpr const char* kReceiptFailed = "Installazione verificata, ma registrazione locale non riuscita.";
constexpr const char* kVersionUnverified = "Versione installata non verificabile.";
constexpr const char* kInstalled = "Installato e verificato; non implica configurazione di provider o modelli.";

std::chrono::milliseconds time_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at zero so callers can test for an expired deadline with count() <= 0.
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// The installed version, proven after the command.
Result<std::string> verify(const Context& ctx, AppId app, const Inspection& active, Clock::time_point deadline) {
  // Extensions are proven from the editor's inventory, not by running anything.
  if (is_extension(app)) {
    auto found = ctx.cli.inventory(*active.editor, app);
    if (!found) return fail(found.error());
    if (!*found) return fail(kExtensionMissing);
    // Must match the registry's target version exactly, so any other listed version fails, even a
    // newer one.
    if (**found != info(app).target_version) return fail(msg::kVersionMismatch);
    // The receipt is saved only after the version matches. inspect_extension relies on it to call
    // a listed extension managed, so this failure is reported even though the extension is in
    // place.
    if (!ctx.cli.save_receipt(ctx.root, app)) return fail(kReceiptFailed);
    return **found;
  }
  const fs::path managed = managed_program(ctx.root, app);
  Invocation check;
  if (app == AppId::OpenCode) {
    // The package's entry is a script for the trusted Node.js, not a program of its own.
    check.program = *active.plan->node;
    check.args = {managed.string(), "--version"};
    check.node = active.plan->node;
  } else {
    check.program = managed;
    check.args = {"--version"};
  }
  check.env = isolated_environment(ctx.root, app);
  check.cwd = runtime_dir(ctx.root, app);
  check.capture = true;
  auto out = probe(ctx, deadline, check);
  if (!out) return fail(out.error());
  auto v = version(*out);
  if (!v) return fail(kVersionUnverified);
  // Because of this equality, the package versions pinned in the invocations below must match the
  // registry, or every install ends in kVersionMismatch.
  if (*v != info(app).target_version) return fail(msg::kVersionMismatch);
  return *v;
}

}  // namespace

fs::path runtime_dir(const fs::path& root, AppId app) { return root / "runtime" / std::string(info(app).id); }

// Every variable is set for both command-line tools, whichever one runs; the uv and npm settings
// go unused by the other tool.
Variables isolated_environment(const fs::path& root, AppId app) {
  const std::string r = runtime_dir(root, app).string();
  return {
      {"HOME", r},
      {"USERPROFILE", r},
      {"XDG_CONFIG_HOME", r + "/config"},
      {"XDG_CACHE_HOME", r + "/cache"},
      {"XDG_DATA_HOME", r + "/data"},
      {"TMPDIR", r + "/tmp"},
      {"TMP", r + "/tmp"},
      {"TEMP", r + "/tmp"},
      {"NPM_CONFIG_USERCONFIG", r + "/empty-user-npmrc"},
      {"NPM_CONFIG_GLOBALCONFIG", r + "/empty-global-npmrc"},
      {"NPM_CONFIG_CACHE", r + "/cache/npm"},
      {"UV_TOOL_DIR", (root / "aider" / "tools").string()},
      {"UV_TOOL_BIN_DIR", (root / "aider" / "bin").string()},
      {"UV_PYTHON_DOWNLOADS", "never"},
      {"UV_NO_CONFIG", "1"},
      {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
      {"PYTHONNOUSERSITE", "1"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"CI", "1"},
  };
}

Invocation aider_invocation(const fs::path& root, const fs::path& uv, const fs::path& python) {
  Invocation inv;
  inv.program = uv;
  // uv is told twice not to download Python, by flag and by UV_PYTHON_DOWNLOADS, and installs the
  // registry's exact version with pip alongside it.
  inv.args = {"--no-config", "--no-python-downloads", "tool", "install", "aider-chat==0.86.2",
              "--with",      "pip",                   "--python", python.string()};
  inv.env = isolated_environment(root, AppId::Aider);
  inv.cwd = runtime_dir(root, AppId::Aider);
  return inv;
}

Invocation opencode_invocation(const fs::path& root, const NpmPaths& npm, std::string_view registry) {
  Invocation inv;
  inv.program = npm.node;
  // npm runs as npm-cli.js under the given Node.js, not through an npm launcher, and installs the
  // exact registry version into root/opencode.
  inv.args = {npm.npm_cli.string(),
              "--prefix",
              (root / "opencode").string(),
              "install",
              "opencode-ai@1.18.29",
              "--registry=" + std::string(registry),
              "--no-audit",
              "--no-fund",
              "--no-update-notifier",
              "--logs-max=0"};
  inv.env = isolated_environment(root, AppId::OpenCode);
  inv.cwd = runtime_dir(root, AppId::OpenCode);
  inv.node = npm.node;
  return inv;
}

Invocation extension_invocation(const fs::path& root, AppId app, const Editor& editor) {
  Invocation inv;
  inv.program = editor.cli;
  inv.args = {"--install-extension",
              std::string(info(app).extension) + "@" + std::string(info(app).target_version),
              "--extensions-dir",
              editor.extensions_dir.string(),
              "--user-data-dir",
              editor.user_data_dir.string()};
  // No isolated environment: the editor works in the user's own profile.
  inv.cwd = runtime_dir(root, app);
  return inv;
}

Result<std::string> probe(const Context& ctx, Clock::time_point deadline, const Invocation& invocation) {
  const auto left = time_left(deadline);
  if (left.count() <= 0) return fail(msg::kTimeout);
  // The run gets the smaller of the time left and the probe limit: with 30 s left and a 10 s limit
  // it gets 10 s, and with 4 s left it gets 4 s.
  return ctx.cli.run(invocation, std::min(left, ctx.options.probe_limit));
}

CodingAppStatus install(const Context& ctx, AppId app, Slot& slot, bool accept_terms) {
  // A concurrent refresh, or a second install of this tool, returns the stored status instead of
  // waiting.
  std::unique_lock operation(slot.operation(), std::try_to_lock);
  if (!operation.owns_lock()) return slot.get();
  {
    CodingAppStatus current = slot.get();
    // No retry after an error in this process.
    if (current.busy || current.status == "error") return current;
  }
  CodingAppStatus starting = CodingAppStatus::initial(app);
  starting.busy = true;
  // Marked busy before any check, so statuses skips detection from here until a final status
  // replaces this one.
  slot.set(starting);
  const auto deadline = Clock::now() + ctx.options.install_deadline;

  // The first look is passive and honours the reservation file, so a claim left by another process
  // blocks before consent is asked.
  auto first = inspect(ctx, app, std::nullopt, false);
  if (!first) {
    slot.set(CodingAppStatus::blocked(app, first.error()));
    return slot.get();
  }
  if (!first->status.installable) {
    slot.set(first->status);
    return slot.get();
  }
  // Consent is asked only once the tool is known to be installable; nothing has been reserved or
  // run yet.
  if (!accept_terms) {
    CodingAppStatus consent = first->status;
    consent.status = "consent_required";
    slot.set(consent);
    return slot.get();
  }

  auto reservation = ctx.cli.reserve(ctx.root, app);
  if (!reservation) {
    slot.set(CodingAppStatus::blocked(app, reservation.error()));
    return slot.get();
  }

  // Under the reservation: look again, prepare the private directories, probe.
  Result<Inspection> active = [&]() -> Result<Inspection> {
    // Looked at again under the claim, because things may have changed between the first look and
    // the reservation; the reservation check is skipped because the claim is now this call's own.
    auto again = inspect(ctx, app, std::nullopt, true);
    if (!again || !again->status.installable) return again;
    if (auto prepared = ctx.cli.prepare(ctx.root, app); !prepared) return fail(prepared.error());
    // The active inspection runs the prerequisite probes, and its plan is the one executed below.
    return inspect(ctx, app, deadline, true);
  }();
  if (!active || !active->status.installable) {
    // Nothing was run that could have changed anything: the claim is given back.
    if (auto released = (*reservation)->release(); !released)
      slot.set(starting.failure(released.error()));
    else if (!active)
      slot.set(CodingAppStatus::blocked(app, active.error()));
    else
      slot.set(active->status);
    return slot.get();
  }

  CodingAppStatus installing = active->status;
  installing.status = "installing";
  installing.busy = true;
  installing.installable = false;
  slot.set(installing);
  // From here on a failure leaves the reservation in place: the outcome is unknown.
  if (time_left(deadline).count() <= 0) {
    slot.set(installing.failure(msg::kTimeout));
    return slot.get();
  }
  if (auto ran = ctx.cli.run(*active->plan, time_left(deadline)); !ran) {
    slot.set(installing.failure(ran.error()));
    return slot.get();
  }

  CodingAppStatus verifying = installing;
  verifying.status = "verifying";
  slot.set(verifying);
  auto verified = verify(ctx, app, *active, deadline);
  if (!verified) {
    slot.set(verifying.failure(verified.error()));
    return slot.get();
  }
  // Released only after verification succeeds; on any failure after the run, the claim stays for
  // manual checking.
  if (!(*reservation)->release()) {
    slot.set(verifying.failure(msg::kReleaseFailed));
    return slot.get();
  }

  CodingAppStatus done = verifying;
  done.installed = true;
  done.installed_version = *verified;
  done.source = "managed";
  done.status = "installed";
  done.reason = kInstalled;
  done.busy = false;
  done.installable = false;
  slot.set(done);
  return slot.get();
}

}  // namespace norva::coding_apps
