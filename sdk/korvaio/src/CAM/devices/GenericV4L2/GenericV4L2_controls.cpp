// Device query and report, format, size and control lists, control access.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <korva/hostio.hpp>

#include "CAM/devices/GenericV4L2/GenericV4L2.hpp"
#include "Util/Func.hpp"

namespace hio = korva::hostio;

namespace KorvaIO::CAM {

namespace {

// The kernel fills fixed-size byte arrays for names, and a name may take up the whole field
// without a terminator. strnlen stops at the first NUL or after n bytes, so the read stays inside
// the field.
std::string Text(const uint8_t* field, size_t n) {
  const char* c = reinterpret_cast<const char*>(field);
  return std::string(c, strnlen(c, n));
}

// ImageSizes stores 16-bit pairs, so widths and heights up to 65535 keep their value; this keeps
// the low 16 bits of the driver's 32-bit number.
uint16_t U16(uint32_t v) { return static_cast<uint16_t>(v); }

}  // namespace

// Refills the cached description of the device. Formats come before sizes because listImageSizes
// walks image_formats. True means that a descriptor was there, not that each query was answered.
bool GenericV4L2::open2() {
  const int d = fd();
  if (d < 0) return false;
  hio::ioctl(d, VIDIOC_QUERYCAP, &capability);
  // Zeroed first, so a query that fills in nothing leaves current_format with zeros. The type must
  // be set before the request, since it selects which of the device's formats is returned.
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  hio::ioctl(d, VIDIOC_G_FMT, &fmt);
  current_format = PixelFormat(fmt.fmt.pix);
  listImageFormats();
  listImageSizes();
  listControls();
  return true;
}

// Works from the cached members alone and sends no request, so control values are those read by
// the last open2, not the present ones.
void GenericV4L2::describe() const {
  // One write: a camera reopened now and then must not mix its description with other output.
  std::ostringstream out;
  out << "[v4l2_camera] Driver: " << Text(capability.driver, sizeof capability.driver) << "\n"
      << "[v4l2_camera] Version: " << capability.version << "\n"
      << "[v4l2_camera] Device: " << Text(capability.card, sizeof capability.card) << "\n"
      << "[v4l2_camera] Location: " << Text(capability.bus_info, sizeof capability.bus_info) << "\n"
      << "[v4l2_camera] Capabilities:\n"
      << "  Read/write: " << ((capability.capabilities & V4L2_CAP_READWRITE) ? "YES" : "NO") << "\n"
      << "  Streaming: " << ((capability.capabilities & V4L2_CAP_STREAMING) ? "YES" : "NO") << "\n";
  out << "Current pixel format: " << FourCC::toString(current_format.pixel_format) << " @ " << current_format.width
      << "x" << current_format.height << "\n";
  out << "Available pixel formats: \n";
  for (const auto& f : image_formats) out << "  " << FourCC::toString(f.pixel_format) << " - " << f.description << "\n";
  out << "Available controls: \n";
  for (const auto& c : controls) {
    out << "  " << c.name << " (" << c.type << ") = " << c.value << (c.inactive ? " [inactive]" : "") << "\n";
  }
  out << "Image Formats:\n";
  for (const auto& f : image_formats) {
    // std::hex stays in force on the stream until std::dec undoes it; without that, the next index
    // and flags would print in hexadecimal too. MJPG prints as 47504a4d, its four letters with the
    // last one first.
    out << "  Index: " << f.index << "\n  Type: " << f.type << "\n  Flags: " << f.flags
        << "\n  Description: " << f.description << "\n  Pixel Format: " << std::hex << f.pixel_format << std::dec
        << "\n-------------------------\n";
  }
  out << "\nImage Sizes:\n";
  for (const auto& [code, sizes] : image_sizes) {
    out << "Format: " << std::hex << code << std::dec << "\nImageSizeType: " << static_cast<int>(sizes.first) << "\n";
    // For stepwise and continuous formats these rows are not a choice of sizes but the minimum,
    // the maximum and, for stepwise, the increment.
    for (const auto& sz : sizes.second) out << "  Width: " << sz.first << ", Height: " << sz.second << "\n";
    out << "-------------------------\n";
  }
  const std::string text = out.str();
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size())).flush();
}

