// The permanent bias, offset and calibration files.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <korva/hostio.hpp>

#include "IMUNodeRules.hpp"
#include "korva_parameter.hpp"

namespace korva_imu {

namespace {

// The framework's writer: a crash leaves the old or the new file, and the folder is synced.
bool writeAtomically(const std::string& system_path, const std::string& text) {
  try {
    KorvaCommon::writeFileAtomically(korva::hostio::path(system_path), text, 0644);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

template <class T>
std::string joined(const T* values, size_t count) {
  std::ostringstream out;  // default format: six significant digits, like "%g"
  for (size_t i = 0; i < count; ++i) {
    if (i) out << ' ';
    out << values[i];
  }
  return out.str();
}

// The whitespace-separated words of a file; false when it is missing or cannot be used (then
// problem says why). The files are read at start, which is when a crashed write's temporary is
// cleared away.
bool readWords(const std::string& system_path, std::vector<std::string>& words, std::string* problem) {
  KorvaCommon::removeStaleParamTemporaries(korva::hostio::path(system_path));
  std::string text;
  const int error = korva::hostio::readStartFile(system_path, korva::hostio::kSmallFileLimit, text, problem);
  if (error == ENOENT && problem) problem->clear();
  if (error != 0) return false;
  std::istringstream file(text);
  for (std::string w; file >> w;) words.push_back(w);
  return true;
}

bool parseDouble(const std::string& word, double& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtod(word.c_str(), &end);
  // "nan" and "inf" parse, but would leave the filters NaN for the rest of the run.
  return end != word.c_str() && *end == '\0' && errno != ERANGE && std::isfinite(value);
}

// count doubles from the file into values, all or nothing.
bool loadDoubles(double* values, size_t count, const std::string& path, std::string* problem) {
  std::vector<std::string> words;
  if (!readWords(path, words, problem)) return false;
  if (words.size() < count) {
    if (problem) *problem = path + " holds " + std::to_string(words.size()) + " values, " + std::to_string(count) + " expected";
    return false;
  }
  std::vector<double> parsed(count);
  for (size_t i = 0; i < count; ++i) {
    if (!parseDouble(words[i], parsed[i])) {
      if (problem) *problem = path + ": value " + std::to_string(i + 1) + " '" + words[i] + "' is not a finite number";
      return false;
    }
  }
  std::copy(parsed.begin(), parsed.end(), values);
  return true;
}

}  // namespace

bool saveQuaternionToFile(const Eigen::Quaterniond& q, const std::string& path) {
  const double v[4] = {q.w(), q.x(), q.y(), q.z()};
  return allFinite(v, 4) && writeAtomically(path, joined(v, 4));
}

bool loadQuaternionFromFile(Eigen::Quaterniond& q, const std::string& path, std::string* problem) {
  double v[4];
  if (!loadDoubles(v, 4, path, problem)) return false;
  q = Eigen::Quaterniond(v[0], v[1], v[2], v[3]);
  return true;
}

bool saveEulerToFile(const std::array<double, 3>& v, const std::string& path) {
  return allFinite(v.data(), 3) && writeAtomically(path, joined(v.data(), 3));
}

bool loadEulerFromFile(std::array<double, 3>& v, const std::string& path, std::string* problem) {
  return loadDoubles(v.data(), 3, path, problem);
}

bool saveBiasToFile(const double* values, const std::string& path, int count) {
  if (count != 6 && count != 9) return writeAtomically(path, "");
  return allFinite(values, static_cast<size_t>(count)) &&
         writeAtomically(path, joined(values, static_cast<size_t>(count)));
}

bool loadBiasFromFile(double* values, const std::string& path, int count, std::string* problem) {
  if (count != 6 && count != 9) return false;
  return loadDoubles(values, static_cast<size_t>(count), path, problem);
}

bool saveCalibToFile(const std::vector<uint8_t>& bytes, const std::string& path) {
  std::vector<int> values(bytes.begin(), bytes.end());
  return writeAtomically(path, joined(values.data(), values.size()));
}

bool loadCalibFromFile(std::vector<uint8_t>& bytes, const std::string& path, int count, std::string* problem) {
  std::vector<std::string> words;
  if (count < 0 || !readWords(path, words, problem)) return false;
  if (words.size() < static_cast<size_t>(count)) {
    if (problem) *problem = path + " holds " + std::to_string(words.size()) + " values, " + std::to_string(count) + " expected";
    return false;
  }
  std::vector<uint8_t> parsed(static_cast<size_t>(count));
  for (size_t i = 0; i < parsed.size(); ++i) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(words[i].c_str(), &end, 10);
    if (end == words[i].c_str() || *end != '\0' || errno == ERANGE || v < 0 || v > 255) {
      if (problem) *problem = path + ": value " + std::to_string(i + 1) + " '" + words[i] + "' is not a byte";
      return false;
    }
    parsed[i] = static_cast<uint8_t>(v);
  }
  bytes = std::move(parsed);
  return true;
}

std::string readWholeFile(const std::string& path) {
  // A FIFO or a runaway file in its place must not hold the status loop: empty then.
  std::string text;
  korva::hostio::readStartFile(path, korva::hostio::kYamlFileLimit, text);
  return text;
}

}  // namespace korva_imu
