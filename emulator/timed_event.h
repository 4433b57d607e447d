#pragma once
// A change on the bus at a set time after a run started, as both emulators' `--at MS:ACTION:N`
// gives it: programmer N plugged in (it is off the bus until then), unplugged, or unplugged and
// plugged in again.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace torv2::emulator {

struct TimedEvent {
  enum class Action { Plug, Unplug, Replug } action;
  int programmer;  // 1 = the first
  std::chrono::milliseconds at;
};

// "1500:plug:3" (ACTION plug, unplug or replug; MS and N in decimal, N from 1); nullopt for
// anything else.
std::optional<TimedEvent> ParseTimedEvent(std::string_view text);

// Whether programmer N is plugged in by one of `events`, and so off the bus until then.
bool PluggedInLater(std::span<const TimedEvent> events, int programmer);

// How the lines below name programmer N: by its serial number, or "programmer N" without one.
std::string ProgrammerCalled(std::string_view serial, int programmer);

// Says on stderr that the event happened: "LAUNCHER: 1500 ms: VIRTUAL2 plugged in".
void SayTimedEvent(std::string_view launcher, std::chrono::milliseconds at,
                   TimedEvent::Action action, std::string_view programmer);

}  // namespace torv2::emulator
