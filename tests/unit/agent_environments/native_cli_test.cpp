// The runner: ssh's exact command line and quoting through a real shell, the
// local client's endpoint and environment, the tar stream, and process bounds.
#include <chrono>
#include <gtest/gtest.h>

#include "agent_environments/messages.hpp"
#include "agent_environments/native_cli.hpp"
#include "scene.hpp"

namespace norva::agent_environments {
namespace {

namespace fs = std::filesystem;
using namespace test;

// The ssh options the runner must pass, in this order, before the port, login and host. The test
// compares the whole argv, so adding, dropping or reordering any option makes it fail.
const std::vector<std::string> kSshOptions = {
    "-F", "/dev/null", "-oBatchMode=yes", "-oStrictHostKeyChecking=yes", "-oForwardAgent=no",
    "-oPermitLocalCommand=no", "-oClearAllForwardings=yes", "-oRequestTTY=no", "-oConnectTimeout=15",
    "-oConnectionAttempts=1", "-oControlMaster=no", "-oControlPath=none"};

// The remote command prefix. env unsets seven Docker-related variables and sets DOCKER_BUILDKIT=1,
// then docker is pinned to the host's unix socket. Each word is single-quoted so the remote shell
// takes it literally.
const char* const kRemotePrefix =
    "'env' '-u' 'DOCKER_HOST' '-u' 'DOCKER_CONTEXT' '-u' 'DOCKER_TLS_VERIFY' '-u' 'DOCKER_CERT_PATH' '-u' "
    "'DOCKER_TLS' '-u' 'BUILDX_BUILDER' '-u' 'BUILDKIT_HOST' 'DOCKER_BUILDKIT=1' 'docker' '--host' "
    "'unix:///var/run/docker.sock'";

// The variables the prefix unsets. Tests set each of them outside and check that neither the ssh
// process nor the remote docker sees any of them.
const char* const kSeven[] = {"DOCKER_HOST",      "DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH",
                              "DOCKER_TLS",       "BUILDX_BUILDER", "BUILDKIT_HOST"};

// Sets both the docker query timeout and the archive timeout to 15 seconds, so a fake that hangs
// fails the test in bounded time instead of stalling it.
CliOptions fast() {
  CliOptions o;
  o.docker.query_timeout = std::chrono::seconds(15);
  o.archive_timeout = std::chrono::seconds(15);
  return o;
}

// env is where tests set outside variables. world holds the scenario the fakes follow and records
// each call they receive, with its argv, env, cwd and stdin.
struct AgentEnvRunner : ::testing::Test {
  ScopedEnv env;
  FakeWorld world;
};

TEST_F(AgentEnvRunner, SshRunsTheQuotedCommandOnTheRemoteShellWithTheExactOptions) {
  // Outside variables that must not reach either side.
  for (const char* name : kSeven) env.set(name, "tcp://10.9.9.9:2375");
  // This file can only appear if some shell ran the command substitution inside awkward. The end
  // of the test checks that it is absent.
  const std::string pwned = (world.dir() / "pwned").string();
  // One argument holding a single quote, $( ), backticks, double quotes, a semicolon and a glob:
  // every kind of character a shell would otherwise interpret.
  const std::string awkward = "it's a $(touch " + pwned + ") `id` \"ref\" ; *";
  const std::vector<std::string> args = {"image", "inspect", "--format", "{\"id\":{{json .Id}}}", awkward};
  // What the fake docker on the far side must receive: --host with the socket, then args word for
  // word. The rule matches only this exact argv.
  std::vector<std::string> on_remote = {"--host", kHostSocket};
  on_remote.insert(on_remote.end(), args.begin(), args.end());
  world.scenario(scenario_of({rule(on_remote, {{"stdout", "{\"id\":\"x\"}\n"}})}));

  NativeCli cli(fast());
  // connect takes host, user and port. Port 2222 becomes "-p 2222" and the user becomes "-l
  // deploy" in the expected argv.
  ASSERT_TRUE(cli.connect(Target::ssh("build.example.com", "deploy", 2222)));
  auto out = cli.docker(args, std::chrono::seconds(15), std::nullopt, true);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "{\"id\":\"x\"}\n");

