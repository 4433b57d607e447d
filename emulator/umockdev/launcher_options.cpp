/*
 * Declares the launcher's command-line options on a CLI11 app and turns the parsed values into
 * settings for each device. AddLauncherOptions binds each option to a field of LauncherOptions and
 * checks text with the validators in this file; the `--at` and `--fault` checks reuse the same
 * parsers that later fill the fields. DeviceOptionsFor then reads those fields once per device
 * after parsing. Options must be added before the app parses, and the LauncherOptions must stay
 * alive until parsing ends, because the callbacks write into it by reference.
 */
#include "emulator/umockdev/launcher_options.h"

#include <algorithm>
#include <initializer_list>

namespace torv2::emulator {
namespace {

// A time option in milliseconds; CLI11 stores it as a plain number first.
void AddTime(CLI::App& app, const std::string& name, std::optional<std::chrono::milliseconds>& to,
             const std::string& help) {
  // The callback runs only when the option is given, so `to` stays nullopt otherwise.
  // NonNegativeNumber rejects a negative MS before it is stored.
  app.add_option_function<long>(
         name, [&to](long ms) { to = std::chrono::milliseconds(ms); }, help)
      ->type_name("MS")
      ->check(CLI::NonNegativeNumber);
}

// "command-ack, status-reply, ..." for the help text.
template <class T, class Key>
std::string Keys(std::initializer_list<T> values, Key key) {
  // Joins key(v) for each value with ", " in the order given; no values give an empty string.
  std::string out;
  for (const T v : values) {
    if (!out.empty()) out += ", ";
    out += key(v);
  }
  return out;
}

std::string FaultHelp() {
  using enum Step;
  using enum FaultKind;
  // The step and kind lists are written out by hand here, so a new Step or FaultKind shows up in
  // the help only once it is added to them.
  return "At the N-th time (from 1) the programmers reach STEP, they do KIND instead. STEP: " +
         Keys({CommandAck, StatusReply, VersionReply, SizeReply, ChunkAck, ReadChunk, BlockStatus,
               BlockData, SocketStatus, FinalVerdict},
              StepKey) +
         ". KIND: " + Keys({NoAnswer, Unplug, Junk, WrongLength, Refuse, Corrupt}, FaultKindKey) +
         ".";
}

const CLI::Validator kStepFault(
    [](std::string& text) {
      // A CLI11 validator returns an empty string to accept and an error message to reject; the
      // text itself is left unchanged.
      return ParseStepFault(text) ? std::string()
                                  : "not STEP:N:KIND (e.g. read-chunk:2:corrupt): " + text;
    },
    "");

// Eight characters a shell passes without trouble: the socket states, 'U' for upgraded.
const CLI::Validator kSocketStatus(
    [](std::string& text) {
      // 0x20 to 0x7E is space through tilde, so control characters and any byte above 0x7E fail.
      const bool printable =
          std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
      // Exactly eight, because the `--sockets` callback copies these characters into an eight-byte
      // array.
      return text.size() == 8 && printable ? std::string()
                                           : "not eight printable characters: " + text;
    },
    "");

// What a string descriptor can carry: printable ASCII, at most 126 characters.
const CLI::Validator kSerial(
    [](std::string& text) {
      const bool printable =
          std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
      return text.size() <= 126 && printable
                 ? std::string()
                 : "not at most 126 printable ASCII characters: " + text;
    },
    "");

const CLI::Validator kTimedEvent(
    [](std::string& text) {
      return ParseTimedEvent(text) ? std::string()
                                   : "not MS:ACTION:N (e.g. 1500:plug:3, ACTION plug, unplug or "
                                     "replug): " +
                                         text;
    },
    "");

}  // namespace

// Every callback below keeps a reference to `o`, so `o` must outlive the app's parsing. Fields
// whose option is not given keep their LauncherOptions defaults.
void AddLauncherOptions(CLI::App& app, LauncherOptions& o) {
  app.description(
      "Runs COMMAND with virtual TORV II programmers attached over emulated USB (umockdev). "
      "COMMAND finds them through libusb like real devices. Exits with COMMAND's exit status.");
  app.footer(
      "Put -- before COMMAND. Examples:\n"
      "  with-virtual-programmer -- lsusb -v\n"
      "  with-virtual-programmer --decoy --two --unplug-at 500 -- some-program ARGS\n"
      "  with-virtual-programmer --fault read-chunk:2:corrupt -- torv2-upgrader-cli upgrade");

  // The returned option is kept so that `--two` can exclude it: giving both is a parse error
  // rather than one value silently winning.
  auto* count = app.add_option("--count", o.count, "Attach N programmers (default 1)")
                    ->type_name("N")
                    ->check(CLI::Range(0, 100));
  // Only sets count to 2. Because of excludes, "--two --count 3" is refused.
  app.add_flag_callback(
         "--two", [&o] { o.count = 2; }, "Attach two programmers")
      ->excludes(count);
  app.add_flag("--decoy", o.decoy,
               "Also attach a USB device that does not carry the programmer's interface GUID");
  app.add_flag("--msos1", o.msOs10,
               "Programmers carry their GUID only in Microsoft OS 1.0 descriptors");
  app.add_flag("--high-speed", o.highSpeed, "High-speed devices with 512-byte bulk packets");
  app.add_flag("--bus-time", o.busTime,
               "Bulk transfers take the time the bus needs for them (full speed: 19 packets per "
               "1 ms frame; high speed: 13 per 125 us microframe), each programmer on a bus of "
               "its own");
  // Stored as microseconds. It matters only together with --bus-time, which DeviceOptionsFor
  // copies next to it.
  app.add_option_function<long>(
         "--device-delay-us",
         [&o](long us) { o.deviceDelayPerChunk = std::chrono::microseconds(us); },
         "With --bus-time: the programmers' own time for each chunk they write or read back")
      ->type_name("US")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--serial", o.serial,
                 "Every programmer's serial number, the same for all; empty for none (default "
                 "VIRTUAL1, VIRTUAL2, ...)")
      ->type_name("TEXT")
      ->check(kSerial);
  app.add_flag("--same-port", o.samePort,
               "Every programmer is plugged into the same hub port, one at a time: use --at to "
               "take turns (plug one in only after the one before is unplugged)");
  app.add_option("--status", o.statusReply, "The programmers' reply to CurrentStatus")
      ->type_name("TEXT");
  app.add_option("--version", o.versionReply,
                 "The title inside the main image the programmers start with, which they answer "
                 "VersionRead: with until an upgrade writes another (default MainExe - TORV2 "
                 "Execute V02.07)")
      ->type_name("TEXT");
  app.add_option_function<long>(
         "--reenumeration-delay",
         [&o](long ms) { o.reenumerationDelay = std::chrono::milliseconds(ms); },
         "After ResetNow a programmer is off the bus MS milliseconds, then comes back at a new "
         "address (default 1000)")
      ->type_name("MS")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--restart-on-claim", o.restartOnClaim,
               "The programmers' firmware starts over whenever a program claims their interface "
               "(real ones do not; for comparing with a host that relies on it)");
  app.add_option_function<std::string>(
         "--sockets",
         [&o](const std::string& text) {
           // Zero-filled, then overwritten. kSocketStatus has accepted exactly eight characters,
           // so the copy fills all eight entries, socket 1 first.
           std::array<std::uint8_t, 8> states{};
           std::copy(text.begin(), text.end(), states.begin());
           o.socketStatus = states;
         },
         "The eight socket states the programmers report after the sub image read-back, socket 1 "
         "first; U: upgraded (default UUUUUUUU)")
      ->type_name("XXXXXXXX")
      ->check(kSocketStatus);
  app.add_option("--final-verdict", o.finalVerdict,
                 "What the programmers answer last after the sub image read-back (default OK)")
      ->type_name("TEXT");

  // Faults.
  app.add_option_function<std::string>(
         "--fault", [&o](const std::string& text) { o.faults.atStep = ParseStepFault(text); },
         FaultHelp())
      ->type_name("STEP:N:KIND")
      ->check(kStepFault);
  app.add_flag("--no-access", o.noAccess,
               "The programmers' device nodes refuse to be opened, as for a user without "
               "permission (a command run as root must drop CAP_DAC_OVERRIDE to see it, e.g. "
               "setpriv --bounding-set=-dac_override,-dac_read_search)");
  app.add_option("--faults-on", o.faultsOn,
                 "Only programmer N (1 = the first) gets the faults asked for (and --no-access); "
                 "the others work")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  app.add_option("--nak", o.faults.nakFrames, "Refuse the first N command frames with '-'")
      ->type_name("N")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--upper-checksum", o.faults.upperCaseChecksums,
                 "Send the first N reply checksums in upper-case hexadecimal")
      ->type_name("N")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--junk-before-reply", o.faults.junkBeforeReply,
                 "Send TEXT before every reply packet")
      ->type_name("TEXT");
  app.add_flag("--a4", o.faults.a4StartMarker, "Start reply packets with the byte 0xA4, not '$'");
  app.add_flag("--no-answer", o.faults.noAnswer,
               "The programmers take every byte and never answer");
  app.add_option("--split", o.faults.splitWrites,
                 "Send everything in USB transfers of at most N bytes")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  app.add_flag("--merge", o.faults.mergeWrites,
               "Send everything that is due between two host writes as one USB transfer");

  AddTime(app, "--unplug-at", o.unplugAt,
          "Unplug the first programmer MS milliseconds after COMMAND started");
  AddTime(app, "--replug-at", o.replugAt,
          "Plug the first programmer back in (at a new address) MS milliseconds after COMMAND "
          "started");
  app.add_flag("--last-arrives-on-reset", o.lastArrivesOnReset,
               "The last programmer is plugged in only when another one restarts on ResetNow, "
               "while that one is off the bus");
  app.add_option_function<std::vector<std::string>>(
         "--at",
         [&o](const std::vector<std::string>& texts) {
           // Dereferences the parse result without a check, relying on kTimedEvent having accepted
           // each text before this callback runs.
           for (const std::string& text : texts) o.timed.push_back(*ParseTimedEvent(text));
         },
         "At MS milliseconds after COMMAND started, plug programmer N in (it is off the bus "
         "until then), unplug it, or replug it (at a new address); again for more. Each one is "
         "said on stderr as it happens")
      ->type_name("MS:ACTION:N")
      ->allow_extra_args(false)
      ->check(kTimedEvent);
  // As with --at, each use takes one value; repeat the flag to list several programmers, e.g.
  // --status-on 1 --status-on 3.
  app.add_option("--status-on", o.statusOn,
                 "Only programmer N (1 = the first) answers --status; again for more")
      ->type_name("N")
      ->allow_extra_args(false)
      ->check(CLI::PositiveNumber);
  app.add_option_function<long>(
         "--comes-back-after", [&o](long ms) { o.comesBackAfter = std::chrono::milliseconds(ms); },
         "A programmer that drops off the bus by a fault (KIND unplug) is plugged back in MS "
         "milliseconds later, at a new address")
      ->type_name("MS")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--busy-claims", o.busyClaims,
                 "The first N times a program claims a programmer's interface, it is refused as "
                 "while another program holds it (with --faults-on, that programmer's only)")
      ->type_name("N")
      ->check(CLI::NonNegativeNumber);
  // Positional. CLI11 treats everything after -- as positional, so COMMAND's own flags are not
  // read as the launcher's.
  app.add_option("command", o.command, "The command to run, after --")->required();
}

