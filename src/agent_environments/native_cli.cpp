/*
 * Runs Docker client commands for a target, either the local client pointed at the endpoint that
 * docker::Docker::local verified or ssh running a fixed remote command that talks to the remote
 * engine's socket. connect records which of the two applies, and docker builds a Command for it
 * and hands it to process, which turns every abnormal end of the child into a failure. archive
 * makes the build context as a ustar stream of a Dockerfile and one dependency file, both checked
 * through trusted_file first. Every child gets LC_ALL=C, a deadline, and Docker-redirecting
 * variables removed or unset.
 */
#include "agent_environments/native_cli.hpp"

#include "agent_environments/messages.hpp"
#include "core/text.hpp"

namespace norva::agent_environments {
namespace fs = std::filesystem;

namespace {

// Internal reasons; callers replace every one with their own message.
constexpr std::string_view kNotConnected = "not connected";
// Captured output must be valid UTF-8; otherwise it is rejected with this reason.
constexpr std::string_view kNotUtf8 = "output not UTF-8";

// Ignores any ssh config file, never prompts, refuses unknown host keys, disables agent
// forwarding, local commands, port forwarding, TTYs and connection sharing, and allows one attempt
// with a 15-second connect timeout.
constexpr std::array<std::string_view, 12> kSshOptions = {
    "-F",
    "/dev/null",
    "-oBatchMode=yes",
    "-oStrictHostKeyChecking=yes",
    "-oForwardAgent=no",
    "-oPermitLocalCommand=no",
    "-oClearAllForwardings=yes",
    "-oRequestTTY=no",
    "-oConnectTimeout=15",
    "-oConnectionAttempts=1",
    "-oControlMaster=no",
    "-oControlPath=none",
};

// The parent's environment minus every kDockerVariables entry, given to the ssh child.
process::Environment scrubbed() {
  process::Environment env = process::Environment::inherited();
  for (std::string_view name : kDockerVariables) env.remove.emplace_back(name);
  return env;
}

}  // namespace

// Checks in a fixed order (start, exit kind, exit status, input written, output complete and
// within kCaptureLimit), and the first failing check supplies the reason.
Result<std::string> process(const Command& command, Millis timeout, const std::optional<std::string>& input,
                            bool capture, Millis poll_interval) {
  process::RunOptions o;
  o.program = command.program;
  o.args = command.args;
  o.env = command.env;
  o.cwd = command.cwd;
  o.input = input;
  o.capture = capture;
  o.capture_limit = kCaptureLimit;
  o.timeout = timeout;
  o.poll_interval = poll_interval;
  // ssh and the client may leave helpers behind; the deadline ends them all.
  o.new_process_group = true;
  auto r = process::run(o);
  if (!r) return fail("start failed: " + r.error().text());
  if (r->end != process::RunEnd::Exited) return fail(std::string("deadline passed or child lost"));
  if (!r->status.success()) return fail(r->status.text());
  if (r->input_error || !r->input_complete) return fail(std::string("input not written"));
  if (capture && (r->output_exceeded || r->output_error || !r->output_complete))
    return fail(std::string("output too long or incomplete"));
  return capture ? std::move(r->output) : std::string();
}

std::string ssh_command(const std::vector<std::string>& docker_args) {
  std::vector<std::string> words = {"env"};
  for (std::string_view name : kDockerVariables) {
    words.emplace_back("-u");
    words.emplace_back(name);
  }
  words.emplace_back("DOCKER_BUILDKIT=1");
  words.emplace_back("docker");
  words.emplace_back("--host");
  words.emplace_back(kRemoteSocket);
  words.insert(words.end(), docker_args.begin(), docker_args.end());
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += quote(w);
  }
  return out;
}

std::vector<std::string> ssh_arguments(const Target& target, const std::vector<std::string>& docker_args) {
  std::vector<std::string> args(kSshOptions.begin(), kSshOptions.end());
  // The "--" keeps a host value from being read as an ssh option, and the whole remote command is
  // passed as one final argument.
  args.insert(args.end(), {"-p", std::to_string(target.port), "-l", target.user, "--", target.host,
                           ssh_command(docker_args)});
  return args;
}

// A local target is checked now and its endpoint kept; an ssh target is only stored, opens no
// connection here, and is validated again on each docker call.
Status NativeCli::connect(const Target& target) {
  if (target.kind == TargetKind::Local) {
    auto local = docker::Docker::local(options_.docker);
    if (!local) return fail(std::string(kLocalUnavailable));
    endpoint_ = local->host();
    connection_ = Connection::Local;
    return {};
  }
  remote_ = target;
  connection_ = Connection::Ssh;
  return {};
}

Result<std::string> NativeCli::docker(const std::vector<std::string>& args, Millis timeout,
                                      const std::optional<std::string>& input, bool capture) {
  Command c;
  switch (connection_) {
    case Connection::None:
      return fail(std::string(kNotConnected));
    case Connection::Local: {
      if (!endpoint_) return fail(std::string(kNotConnected));
      docker::Invocation cli = docker::docker_cli();
      c.program = cli.program;
      c.env = cli.env;
      c.args = {"--host", *endpoint_};
      c.args.insert(c.args.end(), args.begin(), args.end());
      c.env.set.emplace_back("DOCKER_BUILDKIT", "1");
      break;
    }
    case Connection::Ssh: {
      // validate lower-cases the host, so it runs on a copy and remote_ stays as given.
      Target target = remote_;
      if (auto ok = target.validate(); !ok) return fail(ok.error());
      c.program = "ssh";
      c.env = scrubbed();
      c.args = ssh_arguments(target, args);
      break;
    }
  }
  // Set for both kinds, so the client's output is not localised.
  c.env.set.emplace_back("LC_ALL", "C");
  auto out = process(c, timeout, input, capture, options_.poll_interval);
  if (!out) return out;
  // Applies to uncaptured runs too, where the empty text always passes.
  if (!text::valid_utf8(*out)) return fail(std::string(kNotUtf8));
  return out;
}

Result<std::string> NativeCli::archive(const fs::path& root, std::string_view context) {
  auto dockerfile = trusted_file(root, fs::path(context) / "Dockerfile");
  if (!dockerfile) return fail(dockerfile.error());
  const fs::path dir = dockerfile->parent_path();
  if (dir.empty()) return fail(std::string(kManifestInvalid));
  // The context named "pi" ships package.json; every other context ships requirements.txt.
  const std::string dependency = context == "pi" ? "package.json" : "requirements.txt";
  auto dep = trusted_file(root, fs::path(context) / dependency);
  if (!dep) return fail(dep.error());

  Command tar;
  tar.program = "tar";
  tar.args = {"--format=ustar", "-c", "-f", "-", "--", "Dockerfile", dependency};
  tar.env = process::Environment::inherited();
  // Dropping TAR_OPTIONS keeps the environment from adding options, and COPYFILE_DISABLE keeps
  // macOS tar from adding resource-fork entries.
  tar.env.remove.emplace_back("TAR_OPTIONS");
  tar.env.set.emplace_back("COPYFILE_DISABLE", "1");
  // Running in the context directory makes the two member names relative, as the build's "-" stdin
  // context expects.
  tar.cwd = dir;
  auto out = process(tar, options_.archive_timeout, std::nullopt, true, options_.poll_interval);
  // Any tar failure, including an oversized archive, becomes the one archive message.
  if (!out) return fail(std::string(kArchiveFailed));
  return out;
}

}  // namespace norva::agent_environments
