/*
 * Simulates the Windows SetupAPI, device-notification, CreateFile and WinUSB calls over a set of
 * virtual programmers, handing them out as a link::winusb::WinUsbApi table of plain functions that
 * reach one shared State through g_state. Every handle is an integer from NewHandle, kept as a key
 * in the State's maps of device lists, files and interfaces. Each device has a generation that
 * rises whenever it leaves the bus, so handles from before then fail. Reads queue in `pending` and
 * are answered by Serve once the model has IN data, while writes go straight to the model. A timer
 * thread runs the timeline, comebacks and read time-outs, and a notifier thread sends
 * WM_DEVICECHANGE to registered windows with the mutex released.
 */
#include "emulator/winusb/simulated_windows.h"

// dbt.h needs windows.h, which the header brings.
#include <dbt.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

#include "emulator/usb/usb_descriptors.h"
#include "link/guid.h"

namespace torv2::emulator::winusb {
namespace {

using Clock = std::chrono::steady_clock;

// Pipe IDs are the endpoint addresses from the descriptors, so the IN pipe is the only one
// ReadPipe accepts and the OUT pipe the only one WritePipe accepts.
constexpr UCHAR kInPipe = usb::kBulkInEndpoint;
constexpr UCHAR kOutPipe = usb::kBulkOutEndpoint;

// The one world the table's plain functions reach.
SimulatedWindows::State* g_state = nullptr;
// Thread-local, so each caller thread sees the error of its own last failed call, as with
// GetLastError; LastErrorSim returns it.
thread_local DWORD g_lastError = 0;

// Records the error for LastErrorSim and returns FALSE, so a failing call can end with `return
// Fail(...)`.
BOOL Fail(DWORD error) {
  g_lastError = error;
  return FALSE;
}

// Handles go out as integers cast to pointers; this turns them back into the integer keys of the
// State's maps.
std::uintptr_t Key(const void* handle) {
  return reinterpret_cast<std::uintptr_t>(handle);
}

// Folds only ASCII A to Z to lower case, so other bytes must match exactly; CreateFileSim uses it
// so a path in another case still finds its device.
bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// What Windows takes as a serial number for an instance ID: printable, no space, no comma.
bool UsableSerial(std::string_view serial) {
  // An empty serial, one over 126 characters, or one with a control character, space, comma or
  // byte of 0x7F and above is refused, and the constructor then names the device by its port.
  return !serial.empty() && serial.size() <= 126 &&
         std::all_of(serial.begin(), serial.end(),
                     [](char c) { return c > 0x20 && c < 0x7F && c != ','; });
}

// The instance ID's last part for a device without a usable serial number: made from the hub it
// hangs on and its port there, so it stays the same as long as the device stays on that port.
std::string GeneratedInstancePart(const UsbPort& port) {
  // Example: ports {3, 2} on controller 0x14 mix the two controller bytes and port 3 only; a
  // device on port 2 of that hub gets "6&<hash>&0&2", a device straight on the root with no ports
  // gets "4&<hash>&0&1".
  std::uint32_t hash = 2166136261u;  // FNV-1a over the parent's location
  const auto mix = [&hash](std::uint8_t byte) {
    hash ^= byte;
    hash *= 16777619u;
  };
  mix(static_cast<std::uint8_t>(port.controller >> 8));
  mix(static_cast<std::uint8_t>(port.controller));
  // Mixes every port but the last, so devices on sibling ports of one hub share the hash and
  // differ only in the last field.
  for (std::size_t i = 0; i + 1 < port.ports.size(); ++i) mix(port.ports[i]);
  char text[48];
  // The hash is cut to its low 28 bits, so it prints as at most seven hex digits.
  std::snprintf(text, sizeof text, "%u&%X&0&%u", static_cast<unsigned>(4 + port.ports.size()),
                static_cast<unsigned>(hash & 0xFFFFFFF),
                port.ports.empty() ? 1u : static_cast<unsigned>(port.ports.back()));
  return text;
}

// Builds the REG_MULTI_SZ that GetRegistryProperty returns: two location paths, each ending in a
// NUL, then one more NUL. Example: controller 0x14 with ports {3, 2} gives
// "PCIROOT(0)#PCI(0014)#USBROOT(0)#USB(3)#USB(2)" and
// "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS03)#USB(2)".
std::string LocationPathsOf(const UsbPort& port, bool acpiFirst) {
  char text[64];
  std::snprintf(text, sizeof text, "PCIROOT(0)#PCI(%04X)#USBROOT(0)",
                static_cast<unsigned>(port.controller));
  std::string pci = text;
  std::string acpi = "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)";
  for (std::size_t i = 0; i < port.ports.size(); ++i) {
    std::snprintf(text, sizeof text, "#USB(%u)", static_cast<unsigned>(port.ports[i]));
    pci += text;
    // Only the root port gets an ACPI element; for deeper ports `text` still holds the "#USB(n)"
    // just printed, so the ACPI path ends with the same USB elements as the PCI path.
    if (i == 0) {
      std::snprintf(text, sizeof text, "#ACPI(HS%02u)", static_cast<unsigned>(port.ports[i]));
    }
    acpi += text;
  }
  std::string multi;
  // `acpiFirst` only swaps the order of the two paths; their text stays the same.
  for (const std::string& path : acpiFirst ? std::vector{acpi, pci} : std::vector{pci, acpi}) {
    multi += path;
    multi.push_back('\0');
  }
  // The extra NUL ends the multi-string, so the result is never empty even when it holds no ports.
  multi.push_back('\0');
  return multi;
}

std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Copies the bytes of link::DeviceInterfaceGuid straight into the GUID's memory, so the field
// layout follows the order Bytes() gives.
GUID ProgrammerGuid() {
  GUID g{};
  const auto bytes = link::DeviceInterfaceGuid.Bytes();
  std::memcpy(&g, bytes.data(), sizeof g);
  return g;
}

// Per-pipe settings of one interface, all reset by Initialize; only these three change what a read
// does, the other policies SetPipePolicy accepts are not kept.
struct PipePolicy {
  ULONG timeoutMs = 0;  // 0: no time-out
  bool allowPartialReads = true;
  bool autoFlush = false;
};

}  // namespace

// The whole simulated world; every field is read and written only with `mutex` held, by the API
// functions, both threads and the test-facing methods.
struct SimulatedWindows::State {
  struct Device {
    SimulatedDevice described;  // as the test plugged it in
    std::unique_ptr<VirtualProgrammer> programmer;
    // Off the bus while false, whatever `backAt` says; Present needs both.
    bool attached = true;
    // While set, CreateFileSim refuses the device with ERROR_ACCESS_DENIED, as if another program
    // had it open.
    bool heldElsewhere = false;
    std::size_t generation = 0;  // bumps whenever it leaves the bus: handles of before stay dead
    Clock::time_point backAt{};  // re-enumerating until then
    std::chrono::milliseconds reenumerationDelay{0};
    // Pipes in here fail every transfer with ERROR_GEN_FAILURE until Stall clears them or a Replug
    // after an unplug empties the set.
    std::set<UCHAR> stalled;
    std::size_t reenumerations = 0;
    std::size_t opens = 0;
    std::string instanceId, interfacePath, locationPaths;
    bool announced = false;  // registered windows were last told it is on the bus
    std::optional<Clock::time_point> comesBackAt;  // after a fault took it off the bus
  };
  // What a registered window is told next.
  struct Notice {
    bool arrival;
    std::string path;
  };
  // An open device file, tied to the generation the device had when it was opened.
  struct File {
    std::size_t device;
    std::size_t generation;
    bool overlapped;
  };
  // `file` is the key in `files`; once that file is closed InterfaceOf refuses this interface,
  // though it stays in the map until Free.
  struct Interface {
    std::uintptr_t file;
    std::size_t device;
    std::size_t generation;
    std::map<UCHAR, PipePolicy> policies;
    std::vector<std::uint8_t> leftover;  // the rest of a packet a read had no room for
  };
  // `buffer` and `overlapped` belong to the caller and are written when the read completes, so
  // they must outlive it.
  struct Transfer {
    std::uintptr_t interface;
    std::size_t device;
    UCHAR pipe;
    PUCHAR buffer;
    ULONG length;
    OVERLAPPED* overlapped;
    std::optional<Clock::time_point> deadline;
  };
  // Kept in `results` until GetOverlappedResultSim takes it, once per transfer.
  struct Result {
    DWORD error;
    DWORD bytes;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Device>> devices;
  WorldOptions options;
  // Each device list handle maps to the device indexes it listed when made; later changes to the
  // bus do not alter it.
  std::map<std::uintptr_t, std::vector<std::size_t>> sets;
  std::map<std::uintptr_t, File> files;
  std::map<std::uintptr_t, Interface> interfaces;
  std::deque<Transfer> pending;  // reads waiting for the device, in the order they were made
  std::map<OVERLAPPED*, Result> results;
  // NewHandle adds 4 before returning, so the first handle is 0x5004 and no handle is zero or
  // reused within one world.
  std::uintptr_t nextHandle = 0x5000;
  bool stopping = false;
  std::thread timer;
  link::winusb::WinUsbApi api;
  Clock::time_point start = Clock::now();
  std::vector<TimedAction> timeline;  // in time order
  std::size_t nextTimed = 0;
  // Windows told of the programmer's class; null for a registration of another class.
  std::map<std::uintptr_t, HWND> registrations;
  std::deque<Notice> notices;
  std::condition_variable noticed;
  std::thread notifier;

