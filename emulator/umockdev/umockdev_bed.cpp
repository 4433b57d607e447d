/*
 * Builds the virtual USB bus: one main umockdev test bed holds sysfs and the device nodes, and a
 * few serving beds each run the thread that answers the usbfs requests of the devices assigned to
 * them. A device is first created unplugged and owned by the bed; Plug gives it an address, a FIFO
 * node with a UsbfsNode handler on a serving bed, a link from the main root to that bed's socket
 * and a sysfs entry, then broadcasts "add". Unplug undoes this and keeps the node alive in
 * `retired`. Re-enumerations and delayed plug-ins queue return times for a returner thread.
 * Impl::mutex is always taken before a device's mutex.
 */
#include "emulator/umockdev/umockdev_bed.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "emulator/umockdev/uevent_broadcast.h"
#include "emulator/umockdev/usbfs_node.h"

namespace torv2::emulator {
namespace {

constexpr int kBusnum = 1;
constexpr int kUsbDeviceMajor = 189;
// The highest USB address; AllocateDevnum hands out 2 to this, wrapping around.
constexpr int kMaxDevnum = 127;
// umockdev serves the device nodes of one test bed on a single thread of its own. Real devices
// do not wait for each other, so each device is served by one of this many beds (by its port),
// whose only job is that thread; the main bed's node paths lead to their sockets.
constexpr std::size_t kServingBeds = 8;

// The 32-byte buffer is plenty for the formats used here, such as "%03d" and "%04x" of an int.
std::string Format(const char* format, int value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// devnum 5 gives "/dev/bus/usb/001/005".
std::string DevnodeFor(int devnum) {
  return "/dev/bus/usb/" + Format("%03d", kBusnum) + "/" + Format("%03d", devnum);
}

// port 2 gives "/sys/devices/usb1/1-2"; the name depends only on the port, so a device keeps its
// sysfs path across plug-ins.
std::string SyspathFor(int port) {
  return "/sys/devices/usb1/1-" + std::to_string(port);
}

// Takes ownership of a g_malloc'd string and frees it; null becomes "".
std::string TakeGString(gchar* text) {
  std::string s = text ? text : "";
  g_free(text);
  return s;
}

// Lowercase and zero-padded: 0x4d8 gives "04d8".
std::string Hex4(std::uint16_t v) {
  return Format("%04x", v);
}

}  // namespace

// --- VirtualUsbDevice ---

VirtualUsbDevice::VirtualUsbDevice(Key, UmockdevBed& bed, VirtualUsbOptions options, int port)
    : bed_(bed),
      options_([&] {
        // This runs before descriptors_ is built, since members initialise in declaration order.
        // So the descriptors read the adjusted options_ and their bulk packet size is 512 at high
        // speed.
        if (options.highSpeed) options.settings.maxPacketSize = 512;
        return std::move(options);
      }()),
      descriptors_(usb::BuildDescriptors({.guidSource = options_.guidSource,
                                          .highSpeed = options_.highSpeed,
                                          .bulkMaxPacketSize = options_.settings.maxPacketSize,
                                          .serial = options_.serial})),
      port_(port),
      programmer_(options_.settings) {
  // The programmer is built from the settings alone, so the initial faults are copied in
  // afterwards.
  programmer_.faults() = options_.faults;
  busyClaimsLeft_ = options_.busyClaims;
}

VirtualUsbDevice::~VirtualUsbDevice() = default;

VirtualUsbDevice::ModelLock::ModelLock(VirtualUsbDevice& device) : device_(device) {
  device_.mutex_.lock();
}

// The bus action is decided under the device mutex but carried out only after unlocking. Act calls
// bed methods that take Impl::mutex, which comes before the device mutex. Impl::Unplug also locks
// this same non-recursive mutex.
VirtualUsbDevice::ModelLock::~ModelLock() {
  const BusAction action = device_.AfterModelRan();
  device_.mutex_.unlock();
  device_.Act(action);
}

// An unplug request is cleared even while unplugged, so a request made off the bus is dropped.
// Unplug wins over reset. Re-enumeration waits until no IN data is left, that is, until the host
// has read the acknowledgement.
VirtualUsbDevice::BusAction VirtualUsbDevice::AfterModelRan() {
  if (node_) node_->ServeWaitingReads();
  if (programmer_.UnplugRequested()) {
    programmer_.ClearUnplugRequest();
    if (node_) return BusAction::Unplug;
  }
  if (programmer_.ResetRequested() && !programmer_.HasInData() && node_) {
    return BusAction::Reenumerate;
  }
  return BusAction::None;
}

void VirtualUsbDevice::Act(BusAction action) {
  if (action == BusAction::Unplug) {
    bed_.Unplug(*this);
    // Only with backAfterFaultUnplug does a fault unplug schedule a return; the returner thread
    // plugs the device in at a new address.
    if (options_.backAfterFaultUnplug) bed_.PlugInAfter(*this, *options_.backAfterFaultUnplug);
  }
  if (action == BusAction::Reenumerate) bed_.Reenumerate(*this);
}

// The counters change on the serving thread under mutex_, so readers lock too.
std::size_t VirtualUsbDevice::bulkInUrbs() const {
  std::lock_guard lock(mutex_);
  return bulkInUrbs_;
}

std::size_t VirtualUsbDevice::bulkOutUrbs() const {
  std::lock_guard lock(mutex_);
  return bulkOutUrbs_;
}

std::size_t VirtualUsbDevice::claims() const {
  std::lock_guard lock(mutex_);
  return claims_;
}

int VirtualUsbDevice::busnum() const {
  return kBusnum;
}

// Impl::Unplug does not clear devnum_, so the last address stays readable; it is 0 before the
// first plug-in.
int VirtualUsbDevice::devnum() const {
  std::lock_guard lock(mutex_);
  return devnum_;
}

bool VirtualUsbDevice::attached() const {
  std::lock_guard lock(mutex_);
  return node_ != nullptr;
}

std::string VirtualUsbDevice::devnode() const {
  return DevnodeFor(devnum());
}

// --- UmockdevBed ---

struct UmockdevBed::Impl {
  explicit Impl(UmockdevBed& owner) : bed(owner) {}
  UmockdevBed& bed;
  std::mutex mutex;  // the test bed and the lists below; taken before a device's mutex
  GObjectPtr<UMockdevTestbed> testbed;
  std::string root;
  // Device with port P is served by servingBeds[(P-1) % size]: ports 1 and 9 share bed 0.
  std::vector<GObjectPtr<UMockdevTestbed>> servingBeds;
  // Set by the destructor; after that, the bed's operations on devices return or throw instead of
  // touching the test bed.
  bool closing = false;
  int nextDevnum = 2;  // 1 would be the root hub
  int nextPort = 1;
  // Devices are held by pointer, so a reference given out stays valid when the vector grows.
  std::vector<std::unique_ptr<VirtualUsbDevice>> devices;
  // Nodes of unplugged devices: open handles still talk to them (and get ENODEV).
  std::vector<std::shared_ptr<UsbfsNode>> retired;
  // Device nodes that have an ioctl handler, and the bed that serves each.
  std::map<std::string, UMockdevTestbed*> attachedDevnodes;

