#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: records every request and answers from a table
// of paths; a path can be made to never answer. One connection at a time, closed after each reply.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  bool never = false;  // hold the connection without answering
  std::size_t bytes_per_second = 0;  // 0: send at once

  static Answer with(int status, std::string body = {}) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  static Answer silent() {
    Answer a;
    a.never = true;
    return a;
  }
};

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();

  // "http://127.0.0.1:PORT"
  [[nodiscard]] std::string base() const;
  void answer(const std::string& path, Answer a);
  // Waits until at least `count` requests have arrived; false on time-out.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout);
  [[nodiscard]] std::vector<SeenRequest> requests();
  // Called on the server's thread as each request arrives, before it is answered.
  void on_request(std::function<void(const SeenRequest&)> f);

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::function<void(const SeenRequest&)> on_request_;
  std::vector<SeenRequest> seen_;
  std::atomic<bool> stopping_{false};
};

}  // namespace ostrel::testing
