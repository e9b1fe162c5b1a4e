#pragma once
// Release configuration of the agent environments: the manifest revision this
// program accepts (also written into the labels of the images it builds) and
// the one immutable reference per pulled agent that the manifest must repeat
// byte for byte.
//
// The digests below are well-formed stand-ins (SHA-256 of
// "norva release placeholder <id>"), not images that exist. Whoever prepares a
// release replaces each with the digest of the image reviewed for that release,
// together with the agent's `version` and `image` in
// resources/agent-environments/manifest.json; the unit tests fail when the two
// disagree.
#include <array>
#include <string_view>

namespace norva::agent_environments {

inline constexpr std::string_view kRevision = "2026-09-07.1";

// Registry hosts allowed in front of a pinned reference (besides the n8n
// project's own, which is only accepted as the whole pinned reference).
// Release configuration: the repository carries reserved stand-in names of
// the same lengths (the GitHub container registry's host has 7 characters,
// Docker Hub's 9, the n8n reference 95); a release writes the real hosts here
// and in manifest.json together with the real digests.
inline constexpr std::string_view kGithubRegistry = "gh.test";
inline constexpr std::string_view kDockerHubRegistry = "dhub.test";
// How Docker may abbreviate images of Docker Hub in listings and digests.
inline constexpr std::string_view kDockerHubPrefix = "dhub.test/";

struct PinnedReference {
  std::string_view agent_id;
  std::string_view reference;  // registry host "/" repository "@sha256:" 64 hex digits
};

inline constexpr std::array<PinnedReference, 5> kPinnedReferences = {{
    {"openclaw", "gh.test/openclaw/openclaw@sha256:e59e1e096ef8addad30183b2e99bf4dcf60aa1705997c9729230e20bf4bd39e7"},
    {"hermes-agent",
     "dhub.test/nousresearch/hermes-agent@sha256:50caafe14e7db4e51a1b6707b92cb0ac59197e2d944a719fff052b10cff64e48"},
    {"openhands",
     "gh.test/openhands/agent-canvas@sha256:bbcd0fef97f07020b68abe33ad82f4bb457f34f5eec94024e687bc50bed0f1c5"},
    {"letta", "gh.test/letta-ai/letta-code@sha256:ab71f3c8da19403dfd98f52b067b6c77dc351bebada9c727315cdad2d29c0815"},
    {"n8n", "n8nimage.test/n8nio/n8n@sha256:f3ba94d5ecb812689652b2c2c8ac322b0fd0da1cabf8a338ebd994d1c8323e2c"},
}};

}  // namespace norva::agent_environments
