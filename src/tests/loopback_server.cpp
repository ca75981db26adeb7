#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace ostrel::testing {

namespace {

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client into
// an error instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

LoopbackServer::LoopbackServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below. Listening starts
  // before the thread does, so early clients simply queue.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  // The byte is never read, so the pipe stays readable and each later poll sees it too. The thread
  // must be joined before the descriptors it polls are closed.
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string LoopbackServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::answer(const std::string& path, Answer a) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(a);
}

// Counts all requests recorded so far, not those since the call, and returns false on timeout.
bool LoopbackServer::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
}

void LoopbackServer::on_request(std::function<void(const SeenRequest&)> f) {
  std::lock_guard lock(mutex_);
  on_request_ = std::move(f);
}

std::vector<SeenRequest> LoopbackServer::requests() {
  std::lock_guard lock(mutex_);
  return seen_;
}

void LoopbackServer::serve() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void LoopbackServer::handle(int fd) {
  std::string data;
  char buf[65536];
  std::size_t header_end = std::string::npos;
  std::size_t content_length = 0;
  SeenRequest req;
  // Read the head, then the body by Content-Length.
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, 30000) <= 0 || fds[1].revents != 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      std::size_t line_end = data.find("\r\n");
      const std::string first = data.substr(0, line_end);
      const auto sp1 = first.find(' ');
      const auto sp2 = first.find(' ', sp1 + 1);
      req.method = first.substr(0, sp1);
      // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, giving the six characters "/a?x=1".
      req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = line_end + 2;
      while (pos < header_end) {
        const std::size_t end = data.find("\r\n", pos);
        const std::string line = data.substr(pos, end - pos);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          req.headers[lower(line.substr(0, colon))] = value;
        }
        pos = end + 2;
      }
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
        content_length = std::stoul(it->second);
      }
    }
    // The body may arrive with the head or over several reads.
    if (data.size() >= header_end + 4 + content_length) break;
  }
  req.body = data.substr(header_end + 4, content_length);
  Answer a;
  std::function<void(const SeenRequest&)> hook;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied and runs without the lock, so it may call answer(), even for this very
    // request, because the lookup comes afterwards.
    hook = on_request_;
  }
  if (hook) hook(req);
  {
    std::lock_guard lock(mutex_);
    // Answers are matched without the query string, while the record keeps the full path.
    std::string path = req.path.substr(0, req.path.find('?'));
    if (auto it = answers_.find(path); it != answers_.end()) {
      a = it->second;
    } else {
      a.status = 404;
    }
    seen_.push_back(req);
  }
  // Waiters wake before the reply is sent, so wait_for does not mean that the client has its
  // answer.
  cv_.notify_all();
  if (a.never) {
    // Hold the connection until the client gives up or the server stops.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) > 0 && fds[1].revents == 0) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
    return;
  }
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " + std::to_string(a.body.size()) +
                     "\r\nConnection: close\r\n";
  for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  if (!send_all(fd, head.data(), head.size())) return;
  if (a.bytes_per_second == 0) {
    send_all(fd, a.body.data(), a.body.size());
    return;
  }
  // Sends one second's worth, then sleeps: 250 bytes at 100 per second go out as 100, 100 and 50.
  for (std::size_t off = 0; off < a.body.size() && !stopping_; off += a.bytes_per_second) {
    const std::size_t n = std::min(a.bytes_per_second, a.body.size() - off);
    if (!send_all(fd, a.body.data() + off, n)) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace ostrel::testing
