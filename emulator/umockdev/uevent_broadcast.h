#pragma once
// Telling the processes of a umockdev test bed that a device came or went: what udev would
// broadcast on its netlink socket. Private to the umockdev face.
//
// Under the umockdev preload, a process that listens for uevents (a libudev monitor, as libusb's
// hotplug uses) gets a datagram socket at ROOT/eventN in place of its netlink socket. Each such
// socket is sent the message udev's own monitor sends: libudev's header, then the properties.
// Needs no preload in the sending process, so the process that serves the devices' requests
// runs without one (the preload turns every read and write of its serving threads into several
// system calls).

#include <string>
#include <string_view>

namespace torv2::emulator {

// Sends ACTION for the device at `devpath` ("/devices/usb1/1-2", under /sys) with the
// properties of its uevent file ("KEY=value" lines) to every listener of the bed at `root`.
// A listener that closed its socket is skipped (and its socket file removed); throws
// std::system_error when a socket cannot be made or a message not sent.
void BroadcastUevent(const std::string& root, std::string_view action, std::string_view devpath,
                     std::string_view subsystem, std::string_view devtype,
                     std::string_view properties);

}  // namespace torv2::emulator
