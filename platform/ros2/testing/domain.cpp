#include "korva_ros2_testing/domain.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace korva_ros2_testing
{

int claim_domain()
{
  setenv("ROS_LOCALHOST_ONLY", "1", 1);
  // A test program started by another test shares its parent's domain; an id exported in
  // the user's shell is not ours to share with the other tests running beside this one.
  if (const char * set = std::getenv("KORVA_TEST_DOMAIN"); set && *set) {
    setenv("ROS_DOMAIN_ID", set, 1);
    return std::atoi(set);
  }
  const std::string dir = "/tmp/korva-ros-domains";
  mkdir(dir.c_str(), 0777);
  // Start at a pid-dependent id so parallel processes rarely contend for the same file.
  const int span = 100;
  const int start = static_cast<int>(getpid()) % span;
  for (int k = 0; k < span; ++k) {
    const int id = 100 + (start + k) % span;
    const std::string path = dir + "/" + std::to_string(id) + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      continue;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Held (fd left open) until the process ends; children inherit the id, not the lock.
      setenv("ROS_DOMAIN_ID", std::to_string(id).c_str(), 1);
      setenv("KORVA_TEST_DOMAIN", std::to_string(id).c_str(), 1);
      return id;
    }
    close(fd);
  }
  return -1;
}

}  // namespace korva_ros2_testing
