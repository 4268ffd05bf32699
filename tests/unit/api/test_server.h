// A started server on a free loopback port, closed at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/server.h"
#include "raw_client.h"

namespace brimal::api::test {

class TestServer {
 public:
  explicit TestServer(ServerOptions options = {}, std::vector<std::string> versions = {"1.1.0"},
                      CaptureSubmitter submit = nullptr)
      : server(Server::New("127.0.0.1:0", nullptr, std::move(versions), std::move(options))) {
    if (submit) server->SetCaptureSubmitter(std::move(submit));
    server->Start();
    EXPECT_EQ(server->Error(), "");
    EXPECT_GT(server->port(), 0);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() { server->Close(); }

  int port() const { return server->port(); }

  // One request on a fresh connection and its reply (a failed test when none came).
  HttpReply roundTrip(const std::string& raw, bool toHeadRequest = false) const {
    RawClient client(port());
    EXPECT_TRUE(client.send(raw));
    auto reply = client.readReply(toHeadRequest);
    EXPECT_TRUE(reply.has_value()) << raw.substr(0, 200);
    return reply.value_or(HttpReply{});
  }
  HttpReply get(const std::string& target) const { return roundTrip(rawRequest("GET", target, port())); }
  HttpReply post(const std::string& target, const std::string& body, const std::string& headers = {}) const {
    return roundTrip(rawRequest("POST", target, port(), body, headers));
  }

  std::shared_ptr<Server> server;
};

// The JSON failure body of a message.
inline std::string failureBody(const std::string& message) {
  return "{\"message\":\"" + message + "\",\"ok\":false}\n";
}

}  // namespace brimal::api::test
