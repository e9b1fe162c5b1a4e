// Detection: what each tool's status is, from the file system alone unless an
// installation the user consented to asks for probes.
#include <charconv>
#include <mutex>

#include "coding_apps/messages.hpp"
#include "coding_apps/operations.hpp"

namespace norva::coding_apps {
namespace {

constexpr const char* kUnsupported =
    "Piattaforma non verificata: installer disabilitato (inclusi npm.cmd/code.cmd su Windows).";
constexpr const char* kExtensionFound =
    "Estensione rilevata dai soli metadati standard; funzionalita e configurazione non verificate. Nessuna "
    "reinstallazione.";
constexpr const char* kContinueVsCode = "Continue richiede VS Code >=1.70; aggiornare manualmente l'editor.";
constexpr const char* kClineVsCode = "Cline richiede VS Code >=1.101; aggiornare manualmente l'editor.";
constexpr const char* kExtensionConsent =
    "Consenso richiesto: la CLI host installa nel profilo standard esplicito e puo inizializzarlo, leggere/scrivere "
    "impostazioni proprie o attivare l'estensione nell'editor aperto. Norva non legge/scrive direttamente settings, "
    "provider o chiavi; non e un sandbox OS.";
constexpr const char* kDiscovered =
    "Eseguibile rilevato senza eseguirlo: versione, funzionalita e configurazione non verificate. Riutilizzare "
    "manualmente; reinstallazione bloccata.";
constexpr const char* kManagedDirPresent =
    "Directory gestita gia presente ma CLI non verificabile; ripristino manuale richiesto, nessuna sovrascrittura.";
constexpr const char* kUvRequired =
    "Richiesti uv e Python 3.12 gia disponibili; nessun download automatico di Python.";
constexpr const char* kAiderConsent =
    "Consenso richiesto per verifiche CLI e installazione Aider in appdata; Python 3.12 da verificare dopo consenso, "
    "nessun download Python. Ambiente dedicato, non sandbox OS; nessuna configurazione provider.";
constexpr const char* kOpenCodeConsent =
    "OpenCode MIT: consenso richiesto per verifiche CLI, download e script postinstall ufficiali npm con i permessi "
    "utente. Node assoluto e npm-cli.js verificati; ambiente dedicato, non sandbox OS. Prerequisiti runtime "
    "verificati solo dopo consenso.";
constexpr const char* kUvUnverified = "Prerequisito uv non verificabile.";
constexpr const char* kNodeUnverified = "Prerequisito Node.js non verificabile.";
constexpr const char* kNpmUnverified = "Prerequisito npm non verificabile.";

constexpr const char* kPythonNames[] = {"python3.12", "python3", "python"};

// Major >= 2, or 1 with at least the tool's minor.
bool editor_accepts(const std::string& version_text, unsigned min_minor) {
  const std::string_view v = version_text;
  const size_t dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  const size_t dot2 = v.find('.', dot + 1);
  const std::string_view major_text = v.substr(0, dot);
  // The minor part runs to the second dot or, without one, to the end: "1.101.0" gives major 1 and
  // minor 101, and "1.70" gives 1 and 70.
  const std::string_view minor_text = v.substr(dot + 1, dot2 == std::string_view::npos ? dot2 : dot2 - dot - 1);
  unsigned major = 0, minor = 0;
  auto parse = [](std::string_view s, unsigned& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Accepts only a non-empty run of digits filling the whole text, so "70-insider", or the empty
    // minor of "1.", fails and the version is refused.
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  if (!parse(major_text, major) || !parse(minor_text, minor)) return false;
  // With min_minor 101, "1.100.3" is refused while "1.101.0" and "2.0" are accepted. Text without
  // any dot was already refused above.
  return major >= 2 || (major == 1 && minor >= min_minor);
}

// A captured command of a command-line tool, in its isolated environment.
Invocation tool_probe(const fs::path& root, AppId app, const fs::path& program, std::vector<std::string> args,
                      std::optional<fs::path> node = std::nullopt) {
  Invocation inv;
  inv.program = program;
  inv.args = std::move(args);
  inv.env = isolated_environment(root, app);
  inv.cwd = runtime_dir(root, app);
  inv.node = std::move(node);
  inv.capture = true;
  return inv;
}

// True when the command started and then gave no answer: failure status,
// time-out, output too large, unreadable or not text.
bool started_without_answer(const std::string& error) {
  for (const char* m : {msg::kExitFailed, msg::kTimeout, msg::kOutputTooBig, msg::kOutputRead, msg::kOutputInvalid,
                        msg::kWaitFailed}) {
    // Compared by content against each shared message. Any other error text means the command
    // never got that far, and prerequisite passes it on unchanged.
    if (error == m) return true;
  }
  return false;
}

// A prerequisite's version check: it must name a version. A check that ran and
// gave none leaves the prerequisite unverified; what kept it from starting
// (the Node.js binding, for one) is passed on, and the whole installation
// running out of time is reported as such.
Status prerequisite(const Context& ctx, Clock::time_point deadline, const Invocation& check, const char* unverified) {
  auto out = probe(ctx, deadline, check);
  // Checked first so that the installation deadline running out is reported as a time-out,
  // whatever error the probe itself returned.
  if (!out && Clock::now() >= deadline) return fail(msg::kTimeout);
  if (!out && !started_without_answer(out.error())) return fail(out.error());
  // Reached by a command that ran without answering, for example with kTimeout while the overall
  // deadline is still ahead, or by output from which version() extracts nothing.
  if (!out || !version(*out)) return fail(unverified);
  return {};
}

Result<Inspection> inspect_extension(const Context& ctx, AppId app) {
  NORVA_TRY(const auto editor, ctx.cli.editor());
  // The result is optional: the listed version when the extension is present, empty when it is
  // not. A read error ends the inspection with that error instead of presuming absence.
  NORVA_TRY(const auto found, ctx.cli.inventory(editor, app));

  Inspection out;
  out.editor = editor;
  CodingAppStatus s = CodingAppStatus::initial(app);
  s.command = editor.cli.string();
  if (found) {
    auto receipt = ctx.cli.receipt(ctx.root, app);
    s.installed = true;
    s.installed_version = *found;
    // Managed only when the receipt saved after a verified install names the same version that is
    // listed now; any other listed version counts as external.
    s.source = receipt && *receipt == *found ? "managed" : "external";
    s.status = "installed";
    s.reason = kExtensionFound;
    out.status = std::move(s);
    return out;
  }
  // Checked only when the extension is absent, so an installed extension is still reported under
  // an editor too old to install it.
  if (!editor_accepts(editor.version, info(app).min_vscode_minor))
    return fail(app == AppId::Continue ? kContinueVsCode : kClineVsCode);
  s.status = "available";
  s.installable = true;
  s.reason = kExtensionConsent;
  out.status = std::move(s);
  out.plan = extension_invocation(ctx.root, app, editor);
  return out;
}

Result<Invocation> plan_aider(const Context& ctx, std::optional<Clock::time_point> deadline) {
  auto uv = ctx.cli.find("uv");
  if (!uv) return fail(kUvRequired);
  std::optional<fs::path> python;
  for (const char* name : kPythonNames) {
    if ((python = ctx.cli.find(name))) break;
  }
  if (!python) return fail(msg::kPythonRequired);
  // Passive mode, with no deadline, plans with the first interpreter found and runs nothing;
  // active mode makes the choice again below with probes.
  if (!deadline) return aider_invocation(ctx.root, *uv, *python);

  NORVA_TRY(prerequisite(ctx, *deadline, tool_probe(ctx.root, AppId::Aider, *uv, {"--version"}), kUvUnverified));

  // Only a final 3.12 release: no candidate, no suffix, no download.
  python.reset();
  for (const char* name : kPythonNames) {
    auto candidate = ctx.cli.find(name);
    if (!candidate) continue;
    // -I runs the interpreter in Python's isolated mode while it prints its version.
    auto out = probe(ctx, *deadline, tool_probe(ctx.root, AppId::Aider, *candidate, {"-I", "--version"}));
    if (!out) {
      // A candidate that fails while time remains is skipped for the next name; once the deadline
      // has passed, the whole plan fails as a time-out.
      if (Clock::now() >= *deadline) return fail(msg::kTimeout);
      continue;
    }
    auto v = version(*out);
    // "3.12.4" is taken, "3.12.4+local" is skipped for its plus sign, and "3.11.9" is skipped for
    // its prefix.
    if (v && v->starts_with("3.12.") && v->find_first_of("-+") == std::string::npos) {
      python = *candidate;
      break;
    }
  }
  if (!python) return fail(msg::kPythonRequired);
  return aider_invocation(ctx.root, *uv, *python);
}

Result<Invocation> plan_opencode(const Context& ctx, std::optional<Clock::time_point> deadline) {
  NORVA_TRY(auto npm, ctx.cli.npm());
  if (deadline) {
    // Node.js is probed alone first, then npm-cli.js is run under that same Node.js, which is also
    // given as the invocation's node binding.
    NORVA_TRY(prerequisite(ctx, *deadline, tool_probe(ctx.root, AppId::OpenCode, npm.node, {"--version"}),
                           kNodeUnverified));
    NORVA_TRY(prerequisite(
        ctx, *deadline,
        tool_probe(ctx.root, AppId::OpenCode, npm.node, {npm.npm_cli.string(), "--version"}, npm.node),
        kNpmUnverified));
  }
  return opencode_invocation(ctx.root, npm, ctx.options.npm_registry);
}

Result<Inspection> inspect_command_line(const Context& ctx, AppId app, std::optional<Clock::time_point> deadline) {
  const std::string id(info(app).id);
  const fs::path managed = managed_program(ctx.root, app);
  CodingAppStatus s = CodingAppStatus::initial(app);

  std::optional<fs::path> found;
  // A managed program takes precedence over one on the path, so a tool installed here is reported
  // as managed even when another copy is on the path.
  if (ctx.cli.exists(managed)) {
    found = managed;
    s.source = "managed";
  } else if ((found = ctx.cli.find(id))) {
    s.source = "external";
  }
  if (found) {
    // Found but never run: nothing proves what it is.
    s.status = "discovered";
    s.command = found->string();
    s.reason = kDiscovered;
    return Inspection{std::move(s), std::nullopt, std::nullopt};
  }
  // A tool directory under the root without its managed program blocks the tool instead of getting
  // an install planned over it.
  if (ctx.cli.exists(ctx.root / id)) return fail(kManagedDirPresent);

  // Only the two command-line tools reach this point, so any id other than Aider plans OpenCode.
  NORVA_TRY(auto plan, app == AppId::Aider ? plan_aider(ctx, deadline) : plan_opencode(ctx, deadline));
  s.status = "available";
  s.installable = true;
  s.command = managed.string();
  s.reason = app == AppId::Aider ? kAiderConsent : kOpenCodeConsent;
  return Inspection{std::move(s), std::move(plan), std::nullopt};
}

}  // namespace

Result<Inspection> inspect(const Context& ctx, AppId app, std::optional<Clock::time_point> deadline,
                           bool skip_reservation_check) {
  if (!ctx.cli.supported()) return fail(kUnsupported);
  // Only install skips this check. It calls inspect after taking the reservation itself and would
  // otherwise find its own claim.
  if (!skip_reservation_check && ctx.cli.exists(ctx.root / ".reservations" / std::string(info(app).id)))
    return fail(msg::kReservationPresent);
  return is_extension(app) ? inspect_extension(ctx, app) : inspect_command_line(ctx, app, deadline);
}

CodingAppStatus refresh(const Context& ctx, AppId app, Slot& slot) {
  // Does not wait: if an install holds this slot's operation lock, the stored status is returned
  // as it is.
  std::unique_lock operation(slot.operation(), std::try_to_lock);
  if (!operation.owns_lock()) return slot.get();
  CodingAppStatus current = slot.get();
  // An error stays for the rest of the process.
  if (current.busy || current.status == "error") return current;
  // Passive, with no deadline, so no prerequisite probe is run.
  auto inspected = inspect(ctx, app, std::nullopt, false);
  CodingAppStatus next = inspected ? std::move(inspected->status) : CodingAppStatus::blocked(app, inspected.error());
  slot.set(next);
  return next;
}

std::vector<CodingAppStatus> statuses(const Context& ctx, CodingAppsState& state) {
  std::vector<CodingAppStatus> copies;
  bool busy = false;
  for (AppId app : kApps) {
    copies.push_back(state.slot(app).get());
    busy = busy || copies.back().busy;
  }
  // No detection while an installation runs.
  if (busy) return copies;
  std::vector<CodingAppStatus> out;
  for (AppId app : kApps) out.push_back(refresh(ctx, app, state.slot(app)));
  return out;
}

}  // namespace norva::coding_apps