  // Devices off the bus for a re-enumeration, and when each comes back.
  struct Return {
    std::chrono::steady_clock::time_point at;
    VirtualUsbDevice* device;
  };
  // Unordered; RunReturns searches for the earliest entry each time.
  std::vector<Return> returns;
  std::vector<VirtualUsbDevice*> arriveOnReset;  // plugged in when another device resets
  // Incremented for every device the returner thread plugs back, which includes PlugInAfter
  // returns.
  std::size_t reenumerations = 0;
  // A condition_variable_any, because only it has the waits that take a stop_token.
  std::condition_variable_any returnsChanged;
  std::jthread returner;  // plugs them back in; started with the first re-enumeration

  void RunReturns(std::stop_token stop);
  void ReturnAt(std::chrono::steady_clock::time_point at, VirtualUsbDevice& device);  // mutex held

  // Round-robin from nextDevnum over addresses held by attached devices. With address 2 freed and
  // nextDevnum at 3, a replug gets 3, not 2, so a returning device gets a new address. After 127
  // the next candidate is 2.
  int AllocateDevnum() {
    std::set<int> used;
    for (const auto& d : devices) {
      if (d->node_) used.insert(d->devnum_);
    }
    for (int tries = 0; tries < kMaxDevnum; ++tries) {
      const int devnum = nextDevnum;
      nextDevnum = nextDevnum >= kMaxDevnum ? 2 : nextDevnum + 1;
      if (!used.contains(devnum)) return devnum;
    }
    throw std::runtime_error("no free USB address on the virtual bus");
  }