  std::uintptr_t NewHandle() { return nextHandle += 4; }

  // A device under re-enumeration stays attached but is absent until `backAt`; the default
  // `backAt` lies in the past, so it never holds a device back.
  bool Present(std::size_t index) const {
    const Device& d = *devices[index];
    return d.attached && Clock::now() >= d.backAt;
  }
  // A handle stays usable only while the device is present and has not left the bus since the
  // handle was made.
  bool Alive(std::size_t index, std::size_t generation) const {
    return Present(index) && devices[index]->generation == generation;
  }

  // Stores the outcome for GetOverlappedResultSim, sets the OVERLAPPED fields and its event if
  // any, and wakes every thread waiting on `changed`; Internal is set to 0 even when `error` is
  // not success.
  void Complete(OVERLAPPED* overlapped, DWORD error, DWORD bytes) {
    results[overlapped] = {error, bytes};
    overlapped->Internal = 0;
    overlapped->InternalHigh = bytes;
    if (overlapped->hEvent) SetEvent(overlapped->hEvent);
    changed.notify_all();
  }

  // Ends every pending transfer `which` picks with `error`.
  template <class Pred>
  void EndPending(Pred which, DWORD error) {
    // Each transfer is erased before it is completed, so any waiter woken by Complete already
    // finds it gone from `pending`.
    for (auto it = pending.begin(); it != pending.end();) {
      if (which(*it)) {
        OVERLAPPED* o = it->overlapped;
        it = pending.erase(it);
        Complete(o, error, 0);
      } else {
        ++it;
      }
    }
  }

  // Posts a removal notice only for a device that was announced, raises the generation so its
  // files and interfaces die, and fails its pending reads; callers set `attached` or `backAt`
  // themselves.
  void LeaveBus(std::size_t index) {
    Device& d = *devices[index];
    if (d.announced) {
      d.announced = false;
      notices.push_back({false, d.interfacePath});
      noticed.notify_all();
    }
    ++d.generation;
    EndPending([&](const Transfer& t) { return t.device == index; }, ERROR_DEVICE_NOT_CONNECTED);
  }

  // The model may ask to drop off the bus while it runs, or to restart once the host has read
  // what it queued.
  void AfterDeviceActed(std::size_t index) {
    // Both requests can act in one call: an unplug request takes the device off the bus and, if
    // the device's description asks for it, schedules a comeback for RunDue.
    Device& d = *devices[index];
    VirtualProgrammer& p = *d.programmer;
    if (p.UnplugRequested()) {
      p.ClearUnplugRequest();
      d.attached = false;
      LeaveBus(index);
      if (d.described.comesBackAfter) d.comesBackAt = Clock::now() + *d.described.comesBackAfter;
    }
    // A reset waits until the host has read every queued IN byte, so the acknowledgement reaches
    // the caller before the device leaves.
    if (p.ResetRequested() && !p.HasInData()) Reenumerate(index);
    changed.notify_all();
  }

  // What "ResetNow" does: off the bus at once, the firmware restarts, and the device is back
  // after its re-enumeration delay.
  void Reenumerate(std::size_t index) {
    // `attached` stays true and only `backAt` keeps the device away; with a delay of zero,
    // Announce below posts its arrival right after the removal notice.
    Device& d = *devices[index];
    d.programmer->Restart();
    ++d.reenumerations;
    d.backAt = Clock::now() + d.reenumerationDelay;
    LeaveBus(index);
    // With lastArrivesOnReset the last device, held off the bus at construction, is attached when
    // any other device resets; a reset of the last device itself does not do this.
    if (options.lastArrivesOnReset && devices.size() > 1 && index + 1 != devices.size()) {
      devices.back()->attached = true;
    }
    Announce();
  }

