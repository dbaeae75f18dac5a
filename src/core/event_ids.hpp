#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pbx {

/// The kinds of entry the service writes. The three classic kinds are the
/// entries the service has always written, under the ids they always had:
/// 108 (warnings: the stop's reason, socket errors, a TCP request for a UDP
/// site), 109 (error reports, `--silentremove` while running) and 110 (the
/// start, connection requests, refusals, closed connections). Every kind added
/// since has an id of its own, so that an operator can pick it out by id alone.
enum class EventKind : std::uint8_t {
  kClassicWarning,
  kClassicError,
  kClassicInformation,
  // The service itself.
  kDescriptorShortfall,
  kClockStep,
  kEntriesDropped,
  kSwitchOutcome,
  // Sites.
  kSiteSilent,
  kSiteResumed,
  // Serial-port sites.
  kSerialPortOpen,
  kSerialPortDown,
  kSerialPortBack,
  // Dial-out links.
  kDialLinkUp,
  kDialLinkLost,
  kDialAttemptFailed,
  kDialledSiteRefused,
  // Senders outside the site table, and the system's UDP drops.
  kRefusedRequestsSummary,
  kUnknownSendersSummary,
  kUdpSystemDrops,
  // Output files.
  kWriteOutage,
  kWriteOutageOver,
  kFinishedFilesPile,
  // Forwarding.
  kForwardOutage,
  kForwardResumed,
  kForwardFileMovedAway,
  kForwardCursorSetAside,
  // Reloading the settings: reserved for the reload's entries.
  kReloadApplied,
  kReloadRefused,
  kReloadNeedsRestart,
  // Gathering at headquarters.
  kGatherOutage,
  kGatherResumed,
  kGatherGap,
  kGatherFinishRefused,
  kGatherStateSetAside,
};

/// One kind's ids: `id` is the event id every log shows (the Windows event
/// log's, the journal's PBX_EVENT_ID, standard error's number); `messageId`
/// is the journal's MESSAGE_ID, 32 lowercase hex digits, fixed for good as
/// the journal's catalogue expects. `name` says what the kind is, for people.
struct EventKindIds {
  EventKind kind;
  std::int32_t id;
  std::string_view messageId;
  std::string_view name;
};