  const auto calls = world.calls();
  const auto ssh = calls_of(calls, "ssh");
  ASSERT_EQ(ssh.size(), 1u);
  std::vector<std::string> expected = kSshOptions;
  // After the options come -p and -l, then "--" so the host cannot be read as an option, then the
  // host, then one string holding the whole remote command. The quote in it's becomes '\'' : close
  // the quote, an escaped quote, then reopen.
  expected.insert(expected.end(),
                  {"-p", "2222", "-l", "deploy", "--", "build.example.com",
                   std::string(kRemotePrefix) +
                       " 'image' 'inspect' '--format' '{\"id\":{{json .Id}}}' "
                       "'it'\\''s a $(touch " + pwned + ") `id` \"ref\" ; *'"});
  EXPECT_EQ(ssh[0]->argv, expected);
  // ssh_command must build exactly the final argument the runner used, so the expected quoting and
  // the runner's quoting cannot drift apart.
  EXPECT_EQ(ssh[0]->argv.back(), ssh_command(args));
  // LC_ALL is forced to C for the ssh process, even though nothing outside set it here.
  EXPECT_EQ(ssh[0]->env.value("LC_ALL", ""), "C");
  for (const char* name : kSeven) EXPECT_FALSE(ssh[0]->env.contains(name)) << name;

  // The words arrive unchanged on the far side.
  const auto docker = calls_of(calls, "docker");
  ASSERT_EQ(docker.size(), 1u);
  // Once the remote shell has unquoted the command, docker's argv equals on_remote, which shows
  // the quoting round-trips unchanged.
  EXPECT_EQ(docker[0]->argv, on_remote);
  EXPECT_EQ(docker[0]->env.value("DOCKER_BUILDKIT", ""), "1");
  for (const char* name : kSeven) EXPECT_FALSE(docker[0]->env.contains(name)) << name;
  EXPECT_FALSE(fs::exists(pwned));
}

// connect accepts a host that starts with "-", but docker checks the target again and refuses with
// kTargetInvalid before any process starts. A NativeCli that was never connected also fails
// without running anything.
TEST_F(AgentEnvRunner, SshTargetIsCheckedAgainBeforeEveryRun) {
  NativeCli cli(fast());
  ASSERT_TRUE(cli.connect(Target::ssh("-oProxyCommand=sh", "root", 22)));
  auto out = cli.docker({"info"}, std::chrono::seconds(15), std::nullopt, true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), std::string(kTargetInvalid));
  EXPECT_TRUE(world.calls().empty());

  NativeCli unconnected(fast());
  EXPECT_FALSE(unconnected.docker({"info"}, std::chrono::seconds(15), std::nullopt, true));
  EXPECT_TRUE(world.calls().empty());
}

TEST_F(AgentEnvRunner, LocalRunsGoToTheVerifiedEndpointWithAScrubbedEnvironment) {
  // Outside values the local run must drop. LC_ALL is set to a non-C locale to show that the
  // runner overrides it.
  env.set("DOCKER_TLS_VERIFY", "1");
  env.set("BUILDX_BUILDER", "remote-builder");
  env.set("BUILDKIT_HOST", "tcp://10.9.9.9:1234");
  env.set("LC_ALL", "de_DE.UTF-8");
  // endpoint_rules answer the calls connect makes. Two more rules answer "version" and "bad-utf8".
  auto rules = endpoint_rules();
  rules.push_back(rule({"--host", kHostSocket, "version"}, {{"stdout", "27.3.1\n"}}));
  // stdout_hex makes the fake emit raw bytes that are not valid UTF-8. docker must return an error
  // for such output rather than the text.
  rules.push_back(rule({"--host", kHostSocket, "bad-utf8"}, {{"stdout_hex", "ff0a"}}));
  world.scenario(scenario_of(rules));

  NativeCli cli(fast());
  ASSERT_TRUE(cli.connect(Target::local()));
  EXPECT_EQ(cli.endpoint(), kHostSocket);
  // Drops the calls connect made, so the count below covers only the two docker runs.
  world.clear_calls();
  EXPECT_EQ(cli.docker({"version"}, std::chrono::seconds(15), std::nullopt, true).value(), "27.3.1\n");
  EXPECT_FALSE(cli.docker({"bad-utf8"}, std::chrono::seconds(15), std::nullopt, true));

  const auto calls = world.calls();
  // Both runs are recorded even though the second failed, so that failure comes from checking the
  // output, not from refusing to start.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"--host", kHostSocket, "version"}));
  EXPECT_EQ(calls[0].env.value("DOCKER_BUILDKIT", ""), "1");
  EXPECT_EQ(calls[0].env.value("LC_ALL", ""), "C");
  for (const char* name : kSeven) EXPECT_FALSE(calls[0].env.contains(name)) << name;
}

