// What the kernel knows of TCP connections, read through its socket diagnostics (sock_diag
// netlink, INET_DIAG with tcp_info), and which sockets a process holds (/proc/PID/fd).
//
// DumpTcpSockets() is one dump of every established IPv4 and IPv6 TCP socket of the calling
// process's network namespace: one netlink socket, one request per address family. The kernel
// writes the answer as it is read, so the call never waits on the network; it costs some 300
// bytes of answer per socket in the namespace, whoever owns it. Needs the AF_NETLINK address
// family (a sandbox may refuse it: then it fails). Both functions are thread-safe and keep no
// state.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace tarvix::supervisor::detail {

struct TcpSocketInfo {
  std::uint16_t peer_port = 0;
  // Bytes sent on the connection that the peer has acknowledged (tcpi_bytes_acked).
  std::uint64_t bytes_acked = 0;
  // The peer's advertised receive window in bytes (tcpi_snd_wnd, kernels from 5.4 on); 0 when
  // the kernel does not say.
  std::uint32_t peer_window = 0;

  // The right edge of the peer's receive window in the acknowledged count's terms: how far the
  // peer lets the stream come. Without the window, the acknowledged count alone.
  std::uint64_t Edge() const { return bytes_acked + peer_window; }
};

// Every established TCP socket by its inode. A socket whose tcp_info lacks the acknowledged
// byte count (kernels before 4.1) is left out.
base::Result<std::unordered_map<std::uint64_t, TcpSocketInfo>> DumpTcpSockets();

// The inodes of the sockets process `pid` holds open; empty when it is gone or cannot be read.
std::vector<std::uint64_t> SocketInodes(int pid);

}  // namespace tarvix::supervisor::detail
