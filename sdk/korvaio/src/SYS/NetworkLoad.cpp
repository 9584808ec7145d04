#include "SYS/NetworkLoad.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <korva/hostio.hpp>

namespace KorvaIO::SYS {
namespace {

const std::list<std::string> identifiers = {"RXbytes", "RXpackets", "RXerrs",  "RXdrop",      "RXfifo",   "RXframe",
                                            "RXcompressed", "RXmulticast", "TXbytes", "TXpackets", "TXerrs",
                                            "TXdrop",  "TXfifo",    "TXcolls", "TXcarrier",   "TXcompressed"};

bool known(const std::string& name) {
  return std::find(identifiers.begin(), identifiers.end(), name) != identifiers.end();
}

std::string Format(unsigned long long count, const char* const units[4]) {
  // Unit chosen by the "more than 1024" steps; the value shown to two decimals, rounded.
  unsigned long long k = 0, m = 0, g = 0;
  if (count > 1024) k = count / 1024;
  if (k > 1024) m = k / 1024;
  if (m > 1024) g = m / 1024;
  int unit = g ? 3 : m ? 2 : k ? 1 : 0;
  if (unit == 0) return std::to_string(count) + units[0];
  // Whole units and the rounded remainder apart: count * 100 can exceed 64 bits, and the 32-bit
  // boards have no wider integer.
  const unsigned shift = 10 * static_cast<unsigned>(unit);
  const unsigned long long divisor = 1ull << shift;
  const unsigned long long hundredths =
      (count >> shift) * 100 + ((count & (divisor - 1)) * 100 + divisor / 2) / divisor;
  const unsigned long long whole = hundredths / 100;
  const unsigned frac = static_cast<unsigned>(hundredths % 100);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llu.%02u%s", whole, frac, units[unit]);
  return buf;
}

const char* const kByteUnits[4] = {"Byte", "kByte", "mByte", "gByte"};
const char* const kBitUnits[4] = {"Bit", "kBit", "mBit", "gBit"};

}  // namespace

std::shared_ptr<networkLoad::networkParser> networkLoad::networkParser::inst;

// The steady clock: the wall clock is set at boot and by the user, and a step back would hold
// the window shut (and the rates frozen) for as long as it stepped.
networkLoad::networkParser::networkParser()
    : time_stamp_(Clock::now() - std::chrono::milliseconds(2000)),
      time_before_(Clock::now()),
      previous_time_(time_before_) {}

std::shared_ptr<networkLoad::networkParser> networkLoad::networkParser::getNetworkParser() {
  static std::mutex create;
  std::lock_guard<std::mutex> g(create);
  if (!inst) inst = std::make_shared<networkParser>();
  return inst;
}

void networkLoad::networkParser::parse(const std::string& file, bool cached) {
  const auto now = Clock::now();
  const bool recent = time_stamp_ + std::chrono::milliseconds(1000) > now;
  if (recent && cached) {
    if (failed_) throw std::runtime_error("Failed to read " + file);
    return;
  }
  if (!recent) time_stamp_ = now;

  // Two header lines and one line per interface. A table that cannot be read gives no counters
  // (and no rates) until one can: the samples kept are not this moment's.
  std::string text;
  failed_ = true;
  if (!korva::hostio::readSmallFile(file, 64 * 1024, text)) throw std::runtime_error("Failed to read " + file);
  std::istringstream in(text);
  const auto opened = Clock::now();
  // Only the interfaces of this table: one that has gone has no counters now, not its last ones.
  Sample next;
  std::string line;
  for (int n = 0; std::getline(in, line); ++n) {
    if (n < 2) continue;
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    std::string name;
    for (char c : first)
      if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    Counters counters;
    auto id = identifiers.begin();
    std::string word;
    while (id != identifiers.end() && words >> word) {
      // The whole word is the count: "12abc" is no counter.
      size_t used = 0;
      const unsigned long long value =
          word.find_first_not_of("0123456789") == std::string::npos ? std::stoull(word, &used, 10) : 0;
      if (used != word.size()) throw std::invalid_argument("Not a counter in " + file + ": " + word);
      counters[*id++] = value;
    }
    next[name] = std::move(counters);
  }
  // A system always has its loopback interface: a table without any is not the kernel's.
  if (next.empty()) throw std::runtime_error("No interfaces in " + file);
  // Only a fully parsed table shifts the samples.
  failed_ = false;
  const bool first_read = previous_.empty() && current_.empty();
  previous_ = std::move(current_);
  previous_time_ = time_before_;
  current_ = std::move(next);
  time_before_ = opened;
  if (previous_.empty() || first_read) {
    previous_ = current_;
    previous_time_ = time_before_;
  }
}

std::list<std::string> networkLoad::networkParser::getNetworkDevices(std::string file) {
  parse(file, false);
  std::list<std::string> names;
  for (const auto& entry : current_) names.push_back(entry.first);
  return names;
}

const networkLoad::networkParser::Counters& networkLoad::networkParser::getEthObj(const std::string& device) const {
  return current_.at(device);
}

const networkLoad::networkParser::Counters& networkLoad::networkParser::getEthObjOld(
    const std::string& device) const {
  return previous_.at(device);
}

double networkLoad::networkParser::getSampleInterval() const {
  return std::chrono::duration<double>(time_before_ - previous_time_).count();
}

networkLoad::networkLoad(std::string file, std::string device) : file_(std::move(file)), device_(std::move(device)) {
  networkParser::getNetworkParser()->parse(file_, true);
}

std::list<std::string> networkLoad::scanNetworkDevices(const std::string& file) {
  return networkParser::getNetworkParser()->getNetworkDevices(file);
}

unsigned long long networkLoad::getParamSinceStartup(std::string name) {
  auto parser = networkParser::getNetworkParser();
  parser->parse(file_, true);
  const auto counters = parser->getEthObj(device_);
  if (!known(name)) throw std::runtime_error("invalid designator: " + name);
  return counters.at(name);
}

unsigned long long networkLoad::getParamPerSecond(std::string name) {
  auto parser = networkParser::getNetworkParser();
  parser->parse(file_, true);
  if (!known(name)) throw std::runtime_error("invalid designator: " + name);
  const unsigned long long now = parser->getEthObj(device_).at(name);
  const unsigned long long before = parser->getEthObjOld(device_).at(name);
  if (now == before) return 0;  // no traffic
  // A counter that went back (reset, or wrapped at 32 bits) tells no rate for this period.
  if (now < before) throw std::runtime_error(name + " of " + device_ + " went back: no rate until the next reading");
  const unsigned long long increase = now - before;
  const double seconds = parser->getSampleInterval();
  if (seconds < 0.001) return increase;
  return static_cast<unsigned long long>(static_cast<double>(increase) / seconds + 0.5);
}

std::string networkLoad::mapEnumToString(networkParam p) {
  if (p < 0 || static_cast<size_t>(p) >= identifiers.size()) throw std::out_of_range("networkParam");
  auto it = identifiers.begin();
  std::advance(it, static_cast<int>(p));
  return *it;
}

std::string networkLoad::getBytesString(unsigned long long bytes) { return Format(bytes, kByteUnits); }

std::string networkLoad::getBitsString(unsigned long long bytes) { return Format(bytes * 8, kBitUnits); }

std::string networkLoad::getBytesPerSeceondString(unsigned long long bytes) { return getBytesString(bytes) + "/s"; }

std::string networkLoad::getBitsPerSeceondString(unsigned long long bytes) { return getBitsString(bytes) + "/s"; }

}  // namespace KorvaIO::SYS