/// Every kind, in the enum's order. Ids once given are never reused or
/// changed: monitoring keys on them. The Windows message resource
/// (packaging/windows/messages.mc) holds a text for each id, and the
/// operations guide lists them.
inline constexpr std::array kEventKinds{
    EventKindIds{EventKind::kClassicWarning, 108, "e4883438582d40539781d356dc8f1c54",
                 "classic warning"},
    EventKindIds{EventKind::kClassicError, 109, "a7999decad3241a9883e3ae290fed778",
                 "classic error report"},
    EventKindIds{EventKind::kClassicInformation, 110, "8ab4c5a00c964ca397764c645b542dcd",
                 "classic information"},
    EventKindIds{EventKind::kDescriptorShortfall, 111, "8e72d3676fad42388589764bc207f016",
                 "descriptor limit too low"},
    EventKindIds{EventKind::kClockStep, 112, "f6d21ace85114de1beab77be2b48d3ec",
                 "system clock stepped"},
    EventKindIds{EventKind::kEntriesDropped, 113, "7404e095a03f4bdd829de4c99552c176",
                 "event entries dropped"},
    EventKindIds{EventKind::kSwitchOutcome, 114, "9c4c2ebe229e4c0c9f7e51d6c25ab9f8",
                 "install or remove switch outcome"},
    EventKindIds{EventKind::kSiteSilent, 120, "395312bf3d344af584f91cba86d55564", "site silent"},
    EventKindIds{EventKind::kSiteResumed, 121, "bdaf07cee7d4422db71eb4b358a3f688",
                 "site sends again"},
    EventKindIds{EventKind::kSerialPortOpen, 122, "7899ee73760e43c39ed516178547f6f5",
                 "serial port open"},
    EventKindIds{EventKind::kSerialPortDown, 123, "066c621aa35640fcab817e6114cdcdf8",
                 "serial port unavailable"},
    EventKindIds{EventKind::kSerialPortBack, 124, "b8a580f0235e44339a5862688fa3e077",
                 "serial port back"},
    EventKindIds{EventKind::kDialLinkUp, 130, "bbdde2c65ebf474280bff5c9c07848a3",
                 "dial-out link up"},
    EventKindIds{EventKind::kDialLinkLost, 131, "d9dd2e9e0f644d0eaa29c1f0c2b194de",
                 "dial-out link lost"},
    EventKindIds{EventKind::kDialAttemptFailed, 132, "5ccc63fd4b7a4b379d4086af7e05caba",
                 "dial-out attempt failed"},
    EventKindIds{EventKind::kDialledSiteRefused, 133, "8e788f501e52491e88b67969e5c82e80",
                 "connection request of a dialled site refused"},
    EventKindIds{EventKind::kRefusedRequestsSummary, 140, "37cc311816ba412a97e7459f6a751e1a",
                 "refused connection requests summed up"},
    EventKindIds{EventKind::kUnknownSendersSummary, 141, "5068153f5f774c5982eef1f73be1b884",
                 "datagrams of unknown senders summed up"},
    EventKindIds{EventKind::kUdpSystemDrops, 142, "89fc7a8ca11949c0b22ecf82ca0b545a",
                 "datagrams dropped by the system"},
    EventKindIds{EventKind::kWriteOutage, 150, "e1afffe81bfd43fb85e1d6b6d99bfb1c",
                 "output files still cannot be written"},
    EventKindIds{EventKind::kWriteOutageOver, 151, "6f5972b4b972483e9b0d8baaa2bee364",
                 "output files written again"},
    EventKindIds{EventKind::kFinishedFilesPile, 152, "c1c04536ab0940c591c301bcd3f16c7e",
                 "too many finished files"},
    EventKindIds{EventKind::kForwardOutage, 160, "03d15adda45f43deac943e8f4e37cbad",
                 "forwarding failed"},
    EventKindIds{EventKind::kForwardResumed, 161, "b187d4ba1c9941bc9bcb278498f2f939",
                 "forwarding resumed"},
    EventKindIds{EventKind::kForwardFileMovedAway, 162, "ebe05d44a97c45b491da4bf60414e6a3",
                 "file moved away before it was forwarded"},
    EventKindIds{EventKind::kForwardCursorSetAside, 163, "13e76d2d728541ea8ffa69e571168902",
                 "forwarding cursor file set aside"},
    EventKindIds{EventKind::kReloadApplied, 170, "0fe5854e18984a6fac8753b81951a342",
                 "settings reloaded"},
    EventKindIds{EventKind::kReloadRefused, 171, "42b8fe91c3704d45a7da478884b3ab34",
                 "settings reload refused"},
    EventKindIds{EventKind::kReloadNeedsRestart, 172, "68d1d3ecb7804686988e825c48da4b01",
                 "settings change needs a restart"},
    EventKindIds{EventKind::kGatherOutage, 180, "62b34ed459ba43e082c204c21533c1f7",
                 "gathering from the NATS servers failed"},
    EventKindIds{EventKind::kGatherResumed, 181, "fe7c6afb68f14d07b67233ef59750c28",
                 "gathering resumed"},
    EventKindIds{EventKind::kGatherGap, 182, "ad3482646f3a4936952c2db5a0c921ec",
                 "a gathered file has had a gap longer than gap_timeout"},
    EventKindIds{EventKind::kGatherFinishRefused, 183, "925c4b4e888a427fba7650e751b0636f",
                 "a gathered file is complete but its finished name is taken"},
    EventKindIds{EventKind::kGatherStateSetAside, 184, "2e623dbc7d5c4e3eab827c4a3f3e31c7",
                 "the gatherer's state file could not be used"},
};

// IdsOf finds a kind's row by its place.
static_assert(
    [] {
      for (std::size_t i = 0; i < kEventKinds.size(); ++i) {
        if (static_cast<std::size_t>(kEventKinds[i].kind) != i)
          return false;
      }
      return true;
    }(),
    "kEventKinds lists every kind in the enum's order");

/// The ids of `kind`.
constexpr const EventKindIds& IdsOf(EventKind kind) {
  return kEventKinds[static_cast<std::size_t>(kind)];
}

/// The event id of `kind`.
constexpr std::int32_t EventIdOf(EventKind kind) {
  return IdsOf(kind).id;
}

/// The kind whose event id is `id`; none for an id no kind has.
constexpr std::optional<EventKind> KindOfId(std::int32_t id) {
  for (const EventKindIds& row : kEventKinds) {
    if (row.id == id)
      return row.kind;
  }
  return std::nullopt;
}

}  // namespace pbx
