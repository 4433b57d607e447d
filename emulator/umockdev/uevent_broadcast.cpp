/*
 * Sends a udev event straight to each libudev monitor socket found under a directory.
 * BroadcastUevent builds a properties block and a MonitorHeader describing it. Then, for each
 * socket file named eventN under `root`, it connects and sends the header and block as one
 * message. A socket that refuses the connection is deleted, so later broadcasts skip it. Sequence
 * numbers come from one counter shared by every call in the process.
 */
#include "emulator/umockdev/uevent_broadcast.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace torv2::emulator {
namespace {

// libudev's monitor header; the numbers are in network order where libudev's socket filters
// read them.
struct MonitorHeader {
  char prefix[8];  // "libudev"
  std::uint32_t magic;
  std::uint32_t headerSize;
  std::uint32_t propertiesOffset;
  std::uint32_t propertiesLength;
  std::uint32_t subsystemHash;
  std::uint32_t devtypeHash;
  std::uint32_t tagBloomHigh;
  std::uint32_t tagBloomLow;
};
// The header is sent as raw bytes, so it must be exactly 40: eight prefix bytes and eight 32-bit
// fields with no padding.
static_assert(sizeof(MonitorHeader) == 40);

constexpr std::uint32_t kMonitorMagic = 0xfeedcafe;

// MurmurHash2 with seed 0, as libudev hashes the subsystem and device type for its filters.
std::uint32_t FilterHash(std::string_view text) {
  constexpr std::uint32_t m = 0x5bd1e995;
  auto h = static_cast<std::uint32_t>(text.size());
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  for (; left >= 4; data += 4, left -= 4) {
    std::uint32_t k = 0;
    // memcpy reads the four bytes in host order without needing an aligned load.
    std::memcpy(&k, data, sizeof k);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
  }
  // The one to three bytes left after the four-byte blocks are mixed in here; with none left,
  // control goes straight to the final mixing.
  switch (left) {
    case 3:
      h ^= static_cast<std::uint32_t>(data[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<std::uint32_t>(data[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= data[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// The properties block: NUL-terminated "KEY=value" strings.
std::string PropertiesBlock(std::string_view action, std::string_view devpath,
                            std::string_view subsystem, std::string_view properties) {
  // Static and atomic, so numbering continues across calls and threads, starting at 1.
  static std::atomic<unsigned long long> seqnum{1};
  std::string block;
  auto add = [&](std::string_view key, std::string_view value) {
    block.append(key).append(value).push_back('\0');
  };
  add("ACTION=", action);
  add("DEVPATH=", devpath);
  add("SUBSYSTEM=", subsystem);
  add("SEQNUM=", std::to_string(seqnum++));
  // Splits on newlines and skips empty lines, so "A=1\n\nB=2" adds "A=1" and "B=2", each
  // NUL-terminated.
  while (!properties.empty()) {
    const std::size_t end = properties.find('\n');
    const std::string_view line = properties.substr(0, end);
    if (!line.empty()) add(line, "");
    properties = end == std::string_view::npos ? std::string_view() : properties.substr(end + 1);
  }
  return block;
}

// True when sent; false when nobody listens there any more.
bool SendTo(const std::string& path, const MonitorHeader& header, const std::string& block) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path plus its NUL must fit in sun_path; with Linux's 108-byte sun_path, that means at most
  // 107 characters.
  if (path.size() >= sizeof address.sun_path) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "uevent socket " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, so a full receive queue gives EAGAIN instead of stalling the sender.
  const int fd = ::socket(AF_UNIX, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "uevent socket");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ECONNREFUSED) return false;  // the listener closed its monitor
    throw std::system_error(errno, std::generic_category(), "connect " + path);
  }
  std::array<iovec, 2> parts{{{const_cast<MonitorHeader*>(&header), sizeof header},
                              {const_cast<char*>(block.data()), block.size()}}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  // A listener that is slow to read has a full queue for a moment: try again, a bounded while.
  for (int attempt = 0;; ++attempt) {
    if (::sendmsg(fd, &message, 0) >= 0) return true;
    // Up to 1001 sends 1 ms apart, about a second, before a full queue becomes an error.
    if (errno != EAGAIN || attempt == 1000) {
      throw std::system_error(errno, std::generic_category(), "send uevent to " + path);
    }
    ::usleep(1000);
  }
}

}  // namespace

void BroadcastUevent(const std::string& root, std::string_view action, std::string_view devpath,
                     std::string_view subsystem, std::string_view devtype,
                     std::string_view properties) {
  const std::string block = PropertiesBlock(action, devpath, subsystem, properties);
  MonitorHeader header{};
  std::memcpy(header.prefix, "libudev", 8);
  header.magic = htonl(kMonitorMagic);
  header.headerSize = sizeof header;
  header.propertiesOffset = sizeof header;
  header.propertiesLength = static_cast<std::uint32_t>(block.size());
  header.subsystemHash = htonl(FilterHash(subsystem));
  // An empty devtype leaves its hash at 0.
  if (!devtype.empty()) header.devtypeHash = htonl(FilterHash(devtype));

  std::error_code error;
  // With the error_code overload, an unreadable or missing root ends the loop without throwing.
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    // Only names made of "event" followed by one or more digits pass: "event12" does, while
    // "event" and "event1a" do not.
    if (name.size() <= 5 || name.compare(0, 5, "event") != 0 ||
        name.find_first_not_of("0123456789", 5) != std::string::npos) {
      continue;
    }
    if (!SendTo(entry.path().string(), header, block)) {
      // Removal errors go to `error` and are ignored, so one stale socket does not stop the
      // broadcast.
      std::filesystem::remove(entry.path(), error);
    }
  }
}

}  // namespace torv2::emulator