// With DOCKER_HOST pointing at a TCP address, connect fails with kLocalUnavailable. The endpoint
// stays empty, and later docker calls fail as well.
TEST_F(AgentEnvRunner, LocalConnectRefusesARemoteEndpoint) {
  env.set("DOCKER_HOST", "tcp://127.0.0.1:2375");
  world.scenario(scenario_of(endpoint_rules()));
  NativeCli cli(fast());
  auto r = cli.connect(Target::local());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(kLocalUnavailable));
  EXPECT_FALSE(cli.endpoint());
  EXPECT_FALSE(cli.docker({"version"}, std::chrono::seconds(15), std::nullopt, true));
}

// --- the build context ----------------------------------------------------------------------------

TEST_F(AgentEnvRunner, ArchiveIsAUstarStreamOfExactlyTheTwoFiles) {
  // This reaches tar only if the runner passes the outside environment through, and then tar would
  // fail on the unknown option.
  env.set("TAR_OPTIONS", "--no-such-option");  // tar would fail if it saw this
  NativeCli cli(fast());
  // Each of agno and pi must archive to exactly two entries: Dockerfile first, then its one
  // dependency file, each with the bytes on disk.
  for (const auto& [context, dependency] :
       {std::pair{"agno", "requirements.txt"}, std::pair{"pi", "package.json"}}) {
    SCOPED_TRACE(context);
    auto bytes = cli.archive(bundle(), context);
    ASSERT_TRUE(bytes) << bytes.error();
    auto entries = read_tar(*bytes);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].name, "Dockerfile");
    EXPECT_EQ((*entries)[1].name, dependency);
    // The ustar magic is "ustar" plus a NUL, then the version "00". The explicit length 8 keeps
    // the embedded NUL in the string.
    EXPECT_EQ((*entries)[0].magic, std::string("ustar\0" "00", 8));
    EXPECT_EQ((*entries)[0].content, read_file(bundle() / context / "Dockerfile"));
    EXPECT_EQ((*entries)[1].content, read_file(bundle() / context / dependency));
  }
}

