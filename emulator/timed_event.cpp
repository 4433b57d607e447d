/*
 * Parses, tests and reports the timed bus changes of `--at MS:ACTION:N`. ParseTimedEvent splits
 * the text at its first two colons and checks both numbers with Number. PluggedInLater,
 * ProgrammerCalled and SayTimedEvent then work on the parsed events and the programmer's name.
 */
#include "emulator/timed_event.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

namespace torv2::emulator {
namespace {

// At most nine decimal digits, nothing else.
std::optional<unsigned long> Number(std::string_view digits) {
  unsigned long value = 0;  // unsigned: no sign is taken
  // Nine digits keep the value at most 999999999, so it fits in unsigned long and in the later
  // cast to int.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<TimedEvent> ParseTimedEvent(std::string_view text) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  // Fewer than two colons fails here. A third colon lands in the N text, which Number then
  // rejects, e.g. "1:plug:3:4".
  if (second == std::string_view::npos) return std::nullopt;
  const auto at = Number(text.substr(0, first));
  const auto programmer = Number(text.substr(second + 1));
  const std::string_view action = text.substr(first + 1, second - first - 1);
  if (!at || !programmer || *programmer < 1) return std::nullopt;
  using A = TimedEvent::Action;
  static constexpr std::array<std::pair<std::string_view, A>, 3> kActions{
      {{"plug", A::Plug}, {"unplug", A::Unplug}, {"replug", A::Replug}}};
  for (const auto& [word, a] : kActions) {
    if (action == word) {
      return TimedEvent{a, static_cast<int>(*programmer), std::chrono::milliseconds(*at)};
    }
  }
  return std::nullopt;
}

bool PluggedInLater(std::span<const TimedEvent> events, int programmer) {
  return std::any_of(events.begin(), events.end(), [&](const TimedEvent& e) {
    return e.programmer == programmer && e.action == TimedEvent::Action::Plug;
  });
}

std::string ProgrammerCalled(std::string_view serial, int programmer) {
  return serial.empty() ? "programmer " + std::to_string(programmer) : std::string(serial);
}

void SayTimedEvent(std::string_view launcher, std::chrono::milliseconds at,
                   TimedEvent::Action action, std::string_view programmer) {
  // Indexed by the Action value, so these words must stay in the enum's order: Plug, Unplug,
  // Replug.
  static constexpr const char* kWords[] = {"plugged in", "unplugged", "replugged"};
  // %.*s takes a length because a string_view need not end in NUL.
  std::fprintf(stderr, "%.*s: %lld ms: %.*s %s\n", static_cast<int>(launcher.size()),
               launcher.data(), static_cast<long long>(at.count()),
               static_cast<int>(programmer.size()), programmer.data(),
               kWords[static_cast<int>(action)]);
}

}  // namespace torv2::emulator