  // Tells registered windows of every device of the class that has come onto the bus.
  void Announce() {
    for (auto& d : devices) {
      // The element's position in `devices` gives its index, which Present needs.
      const std::size_t index = static_cast<std::size_t>(&d - devices.data());
      // Only devices of the programmer class are announced, and each one once per stay on the bus,
      // since LeaveBus clears `announced`.
      if (d->announced || !d->described.carriesGuid || !Present(index)) continue;
      d->announced = true;
      notices.push_back({true, d->interfacePath});
      noticed.notify_all();
    }
  }

  // Clears `comesBackAt` so a comeback scheduled after a fault does not bring back a device the
  // test pulled.
  void Unplug(std::size_t index) {
    devices[index]->attached = false;
    devices[index]->comesBackAt.reset();
    LeaveBus(index);
  }

  // Power comes back: the firmware starts over, the flash kept; a re-enumeration under way ends.
  void Replug(std::size_t index) {
    Device& d = *devices[index];
    // The firmware restarts and stalls clear only when the device was really detached; replugging
    // a device still attached, such as one re-enumerating, keeps its model state and just ends the
    // delay.
    if (!d.attached) {
      d.programmer->Restart();
      d.stalled.clear();
    }
    d.attached = true;
    d.backAt = {};
    d.comesBackAt.reset();
    Announce();
    changed.notify_all();
  }

  // Does what is due on the timeline and brings back devices whose time has come.
  void RunDue(Clock::time_point now) {
    // An Unplug action only unplugs, Plug only replugs, and any other action does both, so the
    // device comes back with its firmware restarted. Entries naming no device are skipped without
    // being said.
    while (nextTimed < timeline.size() && start + timeline[nextTimed].at <= now) {
      const TimedAction& a = timeline[nextTimed++];
      if (a.device >= devices.size()) continue;
      if (a.action != TimedAction::Action::Plug) Unplug(a.device);
      if (a.action != TimedAction::Action::Unplug) Replug(a.device);
      SayTimedEvent("simulated USB", a.at, a.action, devices[a.device]->described.serial);
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
      // Brings back devices whose comeback after a fault is due.
      if (devices[i]->comesBackAt && *devices[i]->comesBackAt <= now) Replug(i);
    }
    Announce();  // re-enumerations whose delay has passed
  }

  // When RunDue() has something to do next.
  std::optional<Clock::time_point> NextDue(Clock::time_point now) const {
    // Gives the earliest of the next timeline action, any due comeback, and the end of any
    // re-enumeration still to be announced, or nullopt when none is waiting.
    std::optional<Clock::time_point> next;
    const auto consider = [&next](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (nextTimed < timeline.size()) consider(start + timeline[nextTimed].at);
    for (const auto& d : devices) {
      if (d->comesBackAt) consider(*d->comesBackAt);
      // Only class devices not yet announced matter, so the timer wakes when their re-enumeration
      // ends and RunDue can announce them.
      if (!d->announced && d->attached && d->described.carriesGuid && d->backAt > now) {
        consider(d->backAt);
      }
    }
    return next;
  }

  // Sends the notices to the registered windows, one at a time, with the world unlocked (the
  // windows' threads look at the world while they take them).
  void RunNotifier() {
    // The window list is copied under the lock and each notice is sent with the lock released,
    // because SendMessageW blocks until the window's procedure returns and that procedure may call
    // the simulated API, which takes the mutex.
    std::unique_lock lock(mutex);
    for (;;) {
      noticed.wait(lock, [this] { return stopping || !notices.empty(); });
      // Stops at once when asked, even with notices still queued.
      if (stopping) return;
      const Notice notice = std::move(notices.front());
      notices.pop_front();
      std::vector<HWND> windows;
      for (const auto& [handle, window] : registrations) {
        if (window != nullptr) windows.push_back(window);
      }
      lock.unlock();
      constexpr std::size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
      // The size covers the fixed fields and the path as wide characters with its terminating NUL.
      const std::size_t size = kNameOffset + (notice.path.size() + 1) * sizeof(wchar_t);
      // Rounds up to whole 8-byte words, so the buffer holds `size` bytes and is aligned for the
      // structure.
      std::vector<std::uint64_t> block((size + 7) / 8);  // aligned as the structure needs
      auto* data = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(block.data());
      data->dbcc_size = static_cast<DWORD>(size);
      data->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      data->dbcc_classguid = ProgrammerGuid();
      // Widens each byte on its own, which keeps the text only for single-byte characters such as
      // the ASCII of the paths built here.
      for (std::size_t i = 0; i < notice.path.size(); ++i) {
        data->dbcc_name[i] = static_cast<wchar_t>(static_cast<unsigned char>(notice.path[i]));
      }
      data->dbcc_name[notice.path.size()] = L'\0';
      for (HWND window : windows) {
        // Every window gets the same block in turn; an arrival is DBT_DEVICEARRIVAL and a
        // departure DBT_DEVICEREMOVECOMPLETE.
        SendMessageW(window, WM_DEVICECHANGE,
                     notice.arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                     reinterpret_cast<LPARAM>(data));
      }
      lock.lock();
    }
  }

  // Gives waiting reads on device `index` what it has to send, oldest read first.
  void Serve(std::size_t index) {
    // Reads of other devices are passed over; for this device, reads on a dead interface or a
    // stalled pipe fail, and the others are answered in queue order until the model has nothing to
    // send.
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->device != index) {
        ++it;
        continue;
      }
      Interface& iface = interfaces.at(it->interface);
      Device& d = *devices[index];
      if (!Alive(index, iface.generation)) {
        OVERLAPPED* o = it->overlapped;
        it = pending.erase(it);
        Complete(o, ERROR_DEVICE_NOT_CONNECTED, 0);
        continue;
      }
      if (d.stalled.count(it->pipe)) {
        OVERLAPPED* o = it->overlapped;
        it = pending.erase(it);
        Complete(o, ERROR_GEN_FAILURE, 0);
        continue;
      }
      const Transfer t = *it;
      const PipePolicy& policy = iface.policies[t.pipe];
      // Bytes a read could not hold earlier answer the next read before a new packet is asked for;
      // the leftover belongs to the interface, not to one pipe.
      if (!iface.leftover.empty()) {
        const std::size_t n = std::min<std::size_t>(iface.leftover.size(), t.length);
        std::memcpy(t.buffer, iface.leftover.data(), n);
        iface.leftover.erase(iface.leftover.begin(), iface.leftover.begin() + n);
        it = pending.erase(it);
        Complete(t.overlapped, ERROR_SUCCESS, static_cast<DWORD>(n));
        continue;
      }
      // The host controller asks for whole packets; what does not fit the caller's buffer is
      // WinUSB's to keep or drop.
      const std::size_t packet = std::max<std::size_t>(1, p(d).settings().maxPacketSize);
      // Rounds the read length up to whole packets, with at least one: for a 64-byte packet, a
      // read of 100 bytes asks for 128 and a read of 0 asks for 64.
      const std::size_t ask = std::max<std::size_t>(1, (t.length + packet - 1) / packet) * packet;
      auto in = p(d).TakeInTransfer(ask);
      // The first read the model cannot answer stops the loop, so later reads of this device never
      // overtake it.
      if (!in) break;  // later reads wait behind this one
      it = pending.erase(it);
      const std::size_t n = std::min<std::size_t>(in->data.size(), t.length);
      std::memcpy(t.buffer, in->data.data(), n);
      DWORD error = ERROR_SUCCESS;
      // When the model sent more than fits: without partial reads the read fails as babble, with
      // AUTO_FLUSH the rest is dropped, otherwise it is kept for the next read.
      if (in->data.size() > t.length) {
        if (!policy.allowPartialReads) {
          error = ERROR_GEN_FAILURE;  // the device sent more than asked for (babble)
        } else if (!policy.autoFlush) {
          iface.leftover.assign(in->data.begin() + static_cast<std::ptrdiff_t>(n), in->data.end());
        }
      }
      Complete(t.overlapped, error, static_cast<DWORD>(n));
      AfterDeviceActed(index);
      // AfterDeviceActed can end transfers and erase them from `pending`, so the scan starts again
      // from the front; reads of other devices are just passed over again.
      it = pending.begin();  // the device may have left the bus meanwhile
    }
  }

