// A serial port whose machine is a function of the request line: what it
// returns arrives on the following reads, one chunk per read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "device/connection.h"
#include "platform/serial_port.h"

namespace brimal::device::testing {

// One unit of machine output. A read takes bytes from the front chunk; a chunk with err set makes
// that read fail and is then dropped.
struct Chunk {
  std::string bytes;
  Error err;  // when set, the read fails with it
};

using Responder = std::function<std::vector<Chunk>(const std::string& line)>;

// Shared between the port (owned by the connection) and the test.
struct FakeLine {
  // Guards every field below. The condition variable wakes reads blocked on empty input when bytes
  // arrive or the port closes.
  std::mutex mu;
  std::condition_variable cv;
  Responder responder;
  std::deque<Chunk> input;  // arrived, not yet read
  std::vector<std::string> writes;
  std::vector<std::size_t> readSizes;
  // With the default of zero, a read on empty input waits no time and returns 0 bytes at once.
  std::chrono::milliseconds readTimeout{0};
  int discards = 0;
  bool closed = false;
  // When set, the matching port call fails with this error. A failing write is still recorded in
  // writes.
  Error writeErr, discardErr, timeoutErr;

  // Queues output that no write produced. It notifies after releasing the lock.
  void arrive(std::string bytes) {
    {
      std::lock_guard lock(mu);
      input.push_back({std::move(bytes), {}});
    }
    cv.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    return writes;
  }
  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
};

class FakePort : public platform::SerialPort {
 public:
  explicit FakePort(std::shared_ptr<FakeLine> line) : line_(std::move(line)) {}

  Error setReadTimeout(std::chrono::milliseconds timeout) override {
    std::lock_guard lock(line_->mu);
    if (line_->timeoutErr) return line_->timeoutErr;
    line_->readTimeout = timeout;
    return {};
  }

  // Every requested size is recorded first. At most n bytes come from the front chunk and the rest
  // stays for the next read: an 8-byte chunk "0 0 OK\r\n" read with n=5 gives "0 0 O", then
  // "K\r\n". A timeout with nothing arrived returns 0, not an error.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::unique_lock lock(line_->mu);
    line_->readSizes.push_back(n);
    if (line_->closed) return Error("read fake: port is closed");
    if (line_->input.empty()) {
      line_->cv.wait_for(lock, line_->readTimeout, [&] { return !line_->input.empty() || line_->closed; });
      if (line_->input.empty()) return std::size_t{0};
    }
    Chunk& c = line_->input.front();
    if (c.err) {
      Error err = c.err;
      line_->input.pop_front();
      return err;
    }
    std::size_t k = std::min(n, c.bytes.size());
    std::copy_n(c.bytes.data(), k, buf);
    c.bytes.erase(0, k);
    if (c.bytes.empty()) line_->input.pop_front();
    return k;
  }

  // The responder runs with the mutex released, so a responder that calls arrive() or lines() does
  // not deadlock on the non-recursive mutex.
  Error write(std::string_view data) override {
    std::vector<Chunk> reply;
    Responder responder;
    {
      std::lock_guard lock(line_->mu);
      if (line_->closed) return Error("write fake: port is closed");
      line_->writes.emplace_back(data);
      if (line_->writeErr) return line_->writeErr;
      responder = line_->responder;
    }
    std::string text(data);
    // Strips one trailing newline, so "DEVICE INFO\n" reaches the responder as "DEVICE INFO".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (responder) reply = responder(text);
    {
      std::lock_guard lock(line_->mu);
      for (Chunk& c : reply) line_->input.push_back(std::move(c));
    }
    line_->cv.notify_all();
    return {};
  }

  // Counts every call, including failing ones. On failure the pending input is kept.
  Error discardInput() override {
    std::lock_guard lock(line_->mu);
    ++line_->discards;
    if (line_->discardErr) return line_->discardErr;
    line_->input.clear();
    return {};
  }

  // Waking blocked reads lets them return now rather than after their read timeout.
  Error close() override {
    {
      std::lock_guard lock(line_->mu);
      line_->closed = true;
    }
    line_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<FakeLine> line_;
};

// A well-behaved machine: identity, station list and info, naming, release.
struct FakeMachine {
  std::string id;
  std::string name;
  std::string stationList = "OK stations=1:a:1:b";
};

// Each answer is one chunk, prefixed "0 0 " and ended with CRLF. For id "0001" and an empty name,
// DEVICE INFO gives "0 0 OK id=0001\r\n". Commands with no branch here, like NAME SET, also get
// plain OK.
inline Responder machineResponder(FakeMachine m) {
  // The machine lives behind a shared pointer, so all copies of the returned responder answer from
  // the same machine.
  auto shared = std::make_shared<FakeMachine>(std::move(m));
  return [shared](const std::string& line) -> std::vector<Chunk> {
    auto answer = [](const std::string& payload) { return std::vector<Chunk>{{"0 0 " + payload + "\r\n", {}}}; };
    if (line == "DEVICE INFO") {
      return answer("OK id=" + shared->id + (shared->name.empty() ? "" : " name=" + shared->name));
    }
    if (line == "STATION LIST") return answer(shared->stationList);
    if (startsWith(line, "STATION INFO ")) return answer("OK res=1x2 xy=1 z=1");
    if (startsWith(line, "NAME SET ")) return answer("OK");
    return answer("OK");
  };
}

// Opens fake ports; each path is a machine (or fails to open when unknown).
class FakeOpener {
 public:
  std::shared_ptr<FakeLine> add(const std::string& path, Responder responder) {
    auto line = std::make_shared<FakeLine>();
    line->responder = std::move(responder);
    std::lock_guard lock(mu_);
    lines_[path] = line;
    return line;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // Every attempt is recorded, failed ones included. Reopening a known path reuses its FakeLine
  // and clears closed, so writes and pending input carry across reopens.
  PortOpener opener() {
    return [this](const std::string& path) -> Result<std::unique_ptr<platform::SerialPort>> {
      std::lock_guard lock(mu_);
      opened_.push_back(path);
      auto it = lines_.find(path);
      if (it == lines_.end()) return Error("open " + path + ": no such device");
      {
        std::lock_guard l(it->second->mu);
        it->second->closed = false;
      }
      return std::unique_ptr<platform::SerialPort>(std::make_unique<FakePort>(it->second));
    };
  }

 private:
  // Guards lines_ and opened_. Calling add() again for a path replaces its line.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeLine>> lines_;
  std::vector<std::string> opened_;
};

}  // namespace brimal::device::testing