void GenericV4L2::listImageFormats() {
  image_formats.clear();
  v4l2_fmtdesc d{};
  d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The driver numbers formats from 0 and signals the end by failing the request, so the first
  // failure of whatever kind ends the list. Without a descriptor the list stays empty.
  while (hio::ioctl(fd(), VIDIOC_ENUM_FMT, &d) == 0) {
    image_formats.emplace_back(d);
    ++d.index;
  }
}

void GenericV4L2::listImageSizes() {
  image_sizes.clear();
  for (const auto& f : image_formats) {
    v4l2_frmsizeenum s{};
    s.index = 0;
    s.pixel_format = f.pixel_format;
    // The answer for index 0 also carries the size type, which decides how the rest is read. A
    // format that fails here, or has an unknown type, gets no entry in image_sizes.
    if (hio::ioctl(fd(), VIDIOC_ENUM_FRAMESIZES, &s) != 0) {
      std::cout << "Failed listing frame size " << std::endl;
      continue;
    }
    switch (s.type) {
      case V4L2_FRMSIZE_TYPE_DISCRETE: image_sizes[f.pixel_format] = listDiscreteImageSizes(s); break;
      case V4L2_FRMSIZE_TYPE_CONTINUOUS: image_sizes[f.pixel_format] = listContinuousImageSizes(s); break;
      case V4L2_FRMSIZE_TYPE_STEPWISE: image_sizes[f.pixel_format] = listStepwiseImageSizes(s); break;
      default: std::cout << "Frame size type not supported: " << s.type << std::endl;
    }
  }
}

// The argument arrives holding the answer for index 0, so that size is stored before the next is
// requested; a plain while loop would lose it. The copy keeps pixel_format for the further
// requests.
ImageSizes GenericV4L2::listDiscreteImageSizes(v4l2_frmsizeenum s) {
  ImageSizes out{ImageSizeType::DISCRETE, {}};
  do {
    out.second.emplace_back(U16(s.discrete.width), U16(s.discrete.height));
    ++s.index;
  } while (hio::ioctl(fd(), VIDIOC_ENUM_FRAMESIZES, &s) == 0);
  return out;
}

// The order of the three pairs is the contract with readers of image_sizes: minimum, maximum,
// step.
ImageSizes GenericV4L2::listStepwiseImageSizes(v4l2_frmsizeenum s) {
  const auto& w = s.stepwise;
  return {ImageSizeType::STEPWISE,
          {{U16(w.min_width), U16(w.min_height)}, {U16(w.max_width), U16(w.max_height)},
           {U16(w.step_width), U16(w.step_height)}}};
}

// V4L2 reports a continuous range through the same stepwise structure, with steps of 1, so just
// the minimum and maximum are kept.
ImageSizes GenericV4L2::listContinuousImageSizes(v4l2_frmsizeenum s) {
  const auto& w = s.stepwise;
  return {ImageSizeType::CONTINUOUS, {{U16(w.min_width), U16(w.min_height)}, {U16(w.max_width), U16(w.max_height)}}};
}

void GenericV4L2::listControls() {
  controls.clear();
  // Start from the first control the driver has, whatever its class.
  uint32_t next = V4L2_CTRL_FLAG_NEXT_CTRL;
  while (true) {
    // With the NEXT_CTRL flag the driver returns the first control whose id is above the one
    // given. Past the last one the query fails and yields an id of 0, which ends the loop, hence
    // the quiet call.
    Control c = queryControl(next, true);
    if (c.id == 0) break;
    // Must come before the disabled check: otherwise the continue would ask for the same disabled
    // control forever.
    next = c.id | V4L2_CTRL_FLAG_NEXT_CTRL;
    if (c.disabled) continue;
    v4l2_control v{};
    v.id = c.id;
    if (hio::ioctl(fd(), VIDIOC_G_CTRL, &v) == 0) {
      c.value = v.value;
    } else {
      // A control that can't be read stays in the list, with its default standing in for the
      // current value.
      std::cerr << "Warning: Unable to get current value for control: " << c.name << std::endl;
      c.value = c.default_value;
    }
    controls.push_back(std::move(c));
  }
}

