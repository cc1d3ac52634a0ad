// The system's count of acknowledged bytes, apart from the GUI socket's other code: the kernel's
// header that has it cannot share a translation unit with the C library's TCP header.
#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/tcp.h>

#include <cstddef>
#include <cstdint>

namespace zentrova {

bool SocketBytesAcked(int fd, uint64_t* out) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  if (len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return false;
  *out = info.tcpi_bytes_acked;
  return true;
}

}  // namespace zentrova