  VirtualUsbDevice& AddUnplugged(VirtualUsbOptions options);  // mutex held
  void Plug(VirtualUsbDevice& device);
  void Unplug(VirtualUsbDevice& device);
  // The uevent for the device at `syspath`, with the properties umockdev keeps for it.
  void Announce(const std::string& syspath, std::string_view action) const {
    std::ifstream file(root + syspath + "/uevent");
    const std::string properties{std::istreambuf_iterator<char>(file), {}};
    BroadcastUevent(root, action, syspath.substr(std::string_view("/sys").size()), "usb",
                    "usb_device", properties);
  }
};

// Two devices may share a port but only one may be attached; the check throws before anything is
// created.
void UmockdevBed::Impl::Plug(VirtualUsbDevice& device) {
  for (const auto& other : devices) {
    if (other.get() != &device && other->port_ == device.port_ && other->node_) {
      throw std::runtime_error("port 1-" + std::to_string(device.port_) +
                               " is taken: unplug the device there first");
    }
  }
  const int devnum = AllocateDevnum();
  const std::string devnode = DevnodeFor(devnum);
  const std::string syspath = SyspathFor(device.port_);
  const usb::Descriptors& d = device.descriptors_;

  // The device node first (a FIFO), with its handler attached, then sysfs, then the uevent:
  // a client that hears of the device finds everything in place.
  const std::filesystem::path fifo = root + devnode;
  // A stale file at the node path is removed first, because UsbfsNode's ReapSignal uses mkfifo,
  // which fails on an existing file.
  std::filesystem::create_directories(fifo.parent_path());
  std::filesystem::remove(fifo);
  // Without realBusTime the node gets no timing, so transfers are reapable at once.
  std::optional<BusTiming> timing;
  if (device.options_.realBusTime) {
    timing = BusTiming{.speed = device.options_.highSpeed ? BusSpeed::High : BusSpeed::Full,
                       .deviceDelayPerChunk = device.options_.deviceDelayPerChunk};
  }
  // The serving bed listens for the node's clients at SERVING_ROOT/ioctl/DEVNODE; a client
  // connects to ROOT/ioctl/DEVNODE, a link to it.
  UMockdevTestbed* server =
      servingBeds[static_cast<std::size_t>(device.port_ - 1) % servingBeds.size()].get();
  // The serving bed's root dir plus "/ioctl" plus the devnode, for example
  // SERVING_ROOT/ioctl/dev/bus/usb/001/005.
  const std::string socketPath =
      TakeGString(umockdev_testbed_get_root_dir(server)) + "/ioctl" + devnode;
  auto node = std::make_shared<UsbfsNode>(device, devnum, fifo.string(), socketPath, timing);
  // The mode is changed after the node opened its FIFO, so only later opens are refused.
  if (device.options_.nodeRefusesOpen) {
    // The node keeps its own end open; only later opens are refused.
    std::filesystem::permissions(fifo, std::filesystem::perms::none);
  }
  GError* error = nullptr;
  const std::filesystem::path link = root + "/ioctl" + devnode;
  // An address used earlier may still have a handler on some serving bed. It is detached and its
  // link removed, so each devnode has one handler and one link.
  if (const auto it = attachedDevnodes.find(devnode); it != attachedDevnodes.end()) {
    umockdev_testbed_detach_ioctl(it->second, devnode.c_str(), nullptr);
    attachedDevnodes.erase(it);
    std::filesystem::remove(link);
  }
  if (!umockdev_testbed_attach_ioctl(server, devnode.c_str(), node->handler(), &error)) {
    const std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("umockdev cannot emulate " + devnode + ": " + message);
  }
  attachedDevnodes.emplace(devnode, server);
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink(socketPath, link);

  // bus 1, devnum 5 gives minor 4 and dev "189:4".
  const int minor = (kBusnum - 1) * 128 + (devnum - 1);
  const std::string major_minor = std::to_string(kUsbDeviceMajor) + ":" + std::to_string(minor);
  // Name/value pairs in turn, the form umockdev_testbed_add_devicev takes.
  const std::vector<std::string> attributes = {
      "busnum",
      std::to_string(kBusnum) + "\n",
      "devnum",
      std::to_string(devnum) + "\n",
      "devpath",
      std::to_string(device.port_) + "\n",
      "dev",
      major_minor + "\n",
      "speed",
      device.options_.highSpeed ? "480\n" : "12\n",
      "version",
      d.device[3] == 0x02 && d.device[2] == 0x01 ? " 2.01\n" : " 2.00\n",
      "bConfigurationValue",
      "1\n",
      "bNumConfigurations",
      "1\n",
      "bNumInterfaces",
      " 1\n",
      "bDeviceClass",
      "00\n",
      "bDeviceSubClass",
      "00\n",
      "bDeviceProtocol",
      "00\n",
      "bMaxPacketSize0",
      std::to_string(usb::kControlMaxPacketSize) + "\n",
      "bmAttributes",
      "80\n",
      "bMaxPower",
      "100mA\n",
      "idVendor",
      Hex4(d.vendorId()) + "\n",
      "idProduct",
      Hex4(d.productId()) + "\n",
      "bcdDevice",
      Hex4(usb::kDeviceRelease) + "\n",
      "manufacturer",
      d.manufacturer + "\n",
      "product",
      d.product + "\n",
      "maxchild",
      "0\n",
      "removable",
      "removable\n",
      "authorized",
      "1\n",
  };
  // PRODUCT uses unpadded hex, so vendor 0x04d8 appears as "4d8".
  std::vector<std::string> properties = {
      "DEVNAME",
      devnode,
      "DEVTYPE",
      "usb_device",
      "DRIVER",
      "usb",
      "SUBSYSTEM",
      "usb",
      "PRODUCT",
      Format("%x", d.vendorId()) + "/" + Format("%x", d.productId()) + "/" +
          Format("%x", usb::kDeviceRelease),
      "TYPE",
      "0/0/0",
      "BUSNUM",
      Format("%03d", kBusnum),
      "DEVNUM",
      Format("%03d", devnum),
      "MAJOR",
      std::to_string(kUsbDeviceMajor),
      "MINOR",
      std::to_string(minor),
  };
  // Both pointer arrays must end in null; they point into strings that outlive the call. The cast
  // only suits the gchar** parameter.
  std::vector<gchar*> attributePointers;
  for (const auto& s : attributes) attributePointers.push_back(const_cast<gchar*>(s.c_str()));
  attributePointers.push_back(nullptr);
  std::vector<gchar*> propertyPointers;
  for (const auto& s : properties) propertyPointers.push_back(const_cast<gchar*>(s.c_str()));
  propertyPointers.push_back(nullptr);

  // umockdev takes the name relative to /sys/devices ("usb1/1-2") and returns the path it made;
  // any other path throws.
  const std::string made = TakeGString(umockdev_testbed_add_devicev(
      testbed.get(), "usb", syspath.substr(std::string("/sys/devices/").size()).c_str(), nullptr,
      attributePointers.data(), propertyPointers.data()));
  if (made != syspath) throw std::runtime_error("umockdev made " + made + " for " + syspath);
  if (!d.serial.empty()) {
    umockdev_testbed_set_attribute(testbed.get(), syspath.c_str(), "serial",
                                   (d.serial + "\n").c_str());
  }
  std::vector<std::uint8_t> raw = d.SysfsDescriptors();
  umockdev_testbed_set_attribute_binary(testbed.get(), syspath.c_str(), "descriptors", raw.data(),
                                        static_cast<gint>(raw.size()));
  {
    std::lock_guard lock(device.mutex_);
    device.node_ = node;
    device.devnum_ = devnum;
  }
  Announce(syspath, "add");
}

// Holds Impl::mutex except while waiting. It first waits until a return exists. Then it sleeps
// until the earliest return is due, because the predicate is always false, and plugs that device
// in.
void UmockdevBed::Impl::RunReturns(std::stop_token stop) {
  std::unique_lock lock(mutex);
  while (!stop.stop_requested()) {
    if (returns.empty()) {
      returnsChanged.wait(lock, stop, [&] { return !returns.empty(); });
      continue;
    }
    const auto next =
        std::min_element(returns.begin(), returns.end(),
                         [](const Return& a, const Return& b) { return a.at < b.at; });
    const auto at = next->at;
    if (std::chrono::steady_clock::now() < at) {
      returnsChanged.wait_until(lock, stop, at, [&] { return false; });
      continue;
    }
    VirtualUsbDevice* device = next->device;
    returns.erase(next);
    // A device already back, for example after Replug, is not plugged twice; attached() takes the
    // device mutex, in the allowed order.
    if (closing || device->attached()) continue;
    // A failed return, for example when its port is taken, is reported and dropped, and the thread
    // carries on.
    try {
      Plug(*device);
      ++reenumerations;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "virtual programmer cannot come back: %s\n", e.what());
    }
  }
}

// node_ is moved out under the device mutex, so a second call finds null and returns. node->Unplug
// ends waiting reads with -ESHUTDOWN.
void UmockdevBed::Impl::Unplug(VirtualUsbDevice& device) {
  std::shared_ptr<UsbfsNode> node;
  {
    std::lock_guard lock(device.mutex_);
    node = std::move(device.node_);
    if (!node) return;
    node->Unplug();
    device.programmer_.Restart();  // the power is gone: so is everything but the flash
  }
  const std::string syspath = SyspathFor(device.port_);
  // The announcement reads the sysfs uevent file, so it must precede remove_device.
  Announce(syspath, "remove");
  umockdev_testbed_remove_device(testbed.get(), syspath.c_str());
  std::error_code ignored;
  std::filesystem::remove(root + DevnodeFor(node->devnum()), ignored);
  // Open handles still reach the node through its handler; it is kept alive until the bed is
  // destroyed.
  retired.push_back(std::move(node));
}

UmockdevBed::UmockdevBed() : impl_(std::make_unique<Impl>(*this)) {
  // Each new bed points UMOCKDEV_DIR at itself: the main one comes last.
  for (std::size_t i = 0; i < kServingBeds; ++i) {
    impl_->servingBeds.push_back(GObjectPtr<UMockdevTestbed>::Adopt(umockdev_testbed_new()));
    if (!impl_->servingBeds.back()) throw std::runtime_error("cannot create a umockdev test bed");
  }
  impl_->testbed = GObjectPtr<UMockdevTestbed>::Adopt(umockdev_testbed_new());
  if (!impl_->testbed) throw std::runtime_error("cannot create the umockdev test bed");
  // Cached once; rootDir() reads it without the lock.
  impl_->root = TakeGString(umockdev_testbed_get_root_dir(impl_->testbed.get()));
}

UmockdevBed::~UmockdevBed() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set first, so concurrent Unplug, Replug and similar calls return instead of working on a
    // test bed that is going away.
    impl_->closing = true;
  }
  if (impl_->returner.joinable()) {
    impl_->returner.request_stop();
    impl_->returner.join();
  }
  // Without the lock: disposing the test bed joins its worker thread, which may be waiting for
  // it in Unplug(). After this no handler runs any more.
  impl_->servingBeds.clear();
  impl_->testbed.reset();
  impl_->retired.clear();
  // Nodes are released only after the beds, so no handler can still call into them.
  for (auto& device : impl_->devices) device->node_.reset();
  impl_->devices.clear();
}