  static VirtualProgrammer& p(Device& d) { return *d.programmer; }

  // Ends reads at their time-outs.
  void RunTimer() {
    // Runs until the destructor sets `stopping`: it does what is due, sleeps until the earliest of
    // NextDue and any read deadline (or until `changed` is signalled), then fails expired reads
    // with ERROR_SEM_TIMEOUT.
    std::unique_lock lock(mutex);
    while (!stopping) {
      RunDue(Clock::now());
      std::optional<Clock::time_point> next = NextDue(Clock::now());
      for (const Transfer& t : pending) {
        if (t.deadline && (!next || *t.deadline < *next)) next = t.deadline;
      }
      if (next) {
        changed.wait_until(lock, *next);
      } else {
        changed.wait(lock);
      }
      const auto now = Clock::now();
      EndPending([&](const Transfer& t) { return t.deadline && *t.deadline <= now; },
                 ERROR_SEM_TIMEOUT);
    }
  }

  // --- lookups that also check what the caller handed in ---

  const std::vector<std::size_t>* Set(HDEVINFO set) {
    // Null for a handle that is not a live device list, so every SetupAPI function can answer
    // ERROR_INVALID_HANDLE.
    const auto it = sets.find(Key(set));
    return it == sets.end() ? nullptr : &it->second;
  }
  // The device an SP_DEVINFO_DATA of `set` names.
  std::optional<std::size_t> DeviceOf(const std::vector<std::size_t>& set,
                                      const SP_DEVINFO_DATA* data) {
    // DevInst holds the device index plus one, so zero never names a device; the index must also
    // be in this list, so a device data block from another list is refused.
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->DevInst == 0) {
      return std::nullopt;
    }
    const std::size_t index = data->DevInst - 1;
    if (std::find(set.begin(), set.end(), index) == set.end()) return std::nullopt;
    return index;
  }
  Interface* InterfaceOf(WINUSB_INTERFACE_HANDLE handle) {
    const auto it = interfaces.find(Key(handle));
    // An interface whose file has been closed counts as gone, as does an unknown handle.
    if (it == interfaces.end() || !files.count(it->second.file)) return nullptr;
    return &it->second;
  }
};

namespace {

using State = SimulatedWindows::State;

// Valid only between the constructor setting g_state and the destructor clearing it.
State& World() {
  return *g_state;
}

// The size protocol of SetupAPI's string and property calls: the size needed always, the data
// only into a buffer large enough.
BOOL CopyOut(std::string_view data, PBYTE buffer, DWORD size, PDWORD required) {
  const DWORD need = static_cast<DWORD>(data.size());
  if (required) *required = need;
  if (buffer == nullptr && size != 0) return Fail(ERROR_INVALID_USER_BUFFER);
  if (size < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, data.data(), need);
  return TRUE;
}

HDEVINFO WINAPI GetClassDevs(const GUID* guid, PCSTR, HWND, DWORD flags) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  // Only interface lists are simulated; a null class GUID is accepted only together with
  // DIGCF_ALLCLASSES.
  if (!(flags & DIGCF_DEVICEINTERFACE) || (guid == nullptr && !(flags & DIGCF_ALLCLASSES))) {
    g_lastError = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  const GUID programmer = ProgrammerGuid();
  std::vector<std::size_t> listed;
  for (std::size_t i = 0; i < w.devices.size(); ++i) {
    // Only devices carrying the programmer GUID are ever listed, whether the caller named that
    // GUID or asked for all classes; any other GUID lists nothing.
    const bool ofClass = w.devices[i]->described.carriesGuid &&
                         (guid == nullptr || std::memcmp(guid, &programmer, sizeof(GUID)) == 0);
    // DIGCF_PRESENT filters by presence now; a device arriving later is not added to this list.
    if (ofClass && (!(flags & DIGCF_PRESENT) || w.Present(i))) listed.push_back(i);
  }
  const std::uintptr_t handle = w.NewHandle();
  w.sets[handle] = std::move(listed);
  return reinterpret_cast<HDEVINFO>(handle);
}

BOOL WINAPI EnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  const auto* listed = w.Set(set);
  if (!listed) return Fail(ERROR_INVALID_HANDLE);
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  if (index >= listed->size()) return Fail(ERROR_NO_MORE_ITEMS);
  data->ClassGuid = GUID{};
  // Index plus one, so DeviceOf can take zero as no device.
  data->DevInst = static_cast<DWORD>((*listed)[index] + 1);
  data->Reserved = 0;
  return TRUE;
}

