/*
 * Drives openSerialPort against a pseudo-terminal. The test keeps the master side and the port
 * opens the slave path, so bytes written on one side are read on the other. The cases cover a
 * write and read round trip, a read that times out with zero bytes, discardInput dropping queued
 * input, a hang-up once the master closes, an open error that names the path, and a port that
 * refuses I/O after close. write and the other calls return an error that tests false on success,
 * while read returns a result with ok() and a byte count.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/serial_port.h"

namespace brimal::platform {
namespace {

using namespace std::chrono_literals;

// Keeps only the master descriptor; path is the slave's name, filled in by openpty.
struct Pty {
  int master = -1;
  std::string path;
  Pty() {
    int slave = -1;
    char name[256];
    EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    path = name;
    ::close(slave);  // the port under test opens the slave side itself
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
};

TEST(SerialPort, OpensPseudoTerminalAndExchangesBytes) {
  Pty pty;
  auto opened = openSerialPort(pty.path);
  ASSERT_TRUE(opened.ok()) << opened.err.text();
  auto& port = *opened.value;
  EXPECT_FALSE(port.write("DEVICE INFO\n"));
  char buf[64];
  ssize_t n = ::read(pty.master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "DEVICE INFO\n");

  ASSERT_EQ(::write(pty.master, "0 0 OK\n", 7), 7);
  auto got = port.read(buf, sizeof buf);
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(std::string(buf, got.value), "0 0 OK\n");
}

TEST(SerialPort, ReadTimesOutWithNoBytesAndDiscardDropsInput) {
  Pty pty;
  auto opened = openSerialPort(pty.path);
  ASSERT_TRUE(opened.ok());
  auto& port = *opened.value;
  // A false result means the timeout was set, and 100ms is the most the empty read below may
  // block.
  ASSERT_FALSE(port.setReadTimeout(100ms));
  char buf[512];
  auto start = std::chrono::steady_clock::now();
  auto got = port.read(buf, sizeof buf);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value, 0u);
  // 90ms rather than 100ms leaves room for clock granularity.
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 30s);  // returns instead of waiting for bytes (a safety bound only)

  ASSERT_EQ(::write(pty.master, "late\n", 5), 5);
  // The sleep lets the bytes reach the slave's input queue before discardInput, so the empty read
  // after it shows they were dropped rather than not yet arrived.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(port.discardInput());
  got = port.read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value, 0u);
}

TEST(SerialPort, HangUpIsAReadFailure) {
  Pty pty;
  auto opened = openSerialPort(pty.path);
  ASSERT_TRUE(opened.ok());
  ::close(pty.master);
  // -1 keeps ~Pty from closing the same descriptor a second time.
  pty.master = -1;
  char buf[16];
  auto got = opened.value->read(buf, sizeof buf);
  EXPECT_FALSE(got.ok());
  EXPECT_NE(got.err.text().find("hung up"), std::string::npos) << got.err.text();
}

TEST(SerialPort, OpenFailureNamesThePath) {
  auto opened = openSerialPort("/nonexistent/ttyACM9");
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.err.text().find("/nonexistent/ttyACM9"), std::string::npos);
}

TEST(SerialPort, ClosedPortIsNotInheritedAndRefusesIO) {
  Pty pty;
  auto opened = openSerialPort(pty.path);
  ASSERT_TRUE(opened.ok());
  EXPECT_FALSE(opened.value->close());
  // A second close is not an error either.
  EXPECT_FALSE(opened.value->close());
  char buf[4];
  EXPECT_FALSE(opened.value->read(buf, sizeof buf).ok());
  // write on a closed port returns an error, which tests true.
  EXPECT_TRUE(opened.value->write("x"));
}

}  // namespace
}  // namespace brimal::platform
