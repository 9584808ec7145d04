/*
 * Holds the simulated I2C, GPIO and CAN devices to the answers of the Linux interfaces they stand
 * in for, errno values included, and checks the helpers other tests lean on: the board root, the
 * median gap and the child program. The device tests put a fake behind a device path or an
 * interface name, go through the hio calls as a driver would, and compare the result with what the
 * fake or its peer reports. Steps inside a test build on each other: a selected address, a line's
 * level or a queued edge carries over to the next check, so their order matters.
 */
#include <fcntl.h>
#include <linux/gpio.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <korva/hostio.hpp>
#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/fake_can.hpp>
#include <korva/sim/fake_gpio.hpp>
#include <korva/sim/fake_i2c.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/wait.hpp>

namespace hio = korva::hostio;
using korva::sim::FakeGpioChip;
using korva::sim::FakeI2CBus;
using korva::sim::RegisterChip;

namespace {

// One SMBus transfer on the address last selected with I2C_SLAVE. d carries the data both ways;
// the result is the ioctl's own, so errno is still there for the caller to check.
int smbus(int fd, char rw, uint8_t cmd, int size, i2c_smbus_data* d) {
  i2c_smbus_ioctl_data a{static_cast<__u8>(rw), cmd, static_cast<__u32>(size), d};
  return hio::ioctl(fd, I2C_SMBUS, &a);
}

}  // namespace

TEST(FakeI2C, AnswersLikeI2cDev) {
  auto bus = FakeI2CBus::install("/dev/i2c-5");
  auto chip = std::make_shared<RegisterChip>();
  // Register r holds r + 100, so a value read back tells which register it came from: 103 is
  // register 3.
  for (int r = 0; r < 64; ++r) chip->set(static_cast<uint8_t>(r), static_cast<uint8_t>(r + 100));
  bus->attach(0x28, chip);

  const int fd = hio::open("/dev/i2c-5", O_RDWR);
  ASSERT_GE(fd, 0);
  // No address selected yet.
  i2c_smbus_data d{};
  EXPECT_EQ(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &d), -1);
  // Addresses have 7 bits, so 0x7f is the highest and 0x80 is refused.
  EXPECT_EQ(hio::ioctl(fd, I2C_SLAVE, 0x80ul), -1);
  ASSERT_EQ(hio::ioctl(fd, I2C_SLAVE, 0x28ul), 0);

  ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 3, I2C_SMBUS_BYTE_DATA, &d), 0);
  EXPECT_EQ(d.byte, 103);
  ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 4, I2C_SMBUS_WORD_DATA, &d), 0);
  // SMBus words go low byte first: register 4 gives the low byte, register 5 the high one.
  EXPECT_EQ(d.word, 104 | (105 << 8));
  d.byte = 7;
  ASSERT_EQ(smbus(fd, I2C_SMBUS_WRITE, 9, I2C_SMBUS_BYTE_DATA, &d), 0);
  EXPECT_EQ(chip->get(9), 7);

  // block[0] is the length, asked for on the way in and delivered on the way out; the data starts
  // at block[1]. Six bytes from register 10 therefore end with register 15, 115, in block[6].
  d.block[0] = 6;
  ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 10, I2C_SMBUS_I2C_BLOCK_DATA, &d), 0);
  EXPECT_EQ(d.block[0], 6);
  EXPECT_EQ(d.block[1], 110);
  EXPECT_EQ(d.block[6], 115);
  d.block[0] = 3;  // ignored: the broken size always reads 32
  ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_I2C_BLOCK_BROKEN, &d), 0);
  EXPECT_EQ(d.block[0], 32);
  EXPECT_EQ(d.block[32], 131);

  // Plain write sets the pointer, plain read follows it.
  const uint8_t wr[] = {20, 1, 2};
  // The first byte is the register, the rest is data for it and those after it: 1 goes to register
  // 20, 2 to register 21. The one-byte write below only moves the pointer back to 20, so the read
  // finds the 1.
  EXPECT_EQ(hio::write(fd, wr, 3), 3);
  EXPECT_EQ(chip->get(21), 2);
  EXPECT_EQ(hio::write(fd, wr, 1), 1);
  uint8_t rd[2] = {};
  EXPECT_EQ(hio::read(fd, rd, 2), 2);
  EXPECT_EQ(rd[0], 1);

  // Combined messages.
  uint8_t reg = 5, out[2] = {};
  // A write of the register number and then a read, in one call. Each message carries its own
  // address, and success returns the number of messages, not 0. From register 5 the second byte is
  // register 6, 106.
  i2c_msg msgs[2] = {{0x28, 0, 1, &reg}, {0x28, I2C_M_RD, 2, out}};
  i2c_rdwr_ioctl_data rdwr{msgs, 2};
  EXPECT_EQ(hio::ioctl(fd, I2C_RDWR, &rdwr), 2);
  EXPECT_EQ(out[1], 106);

  // Absent chip NACKs; an injected fault wins over a present chip.
  ASSERT_EQ(hio::ioctl(fd, I2C_SLAVE, 0x29ul), 0);
  EXPECT_EQ(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &d), -1);
  EXPECT_EQ(errno, ENXIO);
  bus->set_fault(0x28, EIO);
  ASSERT_EQ(hio::ioctl(fd, I2C_SLAVE, 0x28ul), 0);
  EXPECT_EQ(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &d), -1);
  EXPECT_EQ(errno, EIO);

  const auto log = bus->transactions();
  ASSERT_FALSE(log.empty());
  // Failed transfers are logged too, with the errno value as a positive result.
  EXPECT_EQ(log.back().result, EIO);

  // Without recording the bus works the same and keeps nothing.
  bus->set_fault(0x28, 0);
  bus->clear_transactions();
  bus->set_recording(false);
  ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &d), 0);
  EXPECT_TRUE(bus->transactions().empty());
  hio::close(fd);
  hio::fake::clear();
}