BOOL WINAPI EnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* guid,
                                 DWORD member, PSP_DEVICE_INTERFACE_DATA data) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  const auto* listed = w.Set(set);
  if (!listed) return Fail(ERROR_INVALID_HANDLE);
  if (guid == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const GUID programmer = ProgrammerGuid();
  if (std::memcmp(guid, &programmer, sizeof(GUID)) != 0) return Fail(ERROR_NO_MORE_ITEMS);
  std::size_t index = 0;
  if (device != nullptr) {
    const auto d = w.DeviceOf(*listed, device);
    if (!d) return Fail(ERROR_INVALID_PARAMETER);
    // Each device has one interface of the class, so only member 0 exists when a device is named.
    if (member != 0) return Fail(ERROR_NO_MORE_ITEMS);  // one interface of the class each
    index = *d;
  } else {
    // Without a device, `member` walks the list itself, one interface per listed device.
    if (member >= listed->size()) return Fail(ERROR_NO_MORE_ITEMS);
    index = (*listed)[member];
  }
  data->InterfaceClassGuid = programmer;
  // Marked active only while the device is present, which can differ from when the list was made.
  data->Flags = w.Present(index) ? SPINT_ACTIVE : 0;
  // `Reserved` carries the device index plus one, which GetInterfaceDetail reads back to find the
  // path.
  data->Reserved = index + 1;
  return TRUE;
}

BOOL WINAPI GetInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                               PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                               PDWORD required, PSP_DEVINFO_DATA device) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  const auto* listed = w.Set(set);
  if (!listed) return Fail(ERROR_INVALID_HANDLE);
  if (interfaceData == nullptr || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      interfaceData->Reserved == 0 ||
      std::find(listed->begin(), listed->end(), interfaceData->Reserved - 1) == listed->end()) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const std::size_t index = interfaceData->Reserved - 1;
  const std::string& path = w.devices[index]->interfacePath;
  constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  // Example: a 50-character path needs the offset of DevicePath plus 51 bytes, the last for the
  // NUL.
  const DWORD need = kPathOffset + static_cast<DWORD>(path.size()) + 1;
  if (required) *required = need;
  // The usual first call with a null buffer and size 0 only learns `need` and fails with
  // ERROR_INSUFFICIENT_BUFFER.
  if (detail == nullptr)
    return Fail(size == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  if (size < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (device != nullptr) {
    if (device->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    device->ClassGuid = GUID{};
    device->DevInst = static_cast<DWORD>(index + 1);
    device->Reserved = 0;
  }
  std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  return TRUE;
}

BOOL WINAPI DestroyList(HDEVINFO set) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  return w.sets.erase(Key(set)) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

BOOL WINAPI GetInstanceId(HDEVINFO set, PSP_DEVINFO_DATA device, PSTR buffer, DWORD size,
                          PDWORD required) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  const auto* listed = w.Set(set);
  if (!listed) return Fail(ERROR_INVALID_HANDLE);
  const auto index = w.DeviceOf(*listed, device);
  if (!index) return Fail(ERROR_INVALID_PARAMETER);
  const std::string& id = w.devices[*index]->instanceId;
  // The copied size counts the terminating NUL, so `required` includes it.
  return CopyOut(std::string_view(id.c_str(), id.size() + 1), reinterpret_cast<PBYTE>(buffer), size,
                 required);
}

BOOL WINAPI GetRegistryProperty(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property, PDWORD type,
                                PBYTE buffer, DWORD size, PDWORD required) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  const auto* listed = w.Set(set);
  if (!listed) return Fail(ERROR_INVALID_HANDLE);
  const auto index = w.DeviceOf(*listed, device);
  if (!index) return Fail(ERROR_INVALID_PARAMETER);
  // Location paths are the only property kept; any other fails with ERROR_INVALID_DATA.
  if (property != SPDRP_LOCATION_PATHS) return Fail(ERROR_INVALID_DATA);  // not kept here
  if (type) *type = REG_MULTI_SZ;
  return CopyOut(w.devices[*index]->locationPaths, buffer, size, required);
}

HANDLE WINAPI CreateFileSim(LPCSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition,
                            DWORD flags, HANDLE) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  std::optional<std::size_t> found;
  // Matches only present devices of the class; if two paths matched, the later device would win.
  for (std::size_t i = 0; path != nullptr && i < w.devices.size(); ++i) {
    if (w.devices[i]->described.carriesGuid && w.Present(i) &&
        SameTextIgnoringCase(path, w.devices[i]->interfacePath)) {
      found = i;
    }
  }
  if (!found || disposition != OPEN_EXISTING) {
    g_lastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  State::Device& d = *w.devices[*found];
  // Only a file of the current generation blocks a new open, so a file left open from before the
  // device left the bus does not.
  const bool openHere = std::any_of(w.files.begin(), w.files.end(), [&](const auto& f) {
    return f.second.device == *found && f.second.generation == d.generation;
  });
  if (d.heldElsewhere || openHere) {
    g_lastError = ERROR_ACCESS_DENIED;  // the device file admits one program at a time
    return INVALID_HANDLE_VALUE;
  }
  const std::uintptr_t handle = w.NewHandle();
  // Records whether the file was opened overlapped, since Initialize refuses a file that was not.
  w.files[handle] = {*found, d.generation, (flags & FILE_FLAG_OVERLAPPED) != 0};
  // Counts successful opens only, for opens().
  ++d.opens;
  return reinterpret_cast<HANDLE>(handle);
}

BOOL WINAPI CloseSim(HANDLE handle) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  // Closing a file leaves its interfaces and their pending reads in place; InterfaceOf refuses
  // those interfaces from then on.
  return w.files.erase(Key(handle)) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

HDEVNOTIFY WINAPI RegisterNotification(HANDLE recipient, LPVOID filter, DWORD flags) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  // Only windows here; a service's handle is not simulated.
  if (recipient == nullptr || (flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0 ||
      filter == nullptr) {
    g_lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
  // The filter must be a device-interface filter at least as large as the wide structure, since
  // its class GUID is read from there.
  if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
      header->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
    g_lastError = ERROR_INVALID_DATA;
    return nullptr;
  }
  const auto* wanted = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
  const GUID programmer = ProgrammerGuid();
  const std::uintptr_t handle = w.NewHandle();
  // A filter for another class is taken and never told anything: only programmers come and go.
  const bool told = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0 ||
                    std::memcmp(&wanted->dbcc_classguid, &programmer, sizeof(GUID)) == 0;
  // An unknown class is still registered and can be unregistered, but gets no notices.
  w.registrations[handle] = told ? static_cast<HWND>(recipient) : nullptr;
  return reinterpret_cast<HDEVNOTIFY>(handle);
}

BOOL WINAPI UnregisterNotification(HDEVNOTIFY handle) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  return w.registrations.erase(Key(handle)) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

