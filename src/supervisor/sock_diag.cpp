// TCP socket diagnostics over netlink, and the sockets of a process.
#include "supervisor/sock_diag.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "base/fd.hpp"

namespace tarvix::supervisor::detail {

namespace {

// TCP_ESTABLISHED from the kernel's list of TCP states, which no user-space header exports.
constexpr unsigned kEstablished = 1;
// Kernels append fields to tcp_info over time, so the attribute's length tells which ones are
// present. These two ends are the shortest payloads that hold each field whole; ReadSocket
// compares against them before it copies.
constexpr std::size_t kAckedEnd = offsetof(tcp_info, tcpi_bytes_acked) + sizeof(tcp_info::tcpi_bytes_acked);
constexpr std::size_t kWindowEnd = offsetof(tcp_info, tcpi_snd_wnd) + sizeof(tcp_info::tcpi_snd_wnd);

// Asks for a dump of one address family; the answer is left for ReadDump, which matches it by
// `seq`. A send broken off by a signal is repeated, and a short one is reported as EIO.
base::Error SendRequest(int fd, std::uint8_t family, std::uint32_t seq) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.head.nlmsg_seq = seq;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << kEstablished;
  // Extensions are numbered from 1 but requested by bits from 0, hence the minus one. Without this
  // bit the answers need not carry the tcp_info attribute that ReadSocket looks for.
  msg.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = ::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (n == static_cast<ssize_t>(sizeof msg)) return {};
    if (n < 0 && errno == EINTR) continue;
    return base::Error::Sys("sock_diag send", n < 0 ? errno : EIO);
  }
}

// Walks the attributes behind one socket's fixed header and stores the first usable tcp_info under
// the socket's inode. A message too short for the header, or without such an attribute, adds
// nothing to `out`.
void ReadSocket(const nlmsghdr* h, std::unordered_map<std::uint64_t, TcpSocketInfo>& out) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return;
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  auto len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
  for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type != INET_DIAG_INFO || RTA_PAYLOAD(a) < kAckedEnd) continue;
    TcpSocketInfo info;
    info.peer_port = ntohs(m->id.idiag_dport);
    const char* data = static_cast<const char*>(RTA_DATA(a));
    // Copied rather than read through a tcp_info pointer: netlink aligns attributes to 4 bytes
    // only, and the payload may be shorter than this build's struct.
    std::memcpy(&info.bytes_acked, data + offsetof(tcp_info, tcpi_bytes_acked), sizeof info.bytes_acked);
    if (RTA_PAYLOAD(a) >= kWindowEnd) {
      std::memcpy(&info.peer_window, data + offsetof(tcp_info, tcpi_snd_wnd), sizeof info.peer_window);
    }
    out[m->idiag_inode] = info;
    return;
  }
}

// Reads the answer to request `seq` up to its end. Every part of a dump is ready to read once
// the request is in: a read that would wait means something went wrong.
base::Error ReadDump(int fd, std::uint32_t seq, std::vector<char>& buf,
                     std::unordered_map<std::uint64_t, TcpSocketInfo>& out) {
  // One receive can bring several messages, and a dump can span several receives, so only the end
  // marker or an error leaves the loop.
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Error::Sys("sock_diag receive", n < 0 ? errno : EIO);
    auto left = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel sends the errno negated: -13 becomes 13, EACCES. A value that is not negative
        // names no failure and is reported as EIO.
        return base::Error::Sys("sock_diag dump", e->error < 0 ? -e->error : EIO);
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) ReadSocket(h, out);
    }
  }
}

}  // namespace

base::Result<std::unordered_map<std::uint64_t, TcpSocketInfo>> DumpTcpSockets() {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return base::Fail(base::Error::Sys("sock_diag socket", errno));
  std::unordered_map<std::uint64_t, TcpSocketInfo> out;
  std::vector<char> buf(64 * 1024);
  std::uint32_t seq = 0;
  // The IPv4 dump is read to its end before the IPv6 request goes out, as a netlink socket runs
  // one dump at a time. A failure in either family discards what was gathered.
  for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    ++seq;
    if (base::Error e = SendRequest(fd.Get(), family, seq)) return base::Fail(e);
    if (base::Error e = ReadDump(fd.Get(), seq, buf, out)) return base::Fail(e);
  }
  return out;
}

// The numbers returned are the same inodes that key DumpTcpSockets' map, which is how a process is
// matched to its connections. Descriptors that are not sockets are passed over.
std::vector<std::uint64_t> SocketInodes(int pid) {
  std::vector<std::uint64_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  constexpr std::string_view kPrefix = "socket:[";
  char target[64];
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
    // readlinkat neither terminates the text nor reports truncation, so a result that fills the
    // buffer counts as cut off.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
    // Keeps what is between the brackets: "socket:[4711]" has 13 characters, less 8 for the prefix
    // and 1 for the bracket leaves "4711".
    link = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
    std::uint64_t inode = 0;
    auto [p, ec] = std::from_chars(link.data(), link.data() + link.size(), inode);
    if (ec == std::errc() && p == link.data() + link.size()) out.push_back(inode);
  }
  ::closedir(d);
  return out;
}

}  // namespace tarvix::supervisor::detail
