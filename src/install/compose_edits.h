// The edits an install makes to the app's compose text and the texts it
// writes around it: the web page's port on a host-network service, the
// network plan, the x-quorl block and the notes in front of the stream.
// Plain functions; any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "compose/networks.h"
#include "compose/restart.h"
#include "engine/records.h"
#include "manifest/manifest.h"

namespace quorl::install {

// Gives the one host-network service, when there is exactly one, the web
// page's container port to publish; any other text comes back unchanged.
Result<std::string> seedHostPort(std::string_view compose, std::string_view containerPort,
                                 const std::map<std::string, std::string>& env);

// The system's own block at the end of an installed stack's compose text;
// "" when the app has neither a web port nor name templates.
std::string quorlBlock(const manifest::Manifest& m);

// The lines in front of the stream: secrets kept from earlier data, secrets
// made up now (leaving out what the daemon fills for a name provider), the
// pairing line of a name provider.
std::string secretsNote(const manifest::Manifest& m, std::string_view dataFolder,
                        const std::vector<std::string>& reused,
                        const std::vector<std::string>& made);

// Why a picked option cannot run on AppJail, or "". There are no AppJail
// forms in this system yet, so an option that adds services is refused.
std::string appjailRefusal(const manifest::Manifest& m);

// The plan without the services the picked options drop.
std::map<std::string, std::string> withoutDropped(std::map<std::string, std::string> plan,
                                                  const std::vector<const manifest::Option*>& picked);

// The planner's result: attachments and service network modes.
struct NetworkPlan {
  std::vector<compose::Attachment> attachments;
  std::map<std::string, std::string> modes;
};
// The requested attachments with "private" replaced by the stack's private
// network (ensure is asked only when some attachment names it). A plan of
// the manifest's or the request's own sets modes for "host", "none" and
// "bridge" and attaches the other choices; "*" stands for every service.
Result<NetworkPlan> planServiceNetworks(
    const std::optional<std::map<std::string, std::string>>& plan,
    const std::vector<compose::Attachment>& requested, const std::vector<std::string>& services,
    const std::function<Result<std::string>()>& ensurePrivate);

// Variable to service for the services with an attachment of their own and
// no network mode.
std::map<std::string, std::string> serviceHostnames(
    const std::map<std::string, std::string>& hostnames,
    const std::vector<compose::Attachment>& attachments,
    const std::map<std::string, std::string>& modes);

// Services on a host-only network and on no other network but "bridge".
std::vector<std::string> hostOnlyServices(const std::vector<compose::Attachment>& attachments,
                                          const std::set<std::string>& hostOnly);

// Where an install's restart policy goes: into the compose text when the
// engine restarts exited containers itself, else into the state as text
// for the daemon to apply. No capabilities (no backend) or no policies:
// nowhere. A policy the engine refuses is an error.
struct RestartChoice {
  std::optional<compose::Restart> inCompose;
  std::string stateText;
};
Result<RestartChoice> chooseRestart(const std::optional<engine::Capabilities>& caps,
                                    const std::map<std::string, std::string>& defaults,
                                    std::string_view engine,
                                    const std::optional<compose::Restart>& asked);

}  // namespace quorl::install