DWORD WINAPI LastErrorSim() {
  return g_lastError;
}

BOOL WINAPI Initialize(HANDLE file, PWINUSB_INTERFACE_HANDLE out) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  const auto it = w.files.find(Key(file));
  if (it == w.files.end()) return Fail(ERROR_INVALID_HANDLE);
  // WinUSB here needs a file opened with FILE_FLAG_OVERLAPPED, and fails if the device left the
  // bus since the open.
  if (out == nullptr || !it->second.overlapped) return Fail(ERROR_INVALID_PARAMETER);
  if (!w.Alive(it->second.device, it->second.generation)) {
    return Fail(ERROR_DEVICE_NOT_CONNECTED);
  }
  const std::uintptr_t handle = w.NewHandle();
  // The interface inherits the file's device and generation, so it dies with the same departure as
  // the file.
  State::Interface iface{it->first, it->second.device, it->second.generation, {}, {}};
  // Both pipes start with default policies; SetPipePolicy and AbortPipe refuse any pipe not in
  // this map.
  iface.policies[kInPipe] = {};
  iface.policies[kOutPipe] = {};
  w.interfaces[handle] = std::move(iface);
  *out = reinterpret_cast<WINUSB_INTERFACE_HANDLE>(handle);
  return TRUE;
}

BOOL WINAPI Free(WINUSB_INTERFACE_HANDLE handle) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  const auto it = w.interfaces.find(Key(handle));
  if (it == w.interfaces.end()) return Fail(ERROR_INVALID_HANDLE);
  // Reads still queued on this interface fail with ERROR_OPERATION_ABORTED before the handle goes.
  w.EndPending([&](const State::Transfer& t) { return t.interface == it->first; },
               ERROR_OPERATION_ABORTED);
  w.interfaces.erase(it);
  return TRUE;
}

BOOL WINAPI QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE handle, UCHAR alternate,
                                   PUSB_INTERFACE_DESCRIPTOR out) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  State::Interface* iface = w.InterfaceOf(handle);
  if (!iface) return Fail(ERROR_INVALID_HANDLE);
  if (!w.Alive(iface->device, iface->generation)) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // One alternate setting, with two endpoints and the vendor-specific class; the other fields stay
  // zero.
  if (alternate != 0) return Fail(ERROR_NO_MORE_ITEMS);
  *out = USB_INTERFACE_DESCRIPTOR{};
  out->bLength = sizeof(USB_INTERFACE_DESCRIPTOR);
  out->bDescriptorType = usb::kInterfaceDescriptor;
  out->bInterfaceNumber = usb::kInterfaceNumber;
  out->bNumEndpoints = 2;
  out->bInterfaceClass = 0xFF;
  return TRUE;
}

BOOL WINAPI QueryPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR alternate, UCHAR index,
                      PWINUSB_PIPE_INFORMATION out) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  State::Interface* iface = w.InterfaceOf(handle);
  if (!iface) return Fail(ERROR_INVALID_HANDLE);
  if (!w.Alive(iface->device, iface->generation)) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Pipe index 0 is the IN pipe and 1 the OUT pipe; any other index, like any alternate setting
  // but 0, has no pipe.
  if (alternate != 0 || index > 1) return Fail(ERROR_NO_MORE_ITEMS);
  out->PipeType = UsbdPipeTypeBulk;
  out->PipeId = index == 0 ? kInPipe : kOutPipe;
  // Reports the model's current packet size, which Serve also uses to round reads up.
  out->MaximumPacketSize = w.devices[iface->device]->programmer->settings().maxPacketSize;
  out->Interval = 0;
  return TRUE;
}

BOOL WINAPI SetPipePolicy(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, ULONG policy, ULONG length,
                          PVOID value) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  State::Interface* iface = w.InterfaceOf(handle);
  if (!iface) return Fail(ERROR_INVALID_HANDLE);
  if (!w.Alive(iface->device, iface->generation)) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  const auto it = iface->policies.find(pipe);
  if (it == iface->policies.end() || value == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  PipePolicy& p = it->second;
  switch (policy) {
    case PIPE_TRANSFER_TIMEOUT:
      if (length != sizeof(ULONG)) return Fail(ERROR_INVALID_PARAMETER);
      // The time-out, in milliseconds with 0 for none, takes effect on reads started afterwards,
      // since Transfer computes the deadline when it queues a read.
      std::memcpy(&p.timeoutMs, value, sizeof(ULONG));
      return TRUE;
    case ALLOW_PARTIAL_READS:
    case AUTO_FLUSH:
    case SHORT_PACKET_TERMINATE:
    case IGNORE_SHORT_PACKETS:
    case AUTO_CLEAR_STALL:
    case RAW_IO: {
      // Each of these policies takes one byte and is accepted, but only partial reads and
      // auto-flush change anything.
      if (length != sizeof(UCHAR)) return Fail(ERROR_INVALID_PARAMETER);
      const bool on = *static_cast<const UCHAR*>(value) != 0;
      if (policy == ALLOW_PARTIAL_READS) p.allowPartialReads = on;
      if (policy == AUTO_FLUSH) p.autoFlush = on;
      return TRUE;
    }
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
}

// Declared ahead so ReadPipe and WritePipe can share one body, which also needs
// GetOverlappedResultSim.
BOOL Transfer(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer, ULONG length, PULONG moved,
              LPOVERLAPPED overlapped, bool write);

BOOL WINAPI ReadPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer, ULONG length,
                     PULONG moved, LPOVERLAPPED overlapped) {
  return Transfer(handle, pipe, buffer, length, moved, overlapped, false);
}

BOOL WINAPI WritePipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer, ULONG length,
                      PULONG moved, LPOVERLAPPED overlapped) {
  return Transfer(handle, pipe, buffer, length, moved, overlapped, true);
}

BOOL WINAPI GetOverlappedResultSim(WINUSB_INTERFACE_HANDLE handle, LPOVERLAPPED overlapped,
                                   LPDWORD moved, BOOL wait);