TEST(FakeGpio, LineHandlesReadAndDrive) {
  auto chip = FakeGpioChip::install("/dev/gpiochip7", 16, "pinctrl");
  chip->set_input(8, true);
  const int fd = hio::open("/dev/gpiochip7", O_RDONLY);
  ASSERT_GE(fd, 0);

  gpiochip_info info{};
  ASSERT_EQ(hio::ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info), 0);
  // The name is the last part of the installed path, the label the one given to install.
  EXPECT_STREQ(info.name, "gpiochip7");
  EXPECT_STREQ(info.label, "pinctrl");
  EXPECT_EQ(info.lines, 16u);

  gpiohandle_request in{};
  in.lineoffsets[0] = 8;
  in.flags = GPIOHANDLE_REQUEST_INPUT;
  std::strcpy(in.consumer_label, "unnamed");
  in.lines = 1;
  ASSERT_EQ(hio::ioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, &in), 0);
  gpiohandle_data data{};
  ASSERT_EQ(hio::ioctl(in.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data), 0);
  EXPECT_EQ(data.values[0], 1);
  EXPECT_EQ(hio::ioctl(in.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data), -1);  // input line
  EXPECT_EQ(errno, EPERM);

  // Busy until released; line info shows the consumer.
  gpiohandle_request again = in;
  EXPECT_EQ(hio::ioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, &again), -1);
  EXPECT_EQ(errno, EBUSY);
  gpioline_info li{};
  li.line_offset = 8;
  ASSERT_EQ(hio::ioctl(fd, GPIO_GET_LINEINFO_IOCTL, &li), 0);
  EXPECT_STREQ(li.consumer, "unnamed");
  hio::close(in.fd);
  EXPECT_EQ(chip->open_handles(), 0u);

  gpiohandle_request out{};
  out.lineoffsets[0] = 3;
  out.flags = GPIOHANDLE_REQUEST_OUTPUT;
  out.default_values[0] = 1;
  out.lines = 1;
  ASSERT_EQ(hio::ioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, &out), 0);
  EXPECT_TRUE(chip->value(3));
  data.values[0] = 0;
  ASSERT_EQ(hio::ioctl(out.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data), 0);
  EXPECT_FALSE(chip->value(3));

  chip->set_fault(GPIOHANDLE_SET_LINE_VALUES_IOCTL, EIO);
  EXPECT_EQ(hio::ioctl(out.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data), -1);
  EXPECT_EQ(errno, EIO);
  out.lineoffsets[0] = 16;
  EXPECT_EQ(hio::ioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, &out), -1);
  EXPECT_EQ(errno, EINVAL);
  hio::close(fd);
  hio::fake::clear();
}