VirtualUsbDevice& UmockdevBed::Add(VirtualUsbOptions options) {
  std::lock_guard lock(impl_->mutex);
  VirtualUsbDevice& device = impl_->AddUnplugged(std::move(options));
  try {
    impl_->Plug(device);
  } catch (...) {
    // The new device is the last element, because the mutex is held from AddUnplugged to here.
    impl_->devices.pop_back();
    throw;
  }
  return device;
}

VirtualUsbDevice& UmockdevBed::AddUnplugged(VirtualUsbOptions options) {
  std::lock_guard lock(impl_->mutex);
  return impl_->AddUnplugged(std::move(options));
}

VirtualUsbDevice& UmockdevBed::Impl::AddUnplugged(VirtualUsbOptions options) {
  if (closing) throw std::logic_error("the test bed is closing");
  // An explicit port pushes the default on: port 5 given, the next default is 6; ports below it
  // may still be reused.
  const int port = options.port.value_or(nextPort);
  if (port < 1) throw std::invalid_argument("hub ports count from 1");
  nextPort = std::max(nextPort, port + 1);
  devices.push_back(
      std::make_unique<VirtualUsbDevice>(VirtualUsbDevice::Key{}, bed, std::move(options), port));
  return *devices.back();
}

void UmockdevBed::Unplug(VirtualUsbDevice& device) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closing) return;
  // A pending return is cancelled, so the device does not come back on its own.
  std::erase_if(impl_->returns, [&](const Impl::Return& r) { return r.device == &device; });
  impl_->Unplug(device);
}