BOOL Transfer(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer, ULONG length, PULONG moved,
              LPOVERLAPPED overlapped, bool write) {
  State& w = World();
  // A synchronous call reruns itself with its own OVERLAPPED, which has no event, then waits for
  // it; ERROR_IO_PENDING is the normal outcome of that inner call, not a failure.
  if (overlapped == nullptr) {
    // A synchronous transfer: the same, waited for here.
    OVERLAPPED own{};
    if (!Transfer(handle, pipe, buffer, length, nullptr, &own, write) &&
        g_lastError != ERROR_IO_PENDING) {
      return FALSE;
    }
    DWORD n = 0;
    const BOOL ok = GetOverlappedResultSim(handle, &own, &n, TRUE);
    if (moved) *moved = n;
    return ok;
  }
  std::unique_lock lock(w.mutex);
  State::Interface* iface = w.InterfaceOf(handle);
  if (!iface) return Fail(ERROR_INVALID_HANDLE);
  if (!w.Alive(iface->device, iface->generation)) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  // Reads are taken only on the IN pipe and writes only on the OUT pipe; a null buffer is allowed
  // only for zero bytes.
  if (pipe != (write ? kOutPipe : kInPipe) || (buffer == nullptr && length != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (moved) *moved = 0;
  const std::size_t index = iface->device;
  State::Device& d = *w.devices[index];
  // Marked pending until Complete runs, which may happen before this function returns.
  overlapped->Internal = STATUS_PENDING;
  overlapped->InternalHigh = 0;
  // An OVERLAPPED used before may still hold a result nobody collected; dropping it keeps that
  // from being returned for this transfer.
  w.results.erase(overlapped);
  if (d.stalled.count(pipe)) {
    w.Complete(overlapped, ERROR_GEN_FAILURE, 0);
  } else if (write) {
    // The model takes the whole write at once, so it completes with its full length; the model may
    // then reset or leave, and Serve answers reads the write made possible.
    d.programmer->OnOutTransfer(std::span<const std::uint8_t>(buffer, length));
    w.Complete(overlapped, ERROR_SUCCESS, length);
    w.AfterDeviceActed(index);
    w.Serve(index);
  } else {
    State::Transfer t{Key(handle), index, pipe, buffer, length, overlapped, std::nullopt};
    const ULONG ms = iface->policies[pipe].timeoutMs;
    if (ms != 0) t.deadline = Clock::now() + std::chrono::milliseconds(ms);
    // The read joins the back of the queue, so it waits behind older reads of the same device.
    w.pending.push_back(t);
    w.Serve(index);
    w.changed.notify_all();  // the timer looks at the new deadline
  }
  // Always answers FALSE with ERROR_IO_PENDING, even when the transfer already completed; the
  // outcome comes from GetOverlappedResultSim or the OVERLAPPED fields.
  return Fail(ERROR_IO_PENDING);
}

BOOL WINAPI AbortPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe) {
  State& w = World();
  std::lock_guard lock(w.mutex);
  State::Interface* iface = w.InterfaceOf(handle);
  if (!iface) return Fail(ERROR_INVALID_HANDLE);
  if (!w.Alive(iface->device, iface->generation)) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  if (!iface->policies.count(pipe)) return Fail(ERROR_INVALID_PARAMETER);
  const std::uintptr_t key = Key(handle);
  // Ends only this interface's queued reads on that pipe, with ERROR_OPERATION_ABORTED.
  w.EndPending([&](const State::Transfer& t) { return t.interface == key && t.pipe == pipe; },
               ERROR_OPERATION_ABORTED);
  return TRUE;
}

BOOL WINAPI GetOverlappedResultSim(WINUSB_INTERFACE_HANDLE handle, LPOVERLAPPED overlapped,
                                   LPDWORD moved, BOOL wait) {
  State& w = World();
  std::unique_lock lock(w.mutex);
  if (!w.interfaces.count(Key(handle))) return Fail(ERROR_INVALID_HANDLE);
  if (overlapped == nullptr || moved == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // A transfer is in flight while its read is still queued; writes and reads that already
  // completed never are.
  const auto inFlight = [&] {
    return std::any_of(w.pending.begin(), w.pending.end(),
                       [&](const State::Transfer& t) { return t.overlapped == overlapped; });
  };
  if (inFlight()) {
    if (!wait) return Fail(ERROR_IO_INCOMPLETE);
    // Waits on `changed`, which Complete signals, until the read leaves the queue by any path:
    // answer, time-out, abort or departure.
    w.changed.wait(lock, [&] { return !inFlight(); });
  }
  const auto it = w.results.find(overlapped);
  // Each result can be taken once; a second call for the same OVERLAPPED, or one never passed to
  // Transfer, fails with ERROR_INVALID_PARAMETER.
  if (it == w.results.end()) return Fail(ERROR_INVALID_PARAMETER);  // no transfer of ours
  const State::Result r = it->second;
  w.results.erase(it);
  *moved = r.bytes;
  return r.error == ERROR_SUCCESS ? TRUE : Fail(r.error);
}

}  // namespace

// Only one world may exist at a time, since the plain functions reach it through g_state.
SimulatedWindows::SimulatedWindows(std::vector<SimulatedDevice> devices, WorldOptions options)
    : state_(std::make_unique<State>()) {
  if (g_state != nullptr) throw std::logic_error("one simulated Windows at a time");
  State& w = *state_;
  w.options = options;
  std::set<std::string> serials;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    auto d = std::make_unique<State::Device>();
    d->described = devices[i];
    d->programmer = std::make_unique<VirtualProgrammer>(devices[i].settings);
    d->programmer->faults() = devices[i].faults;
    // With lastArrivesOnReset and more than one device, the last one starts off the bus until
    // another device resets.
    d->attached = devices[i].attached &&
                  !(options.lastArrivesOnReset && devices.size() > 1 && i + 1 == devices.size());
    d->heldElsewhere = devices[i].heldElsewhere;
    // Devices on the bus from the start count as announced, so no arrival is posted for them.
    d->announced = d->attached && d->described.carriesGuid;  // there before anyone asked
    d->reenumerationDelay = devices[i].reenumerationDelay;
    // A serial number another device already goes by is not taken: Windows names the second
    // device by its port, as it does one without a serial number.
    const std::string& serial = devices[i].serial;
    // `insert` fails for a serial already taken, so the second device with that serial is named by
    // its port.
    const bool bySerial = UsableSerial(serial) && serials.insert(serial).second;
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "USB\\VID_%04X&PID_%04X\\", usb::kVendorId,
                  devices[i].carriesGuid ? usb::kProgrammerProductId : usb::kDecoyProductId);
    d->instanceId = prefix + (bySerial ? serial : GeneratedInstancePart(devices[i].port));
    std::string path = d->instanceId;
    std::replace(path.begin(), path.end(), '\\', '#');
    // The interface path is the instance ID with backslashes turned to '#', prefixed with "\\?\"
    // and followed by '#' and the GUID text in lower case.
    d->interfacePath = "\\\\?\\" + path + "#" + LowerCase(link::DeviceInterfaceGuid.ToString());
    d->locationPaths = LocationPathsOf(devices[i].port, devices[i].acpiPathFirst);
    w.devices.push_back(std::move(d));
  }
  link::winusb::WinUsbApi& api = w.api;
  api.SetupDiGetClassDevsA = &GetClassDevs;
  api.SetupDiEnumDeviceInfo = &EnumDeviceInfo;
  api.SetupDiEnumDeviceInterfaces = &EnumDeviceInterfaces;
  api.SetupDiGetDeviceInterfaceDetailA = &GetInterfaceDetail;
  api.SetupDiDestroyDeviceInfoList = &DestroyList;
  api.SetupDiGetDeviceInstanceIdA = &GetInstanceId;
  api.SetupDiGetDeviceRegistryPropertyA = &GetRegistryProperty;
  api.RegisterDeviceNotificationW = &RegisterNotification;
  api.UnregisterDeviceNotification = &UnregisterNotification;
  api.CreateFileA = &CreateFileSim;
  api.CloseHandle = &CloseSim;
  api.GetLastError = &LastErrorSim;
  api.WinUsb_Initialize = &Initialize;
  api.WinUsb_Free = &Free;
  api.WinUsb_QueryInterfaceSettings = &QueryInterfaceSettings;
  api.WinUsb_QueryPipe = &QueryPipe;
  api.WinUsb_SetPipePolicy = &SetPipePolicy;
  api.WinUsb_ReadPipe = &ReadPipe;
  api.WinUsb_WritePipe = &WritePipe;
  api.WinUsb_AbortPipe = &AbortPipe;
  api.WinUsb_GetOverlappedResult = &GetOverlappedResultSim;
  w.timeline = options.timeline;
  // A stable sort keeps actions at the same time in the order they were given.
  std::stable_sort(w.timeline.begin(), w.timeline.end(),
                   [](const TimedAction& a, const TimedAction& b) { return a.at < b.at; });
  // g_state is set before the threads start, and both threads use `w` for the world's whole life.
  g_state = &w;
  w.timer = std::thread([&w] { w.RunTimer(); });
  w.notifier = std::thread([&w] { w.RunNotifier(); });
}

