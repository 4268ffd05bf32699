// A scripted UVC control channel: cameras with their strings and descriptors,
// replies per (request, selector), failures of the search, of opening and of
// single requests; it records every open, close and request byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "camera/uvc_backend.h"

namespace brimal::camera::testing {

using Bytes = std::vector<std::uint8_t>;

// How the camera answers one (request, selector).
struct FakeReply {
  Bytes bytes;                // a device-to-host reply; may be shorter than asked
  std::optional<Error> fail;  // the request fails with this error instead
};

struct FakeCamera {
  std::string product;
  std::string serial;
  std::uint8_t interfaceNumber = 0;
  std::optional<Bytes> descriptor;     // the configuration descriptor; absent when nullopt
  std::optional<Error> openFailure;    // opening fails with this error
  std::map<std::pair<std::uint8_t, std::uint8_t>, FakeReply> replies;  // by (bRequest, selector)
};

// One thing that happened on the channel.
struct FakeEvent {
  enum Kind { Open, Close, Request } kind;
  std::string camera;  // the location, "cam<i>"
  UvcSetup setup{};
  Bytes sent{};  // the data buffer as handed to the request
  std::chrono::milliseconds timeout{0};

  bool operator==(const FakeEvent&) const = default;
};

class FakeUvcBackend : public UvcBackend {
 public:
  std::vector<FakeCamera> cameras;
  int scanCode = 0;
  std::vector<FakeEvent> events;

  UvcScan listVideoControlInterfaces() override {
    UvcScan scan;
    scan.code = scanCode;
    if (scanCode != 0) return scan;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      scan.interfaces.push_back({cameras[i].product, cameras[i].serial, cameras[i].interfaceNumber,
                                 "cam" + std::to_string(i)});
    }
    return scan;
  }

  Result<std::unique_ptr<UvcDevice>> open(const UvcInterface& interface) override {
    std::size_t index = std::stoul(interface.location.substr(3));
    const FakeCamera& camera = cameras.at(index);
    if (camera.openFailure) return *camera.openFailure;
    events.push_back({FakeEvent::Open, interface.location});
    return std::unique_ptr<UvcDevice>(std::make_unique<Device>(*this, camera, interface.location));
  }

  std::vector<FakeEvent> requests() const {
    std::vector<FakeEvent> out;
    for (const auto& e : events) {
      if (e.kind == FakeEvent::Request) out.push_back(e);
    }
    return out;
  }

  // True when every open has its close.
  bool allClosed() const {
    int open = 0;
    for (const auto& e : events) open += e.kind == FakeEvent::Open ? 1 : e.kind == FakeEvent::Close ? -1 : 0;
    return open == 0;
  }

 private:
  class Device : public UvcDevice {
   public:
    Device(FakeUvcBackend& backend, const FakeCamera& camera, std::string location)
        : backend_(backend), camera_(camera), location_(std::move(location)) {}
    ~Device() override { backend_.events.push_back({FakeEvent::Close, location_}); }

    std::optional<std::vector<std::uint8_t>> configurationDescriptor() override { return camera_.descriptor; }

    Result<std::size_t> controlRequest(const UvcSetup& setup, std::span<std::uint8_t> data,
                                       std::chrono::milliseconds timeout) override {
      backend_.events.push_back(
          {FakeEvent::Request, location_, setup, Bytes(data.begin(), data.end()), timeout});
      auto it = camera_.replies.find({setup.bRequest, static_cast<std::uint8_t>(setup.wValue >> 8)});
      if (it == camera_.replies.end()) return Error("stall");
      if (it->second.fail) return *it->second.fail;
      if (setup.bRequest == kUvcSetCur) return data.size();
      std::size_t n = std::min(data.size(), it->second.bytes.size());
      std::copy_n(it->second.bytes.begin(), n, data.begin());
      return n;
    }

   private:
    FakeUvcBackend& backend_;
    const FakeCamera& camera_;
    std::string location_;
  };
};

// Little-endian bytes of a 32-bit value.
inline Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// Builds a configuration descriptor with its subordinate descriptors.
class ConfigBuilder {
 public:
  ConfigBuilder& raw(Bytes d) {
    body_.insert(body_.end(), d.begin(), d.end());
    return *this;
  }
  ConfigBuilder& interface(std::uint8_t number, std::uint8_t cls = 0x0E, std::uint8_t subclass = 0x01) {
    return raw({9, 0x04, number, 0, 0, cls, subclass, 0, 0});
  }
  // A VC_HEADER class-specific descriptor.
  ConfigBuilder& vcHeader() { return raw({13, 0x24, 0x01, 0x00, 0x01, 0x33, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01}); }
  ConfigBuilder& inputTerminal(std::uint8_t id, std::uint16_t type = 0x0201) {
    return raw({18, 0x24, 0x02, id, static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8), 0, 0, 0,
                0, 0, 0, 0, 0, 0, 3, 0x0A, 0x00});
  }
  ConfigBuilder& outputTerminal(std::uint8_t id, std::uint8_t source) {
    return raw({9, 0x24, 0x03, id, 0x01, 0x01, 0, source, 0});
  }
  // The whole descriptor; wTotalLength is the real length plus `extraTotal`.
  Bytes build(int extraTotal = 0, std::uint8_t configurationValue = 1) const {
    const std::uint8_t header[9] = {9, 0x02, 0, 0, 2, configurationValue, 0, 0x80, 0xFA};
    Bytes out(sizeof header + body_.size());
    std::copy(std::begin(header), std::end(header), out.begin());
    std::copy(body_.begin(), body_.end(), out.begin() + sizeof header);
    auto total = static_cast<std::uint16_t>(static_cast<int>(out.size()) + extraTotal);
    out[2] = static_cast<std::uint8_t>(total);
    out[3] = static_cast<std::uint8_t>(total >> 8);
    return out;
  }

 private:
  Bytes body_;
};

// A typical webcam: Video Control interface `vc` with Camera Terminal `terminal`,
// then its Video Streaming interface.
inline Bytes webcamConfig(std::uint8_t vc = 0, std::uint8_t terminal = 1) {
  return ConfigBuilder()
      .raw({8, 0x0B, vc, 2, 0x0E, 0x03, 0x00, 0x00})  // interface association
      .interface(vc)
      .vcHeader()
      .inputTerminal(terminal)
      .outputTerminal(static_cast<std::uint8_t>(terminal + 1), terminal)
      .interface(static_cast<std::uint8_t>(vc + 1), 0x0E, 0x02)
      .build();
}

}  // namespace brimal::camera::testing