TEST(FakeCan, AnswersLikeARawSocket) {
  using namespace std::chrono_literals;
  korva::sim::FakeCanBus bus("can0");
  const int fd = hio::socket(PF_CAN, SOCK_RAW, CAN_RAW);
  ASSERT_GE(fd, 0);
  // The test's end of the first socket opened: what is written to fd can be read here, and the
  // other way round.
  const int peer = bus.peer(0, 1s);
  ASSERT_GE(peer, 0);

  can_frame frame{};
  frame.can_id = 3;
  frame.can_dlc = 1;
  // Cleared so that a value left by an earlier call cannot pass for this one's ENXIO.
  errno = 0;
  EXPECT_EQ(hio::write(fd, &frame, sizeof frame), -1);  // not bound yet
  EXPECT_EQ(errno, ENXIO);

  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "can1");
  EXPECT_EQ(hio::ioctl(fd, SIOCGIFINDEX, &ifr), -1);
  EXPECT_EQ(errno, ENODEV);
  std::strcpy(ifr.ifr_name, "can0");
  ASSERT_EQ(hio::ioctl(fd, SIOCGIFINDEX, &ifr), 0);
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  // One past the index just looked up, so it names no interface.
  addr.can_ifindex = ifr.ifr_ifindex + 1;
  EXPECT_EQ(hio::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), -1);
  EXPECT_EQ(errno, ENODEV);
  addr.can_ifindex = ifr.ifr_ifindex;
  ASSERT_EQ(hio::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // A raw CAN socket takes whole can_frame structures, so 8 bytes are too few.
  EXPECT_EQ(hio::write(fd, &frame, 8), -1);
  EXPECT_EQ(errno, EINVAL);
  // Marks the good frame: the two refused writes had 0 here, so the comparison below also shows
  // that neither of them reached the peer. The empty read after it shows that the frame came just
  // once.
  frame.data[0] = 0x91;
  ASSERT_EQ(hio::write(fd, &frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
  can_frame got{};
  ASSERT_TRUE(korva::sim::readCanFrame(peer, got, 1s));
  EXPECT_EQ(std::memcmp(&got, &frame, sizeof frame), 0);
  EXPECT_FALSE(korva::sim::readCanFrame(peer, got, 50ms));

  frame.can_id = 0x141;
  ASSERT_TRUE(korva::sim::writeCanFrame(peer, frame));
  ASSERT_EQ(hio::read(fd, &got, sizeof got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got.can_id, 0x141u);
  EXPECT_EQ(hio::close(fd), 0);
}

TEST(FakeCan, BoardWithoutTheInterface) {
  korva::sim::FakeCanBus bus("");
  const int fd = hio::socket(PF_CAN, SOCK_RAW, CAN_RAW);
  // Opening the socket still works without the interface; only the index lookup fails.
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "can0");
  EXPECT_EQ(hio::ioctl(fd, SIOCGIFINDEX, &ifr), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(hio::socket(PF_CAN, SOCK_DGRAM, CAN_RAW), -1);
  hio::close(fd);
}

TEST(FakeGpio, LineEventsQueueEdgesUntilRead) {
  auto chip = FakeGpioChip::install("/dev/gpiochip7", 16);
  chip->set_input(8, true);
  const int fd = hio::open("/dev/gpiochip7", O_RDONLY);
  ASSERT_GE(fd, 0);
  auto readable = [](int efd) {
    pollfd p{efd, POLLIN, 0};
    // A zero timeout makes poll report the present state without waiting.
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  };

  gpioevent_request req{};
  req.lineoffset = 8;
  req.handleflags = GPIOHANDLE_REQUEST_INPUT;
  req.eventflags = GPIOEVENT_REQUEST_BOTH_EDGES;
  std::strcpy(req.consumer_label, "krv_consumer");
  ASSERT_EQ(hio::ioctl(fd, GPIO_GET_LINEEVENT_IOCTL, &req), 0);
  const int efd = req.fd;
  EXPECT_FALSE(readable(efd));
  gpioevent_data ev[4]{};
  // An empty queue answers EAGAIN at once instead of blocking. The line was already high at the
  // request, and that level counts as no event.
  EXPECT_EQ(hio::read(efd, ev, sizeof ev), -1);
  EXPECT_EQ(errno, EAGAIN);

  // Press, release, and a level set twice (no edge).
  chip->set_input(8, false);
  chip->set_input(8, true);
  chip->set_input(8, true);
  EXPECT_TRUE(readable(efd));
  gpiohandle_data level{};
  // The event descriptor also tells the present level, high after the release, and asking for it
  // takes nothing off the queue.
  ASSERT_EQ(hio::ioctl(efd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &level), 0);
  EXPECT_EQ(level.values[0], 1);
  // A buffer one byte short of a record is refused, and the event stays queued: the next read
  // still gets the falling edge.
  EXPECT_EQ(hio::read(efd, ev, sizeof ev[0] - 1), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(hio::read(efd, ev, sizeof ev[0]), static_cast<ssize_t>(sizeof ev[0]));
  EXPECT_EQ(ev[0].id, static_cast<__u32>(GPIOEVENT_EVENT_FALLING_EDGE));
  EXPECT_TRUE(readable(efd));
  // There is room for four records, but one is left, and the read returns just that one.
  ASSERT_EQ(hio::read(efd, ev, sizeof ev), static_cast<ssize_t>(sizeof ev[0]));
  EXPECT_EQ(ev[0].id, static_cast<__u32>(GPIOEVENT_EVENT_RISING_EDGE));
  EXPECT_FALSE(readable(efd));

  // At most 16 pending; the rest of a burst is lost, as on the kernel's queue.
  for (int i = 0; i < 20; ++i) chip->set_input(8, i % 2 == 1);
  size_t records = 0;
  // ev holds four records, so the 16 take several reads; the loop ends when the empty queue makes
  // read return -1.
  for (ssize_t n; (n = hio::read(efd, ev, sizeof ev)) > 0;) records += static_cast<size_t>(n) / sizeof ev[0];
  EXPECT_EQ(records, 16u);

  // The line is busy until the event file goes; then it is free again.
  gpiohandle_request in{};
  in.lineoffsets[0] = 8;
  in.flags = GPIOHANDLE_REQUEST_INPUT;
  in.lines = 1;
  EXPECT_EQ(hio::ioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, &in), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(chip->line(8).consumer, "krv_consumer");
  hio::close(efd);
  EXPECT_EQ(chip->open_handles(), 0u);
  EXPECT_FALSE(chip->line(8).requested);

  // Only the requested edges; output lines and unknown flags are refused.
  req.eventflags = GPIOEVENT_REQUEST_FALLING_EDGE;
  ASSERT_EQ(hio::ioctl(fd, GPIO_GET_LINEEVENT_IOCTL, &req), 0);
  // The burst ended with i = 19, high, so this is a falling edge. The rise after it was not asked
  // for, and the read returns a single record despite the larger buffer.
  chip->set_input(8, false);
  chip->set_input(8, true);
  ASSERT_EQ(hio::read(req.fd, ev, sizeof ev), static_cast<ssize_t>(sizeof ev[0]));
  EXPECT_EQ(ev[0].id, static_cast<__u32>(GPIOEVENT_EVENT_FALLING_EDGE));
  hio::close(req.fd);
  // Each pair breaks one rule: an output line with valid edges, then an input line with an unknown
  // edge flag. The line was released just above, so the refusal is EINVAL and not EBUSY.
  for (auto [handleflags, eventflags] : {std::pair<uint32_t, uint32_t>{GPIOHANDLE_REQUEST_OUTPUT, GPIOEVENT_REQUEST_BOTH_EDGES},
                                         {GPIOHANDLE_REQUEST_INPUT, 0x10u}}) {
    req.handleflags = handleflags;
    req.eventflags = eventflags;
    EXPECT_EQ(hio::ioctl(fd, GPIO_GET_LINEEVENT_IOCTL, &req), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  hio::close(fd);
  hio::fake::clear();
}

TEST(BoardRootFixture, SetsRootAndCleansUp) {
  std::string dir;
  // A value from before the fixture, to see that it is put back and not just unset.
  setenv("KORVA_ROOT", "/previous", 1);
  {
    korva::sim::BoardRoot root;
    // Kept outside the block, since the directory's removal is checked after root is gone.
    dir = root.dir();
    EXPECT_EQ(hio::root(), dir);
    root.write("/etc/machine-id", "0123\n");
    EXPECT_EQ(root.read("/etc/machine-id"), "0123\n");
    EXPECT_EQ(hio::path("/etc/machine-id"), dir + "/etc/machine-id");
    root.symlink("/proc", "/proc");
    // Seen through the link, so it also shows that the link leads to the real /proc.
    EXPECT_TRUE(root.exists("/proc/self"));
    root.mkfifo("/sys/class/leds/led-user/brightness");
    EXPECT_TRUE(root.exists("/sys/class/leds/led-user/brightness"));
  }
  EXPECT_STREQ(std::getenv("KORVA_ROOT"), "/previous");
  EXPECT_NE(access(dir.c_str(), F_OK), 0);
  unsetenv("KORVA_ROOT");
}

// The timing checks of the end-to-end tests rest on this.
TEST(MedianGap, OfTheGapsFromTheFirstIndexOn) {
  using namespace std::chrono_literals;
  // The time stamps are built from offsets to this one, so nothing sleeps and the gaps are exact.
  const auto t0 = korva::sim::Clock::now();
  struct Case {
    std::vector<std::chrono::milliseconds> offsets;
    // A gap needs the stamps at first and first + 1. With fewer, or with first past the end, the
    // result is -1.
    size_t first;
    std::chrono::milliseconds median;
  } cases[] = {
      {{0ms, 100ms, 150ms, 400ms}, 0, 100ms},  // gaps 100, 50, 250
      {{0ms, 500ms, 510ms, 530ms}, 1, 20ms},   // the first gap left out: 10, 20
      {{0ms, 30ms}, 0, 30ms},
      {{0ms}, 0, -1ms},
      {{0ms, 10ms}, 1, -1ms},
      {{}, 3, -1ms},
  };
  for (const Case& c : cases) {
    std::vector<korva::sim::Clock::time_point> at;
    for (auto o : c.offsets) at.push_back(t0 + o);
    EXPECT_EQ(korva::sim::medianGap(at, c.first), c.median) << c.offsets.size() << " from " << c.first;
  }
}

// A program under test holds no descriptor of the test's (its DDS sockets would pass for the
// program's own), only its standard streams.
TEST(Program, StartsWithOnlyItsStandardStreams) {
  using namespace std::chrono_literals;
  // Opened without SOCK_CLOEXEC, so it would live on across exec if the child did not close it.
  const int inherited = socket(AF_INET, SOCK_DGRAM, 0);  // as a DDS library opens them
  ASSERT_GE(inherited, 0);
  const std::string fds = "0 1 2 " + std::to_string(inherited);
  // $$ is the shell's own process id, so it lists which of these descriptors it holds itself. The
  // closing true keeps the exit code 0 when the last number is not open, as is hoped for here.
  korva::sim::Program sh({"/bin/sh", "-c", "for n in " + fds + "; do [ -e /proc/$$/fd/$n ] && echo $n; done; true"});
  EXPECT_EQ(korva::sim::exitCode(sh.wait(5s)), 0);
  close(inherited);
  // wait gives the reader up to a second to take in the rest of the output, so it can be compared
  // right away.
  EXPECT_EQ(sh.output(), "0\n1\n2\n");
}
