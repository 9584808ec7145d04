// The participant's UDP sockets: large enough for a camera frame in flight, never more than the
// kernel allows, and what a profile sets kept, on loopback only and on a network alike; the
// builtin shared-memory segment (all of it in memory) stays as Fast DDS sizes it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

namespace
{

struct Buffers
{
  int receive = 0, send = 0;
};

// What the kernel holds for each UDP socket of this process (twice what was asked).
std::vector<Buffers> udp_sockets()
{
  std::vector<Buffers> found;
  for (const auto & entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int type = 0, domain = 0;
    socklen_t len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) {
      continue;
    }
    len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_INET) {
      continue;
    }
    Buffers b;
    len = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &b.receive, &len);
    len = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &b.send, &len);
    found.push_back(b);
  }
  return found;
}

int kernel_limit(const char * name)
{
  int v = 0;
  std::ifstream(std::string("/proc/sys/net/core/") + name) >> v;
  return v;
}

// Bytes of the shared-memory segments this process maps (its own, when alone).
size_t shared_memory_segments()
{
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find("/dev/shm/fastrtps_");
    if (at != std::string::npos && line.find("port", at) == std::string::npos) {
      files.insert(line.substr(at));
    }
  }
  size_t bytes = 0;
  for (const auto & f : files) {
    bytes += std::filesystem::file_size(f);
  }
  return bytes;
}

// 4 MiB, or what the kernel lets a socket have.
int ours(const char * limit) {return std::min(4 << 20, kernel_limit(limit));}

const char * kLoopbackPeers =
  "      <builtin>\n"
  "        <metatrafficUnicastLocatorList><locator><udpv4><address>127.0.0.1</address>"
  "</udpv4></locator></metatrafficUnicastLocatorList>\n"
  "        <initialPeersList><locator><udpv4><address>127.0.0.1</address></udpv4></locator>"
  "</initialPeersList>\n"
  "      </builtin>\n"
  "      <defaultUnicastLocatorList><locator><udpv4><address>127.0.0.1</address></udpv4>"
  "</locator></defaultUnicastLocatorList>\n";

std::string profile(bool sizes)
{
  return std::string(
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
    "<profiles xmlns=\"http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles\">\n"
    "  <participant profile_name=\"board\" is_default_profile=\"true\">\n"
    "    <rtps>\n") +
         (sizes ? "      <sendSocketBufferSize>524288</sendSocketBufferSize>\n"
         "      <listenSocketBufferSize>1048576</listenSocketBufferSize>\n" : "") +
         kLoopbackPeers +
         "    </rtps>\n"
         "  </participant>\n"
         "</profiles>\n";
}

}  // namespace

TEST(SocketBuffers, LargeUnlessTheProfileSaysOtherwise)
{
  struct Case
  {
    const char * name;
    bool localhost_only;
    bool profile_sizes;
    int receive, send;  // as asked
    size_t segment;  // at most, with Fast DDS's overhead
  };
  const size_t overhead = 64 << 10;
  const Case cases[] = {
    {"loopback only", true, false, ours("rmem_max"), ours("wmem_max"), 0},
    {"loopback only, profile's sizes", true, true, 1048576, 524288, 0},
    {"builtin transports", false, false, ours("rmem_max"), ours("wmem_max"), (512 << 10) + overhead},
    {"builtin transports, profile's sizes", false, true, 1048576, 524288, 2 * 1048576 + overhead},
  };
  const auto dir = std::filesystem::temp_directory_path() /
    ("korva_socket_buffers_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / "profile.xml";
    // A profile in every case: off loopback it keeps discovery on 127.0.0.1.
    std::ofstream(file) << profile(c.profile_sizes);
    // Each case in a process of its own: Fast DDS reads the profile once per process.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("FASTRTPS_DEFAULT_PROFILES_FILE", file.c_str(), 1);
      setenv("ROS_LOCALHOST_ONLY", c.localhost_only ? "1" : "0", 1);
      rclcpp::init(0, nullptr);
      auto node = std::make_shared<rclcpp::Node>("socket_buffers");
      int receiving = 0, sending = 0, other = 0;
      for (const auto & b : udp_sockets()) {
        // Fast DDS sizes a receiving socket's receive side and a sending socket's send side.
        if (b.receive == 2 * c.receive) {
          ++receiving;
        } else if (b.send == 2 * c.send) {
          ++sending;
        } else {
          ++other;
          std::fprintf(stderr, "socket with receive %d, send %d\n", b.receive, b.send);
        }
      }
      const size_t segment = shared_memory_segments();
      if (segment > c.segment) {
        std::fprintf(stderr, "shared-memory segments of %zu bytes\n", segment);
      }
      node.reset();
      rclcpp::shutdown();
      _exit(receiving >= 2 && sending >= 1 && other == 0 && segment <= c.segment ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  std::filesystem::remove_all(dir);
}