// Builds one VirtualUsbOptions per device from the parsed options, decoy first. Programmer i (from
// 1) is therefore at index i when --decoy is given and at i-1 otherwise.
std::vector<VirtualUsbOptions> DeviceOptionsFor(const LauncherOptions& o) {
  std::vector<VirtualUsbOptions> devices;
  if (o.decoy) {
    VirtualUsbOptions decoy;
    // The decoy gets no GUID, only the speed and a fixed serial. None of the programmer settings,
    // faults or --serial apply to it.
    decoy.guidSource = GuidSource::None;
    decoy.highSpeed = o.highSpeed;
    decoy.serial = "DECOY";
    devices.push_back(decoy);
  }
  for (int i = 1; i <= o.count; ++i) {
    VirtualUsbOptions programmer;
    programmer.guidSource = o.msOs10 ? GuidSource::MsOs10Only : GuidSource::MsOs20;
    programmer.highSpeed = o.highSpeed;
    programmer.realBusTime = o.busTime;
    programmer.deviceDelayPerChunk = o.deviceDelayPerChunk;
    // A given --serial, even an empty one, is used for every programmer; without it, programmer 2
    // becomes "VIRTUAL2".
    programmer.serial = o.serial.value_or("VIRTUAL" + std::to_string(i));
    // With --same-port every programmer shares one port number: 2 when the decoy is attached, 1
    // otherwise.
    if (o.samePort) programmer.port = o.decoy ? 2 : 1;
    // An empty --status-on list gives the reply to every programmer. With --status-on 2 and three
    // programmers, only the second gets it and the others' statusReply is left untouched.
    if (o.statusReply && (o.statusOn.empty() ||
                          std::find(o.statusOn.begin(), o.statusOn.end(), i) != o.statusOn.end())) {
      programmer.settings.statusReply = *o.statusReply;
    }
    // Copied as is, so it is nullopt when --comes-back-after was not given.
    programmer.backAfterFaultUnplug = o.comesBackAfter;
    if (o.versionReply) programmer.settings.mainImageTitle = *o.versionReply;
    programmer.reenumerationDelay = o.reenumerationDelay;
    programmer.settings.restartOnClaim = o.restartOnClaim;
    if (o.socketStatus) programmer.settings.socketStatus = *o.socketStatus;
    if (o.finalVerdict) programmer.settings.finalVerdict = *o.finalVerdict;
    // Without --faults-on, every programmer gets the faults, the refused device node and the busy
    // claims. With --faults-on 2 only programmer 2 does, and the rest keep VirtualUsbOptions'
    // defaults for these three.
    if (!o.faultsOn || *o.faultsOn == i) {
      programmer.faults = o.faults;
      programmer.nodeRefusesOpen = o.noAccess;
      programmer.busyClaims = o.busyClaims;
    }
    programmer.settings.recordHostBytes = false;  // a long run would keep every byte
    devices.push_back(programmer);
  }
  return devices;
}

}  // namespace torv2::emulator