TEST_F(AgentEnvRunner, ArchiveRunsTarInTheContextWithItsOwnEnvironmentAndTrustsTheFilesFirst) {
  // A fake tar, written in Python, placed first on PATH. It hands over to fakelib, so its calls
  // are recorded and scripted like the other fakes.
  TempDir bin;
  write_file(bin.path() / "tar", "#!/usr/bin/python3\nimport sys\nsys.path.insert(0, " +
                                     Json(norva::test::fakes_dir().string()).dump() +
                                     ")\nimport fakelib\nfakelib.run('tar')\n");
  fs::permissions(bin.path() / "tar", fs::perms::owner_all);
  // The fake records its environment, so this value can be checked for absence below.
  env.set("TAR_OPTIONS", "--exclude=Dockerfile");
  // PATH is saved here and restored right after the second archive call, before any assertion that
  // could return early.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
  // times 1 lets only the first tar call succeed, with stdout "archive". The second falls to the
  // default exit 2, which archive must turn into kArchiveFailed.
  Json ok_tar = {{"program", "tar"}, {"match", {"**"}}, {"stdout", "archive"}, {"times", 1}};
  world.scenario(Json{{"rules", {ok_tar}}, {"default", {{"exit", 2}}}});

  NativeCli cli(fast());
  EXPECT_EQ(cli.archive(bundle(), "crewai").value(), "archive");
  auto failed = cli.archive(bundle(), "crewai");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::string(kArchiveFailed));

  const auto calls = world.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Exact tar arguments: ustar format, create, write to stdout, and "--" before the two names so
  // neither can be taken as an option.
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"--format=ustar", "-c", "-f", "-", "--", "Dockerfile", "requirements.txt"}));
  // Both sides are canonicalised, because the recorded cwd may reach the same directory through a
  // different path.
  EXPECT_EQ(fs::canonical(calls[0].cwd), fs::canonical(bundle() / "crewai"));
  EXPECT_FALSE(calls[0].env.contains("TAR_OPTIONS"));
  EXPECT_EQ(calls[0].env.value("COPYFILE_DISABLE", ""), "1");

  // Files are trusted before tar runs.
  TempDir copy;
  const fs::path root = copy.path() / "agent-environments";
  fs::create_directories(root / "crewai");
  fs::copy_file(bundle() / "crewai" / "Dockerfile", root / "crewai" / "Dockerfile");
  world.clear_calls();
  EXPECT_EQ(cli.archive(root, "crewai").error(), std::string(kFileMissing));
  fs::create_symlink(bundle() / "crewai" / "requirements.txt", root / "crewai" / "requirements.txt");
  EXPECT_EQ(cli.archive(root, "crewai").error(), std::string(kSymlinkRefused));
  EXPECT_EQ(cli.archive(root, "../crewai").error(), std::string(kManifestInvalid));
  EXPECT_TRUE(world.calls().empty());
}

// --- the child-process runner ------------------------------------------------------------------------

TEST_F(AgentEnvRunner, ProcessBoundsOutputFeedsInputAndKillsAtTheDeadline) {
  // flood writes that many bytes. 1048576 is exactly 1 MiB and must succeed, while one byte more
  // must make process fail, so the limit is inclusive.
  world.scenario(scenario_of({
      rule({"exact"}, {{"flood", 1048576}}),
      rule({"over"}, {{"flood", 1048577}}),
      rule({"echo"}, {{"stdout", "read"}}),
      rule({"fails"}, {{"exit", 3}}),
      rule({"killed"}, {{"signal", 9}}),
      rule({"slow"}, {{"delay_ms", 10000}}),
  }));
  // Calls the fake docker directly through process. The timeout is 15 seconds unless given, stdin
  // is optional, and output is captured.
  const auto run = [](const char* what, std::optional<std::string> input = std::nullopt,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    Command c;
    c.program = (norva::test::fakes_dir() / "docker").string();
    c.args = {what};
    return process(c, timeout, input, true);
  };
  EXPECT_EQ(run("exact").value().size(), 1048576u);
  EXPECT_FALSE(run("over"));
  EXPECT_EQ(run("echo", std::string("tar bytes")).value(), "read");
  // stdin_text shows that the input string reached the child's standard input.
  EXPECT_EQ(world.calls().back().stdin_text, "tar bytes");
  // A non-zero exit and a death by signal both count as failures.
  EXPECT_FALSE(run("fails"));
  EXPECT_FALSE(run("killed"));

  // The slow fake sleeps 10 s. With a 300 ms timeout, process must kill it and return in well
  // under 8 s.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run("slow", std::nullopt, std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

  // A program that cannot be found on PATH gives a failed result, here with capture off.
  Command missing;
  missing.program = "norva-no-such-program";
  EXPECT_FALSE(process(missing, std::chrono::seconds(5), std::nullopt, false));
}

}  // namespace
}  // namespace norva::agent_environments