void UmockdevBed::Reenumerate(VirtualUsbDevice& device) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closing || !device.attached()) return;
  impl_->Unplug(device);
  // Devices waiting for a reset arrive while this one is away; the list is emptied first.
  for (VirtualUsbDevice* arriving : std::exchange(impl_->arriveOnReset, {})) {
    impl_->Plug(*arriving);
  }
  impl_->ReturnAt(std::chrono::steady_clock::now() + device.options_.reenumerationDelay, device);
}

void UmockdevBed::Impl::ReturnAt(std::chrono::steady_clock::time_point at,
                                 VirtualUsbDevice& device) {
  returns.push_back({at, &device});
  // The returner thread is started lazily, on the first scheduled return.
  if (!returner.joinable()) {
    returner = std::jthread([this](std::stop_token stop) { RunReturns(stop); });
  }
  returnsChanged.notify_all();
}

void UmockdevBed::PlugInAfter(VirtualUsbDevice& device, std::chrono::milliseconds after) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closing) return;
  impl_->ReturnAt(std::chrono::steady_clock::now() + after, device);
}

void UmockdevBed::PlugInOnNextReset(VirtualUsbDevice& device) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closing) return;
  // Does nothing to the bus for a device already unplugged, but still queues it.
  impl_->Unplug(device);
  impl_->arriveOnReset.push_back(&device);
}

std::size_t UmockdevBed::reenumerations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->reenumerations;
}

void UmockdevBed::Replug(VirtualUsbDevice& device) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closing) return;
  // Pending returns are dropped; Impl::Unplug does nothing for an unplugged device, and Plug
  // throws if its port is taken, leaving it off the bus.
  std::erase_if(impl_->returns, [&](const Impl::Return& r) { return r.device == &device; });
  impl_->Unplug(device);
  impl_->Plug(device);
}

std::string UmockdevBed::rootDir() const {
  return impl_->root;
}

}  // namespace torv2::emulator