Control GenericV4L2::queryControl(uint32_t id, bool quiet) {
  v4l2_queryctrl q{};
  q.id = id;
  Control c;
  if (hio::ioctl(fd(), VIDIOC_QUERYCTRL, &q) != 0) {
    if (!quiet) std::cout << "Failed querying control with ID: " << id << std::endl;
    return c;
  }
  if (q.type == V4L2_CTRL_TYPE_MENU) {
    // The 64-bit counter can step past a maximum of 2147483647 without overflow. Menus may have
    // gaps, and an index the driver refuses is left out: a range of 0 to 3 with no entry 2 gives
    // keys 0, 1 and 3.
    for (int64_t i = q.minimum; i <= q.maximum; ++i) {
      v4l2_querymenu m{};
      m.id = q.id;
      m.index = static_cast<uint32_t>(i);
      if (hio::ioctl(fd(), VIDIOC_QUERYMENU, &m) == 0) c.menu[static_cast<int>(i)] = Text(m.name, sizeof m.name);
    }
  }
  // Taken from the answer, because the id passed in may carry the NEXT_CTRL flag. It stays 0 on
  // the failure path above, and listControls relies on that.
  c.id = q.id;
  c.name = Text(q.name, sizeof q.name);
  c.type = q.type;
  c.minimum = q.minimum;
  c.maximum = q.maximum;
  c.default_value = q.default_value;
  c.disabled = q.flags & V4L2_CTRL_FLAG_DISABLED;
  c.inactive = q.flags & V4L2_CTRL_FLAG_INACTIVE;
  return c;
}

// Asks the driver rather than the cached list. A failed read returns 0, the same as a control
// whose value is 0; the printed line tells them apart.
int GenericV4L2::getControlValue(uint32_t id) const {
  v4l2_control v{};
  v.id = id;
  if (hio::ioctl(fd(), VIDIOC_G_CTRL, &v) != 0) {
    std::cout << "Failed getting value for control" << std::endl;
    return 0;
  }
  return v.value;
}

// The cached list serves to find a name for the message, with the number as fallback. The cached
// value is left as it was, so getControlValue is the way to see the new one.
bool GenericV4L2::setControlValue(uint32_t id, int value) {
  std::string name = "id " + std::to_string(id);
  for (const auto& c : controls)
    if (c.id == id) name = c.name;
  v4l2_control v{};
  v.id = id;
  v.value = value;
  const bool ok = hio::ioctl(fd(), VIDIOC_S_CTRL, &v) == 0;
  std::cout << (ok ? "Succesfully set value for control : " : "Failed setting value for control : ") << name
            << std::endl;
  return ok;
}

bool GenericV4L2::ChangeSetting(Setting setting, double fraction, KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        uint32_t id;
        switch (setting) {
          case Setting::BRIGHTNESS: id = V4L2_CID_BRIGHTNESS; break;
          case Setting::CONTRAST: id = V4L2_CID_CONTRAST; break;
          case Setting::SATURATION: id = V4L2_CID_SATURATION; break;
          case Setting::GAMMA: id = V4L2_CID_GAMMA; break;
          case Setting::WHITE_BALANCE_TEMPERATURE: id = V4L2_CID_WHITE_BALANCE_TEMPERATURE; break;
          default: throw std::runtime_error("Unknown camera setting");
        }
        v4l2_queryctrl q{};
        q.id = id;
        // The range is read from the driver at this moment, so the call doesn't depend on the
        // cached controls. EINVAL is V4L2's answer for a control the device lacks; other errors
        // are reported under the request's name.
        if (hio::ioctl(fd(), VIDIOC_QUERYCTRL, &q) != 0) {
          if (errno == EINVAL) throw std::runtime_error("Property is not supported");
          throw std::runtime_error("VIDIOC_QUERYCTRL");
        }
        if (q.flags & V4L2_CTRL_FLAG_DISABLED) throw std::runtime_error("Property is not supported");
        const int32_t span = q.maximum - q.minimum;
        v4l2_control v{};
        v.id = id;
        // Fraction 0 gives the minimum and 1 the maximum; the offset is cut toward zero before the
        // minimum is added. A range of -64 to 64 with 0.1 gives 12.8, cut to 12, hence -52.
        v.value = q.minimum + static_cast<int>(static_cast<double>(span) * fraction);
        if (hio::ioctl(fd(), VIDIOC_S_CTRL, &v) != 0) throw std::runtime_error("VIDIOC_S_CTRL");
      },
      response);
}

// Needs the capability that open2 reads. "Fake Test Camera" becomes "fake_test_camera". The cast
// to unsigned char matters because std::tolower is undefined for negative values, which bytes
// above 127 can be.
std::string GenericV4L2::getCameraName() {
  std::string name = Text(capability.card, sizeof capability.card);
  for (char& c : name) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace KorvaIO::CAM