// `stopping` is set under the lock so neither thread misses it between its check and its wait; the
// notifier may still be inside SendMessageW, and the join waits for that.
SimulatedWindows::~SimulatedWindows() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
    state_->noticed.notify_all();
  }
  state_->timer.join();
  state_->notifier.join();
  // Cleared only after both threads have ended, so neither can reach a world being destroyed.
  g_state = nullptr;
}

const link::winusb::WinUsbApi& SimulatedWindows::api() const {
  return state_->api;
}

std::size_t SimulatedWindows::size() const {
  return state_->devices.size();
}

std::string SimulatedWindows::InstanceId(std::size_t index) const {
  return state_->devices.at(index)->instanceId;
}
std::string SimulatedWindows::InterfacePath(std::size_t index) const {
  return state_->devices.at(index)->interfacePath;
}
std::string SimulatedWindows::LocationPaths(std::size_t index) const {
  return state_->devices.at(index)->locationPaths;
}

// Holds the world's mutex for the Access's whole life, so the test changes the model while no API
// call or thread runs; an out-of-range index throws and the lock is released.
SimulatedWindows::Access::Access(SimulatedWindows& world, std::size_t index)
    : world_(world), index_(index), lock_(world.state_->mutex) {
  if (index >= world.state_->devices.size()) throw std::out_of_range("no such device");
}

// On the way out, requests the model made are carried out and reads the model can now answer are
// served, still under the lock.
SimulatedWindows::Access::~Access() {
  State& w = *world_.state_;
  w.AfterDeviceActed(index_);
  w.Serve(index_);
}

VirtualProgrammer& SimulatedWindows::Access::programmer() {
  return *world_.state_->devices[index_]->programmer;
}

// Takes the device off the bus and cancels any comeback scheduled after a fault.
void SimulatedWindows::Unplug(std::size_t index) {
  State& w = *state_;
  std::lock_guard lock(w.mutex);
  if (index >= w.devices.size()) throw std::out_of_range("no such device");
  w.Unplug(index);
}

void SimulatedWindows::Replug(std::size_t index) {
  State& w = *state_;
  std::lock_guard lock(w.mutex);
  if (index >= w.devices.size()) throw std::out_of_range("no such device");
  w.Replug(index);
}

void SimulatedWindows::Reenumerate(std::size_t index) {
  State& w = *state_;
  std::lock_guard lock(w.mutex);
  if (index >= w.devices.size()) throw std::out_of_range("no such device");
  w.Reenumerate(index);
  // Wakes the timer so it can schedule the end of the new re-enumeration.
  w.changed.notify_all();
}

// Only opens made afterwards are affected; a file already open stays open.
void SimulatedWindows::SetHeldElsewhere(std::size_t index, bool held) {
  std::lock_guard lock(state_->mutex);
  state_->devices.at(index)->heldElsewhere = held;
}

void SimulatedWindows::Stall(std::size_t index, std::uint8_t pipe, bool stalled) {
  State& w = *state_;
  std::lock_guard lock(w.mutex);
  State::Device& d = *w.devices.at(index);
  if (stalled) {
    d.stalled.insert(pipe);
    // Queued reads on that pipe fail at once with ERROR_GEN_FAILURE, and later transfers fail as
    // soon as they are made until the stall is cleared.
    w.EndPending([&](const State::Transfer& t) { return t.device == index && t.pipe == pipe; },
                 ERROR_GEN_FAILURE);
  } else {
    d.stalled.erase(pipe);
  }
}

void SimulatedWindows::SetReenumerationDelay(std::size_t index, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  // Applies to the next re-enumeration; one already under way keeps its end time.
  state_->devices.at(index)->reenumerationDelay = delay;
}

bool SimulatedWindows::OnTheBus(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  // An index with no device answers false instead of throwing.
  return index < state_->devices.size() && state_->Present(index);
}

std::size_t SimulatedWindows::reenumerations(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  return state_->devices.at(index)->reenumerations;
}

std::size_t SimulatedWindows::opens(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  return state_->devices.at(index)->opens;
}

// These counts show how many device lists, files, interfaces, registrations and queued reads the
// maps hold right now.
int SimulatedWindows::heldSets() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->sets.size());
}
int SimulatedWindows::heldFiles() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->files.size());
}
int SimulatedWindows::heldInterfaces() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->interfaces.size());
}
int SimulatedWindows::registrations() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->registrations.size());
}
int SimulatedWindows::pendingTransfers() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->pending.size());
}

}  // namespace torv2::emulator::winusb
