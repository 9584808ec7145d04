#pragma once
// Parameter records (the program's copy of each ROS 2 parameter of its parameter file) and the
// parameter file's reading and writing.
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace KorvaCommon {

class KorvaParameter {
 public:
  virtual void set(std::string value);
  virtual void set(int value);
  virtual void setDouble(double value);
  virtual void setBool(bool value);
  virtual ~KorvaParameter() = default;

  std::string getType() { return type; }
  std::string getName() { return name; }

  std::string type;
  std::string name;
  std::string description;
};

class KorvaIntParameter : public KorvaParameter {
 public:
  KorvaIntParameter(std::string name, int min, int max, int value, std::string description);
  void set(int value) override;
  virtual int getValue() { return value; }
  virtual bool validate(int candidate);

  int min;
  int max;
  int value = 0;
};

class KorvaDoubleParameter : public KorvaParameter {
 public:
  KorvaDoubleParameter(std::string name, double min, double max, double value, std::string description);
  virtual void set(double value);
  virtual double getValue() { return value; }
  virtual bool validate(double candidate);

  double min;
  double max;
  double value = 0.0;
};

class KorvaBoolParameter : public KorvaParameter {
 public:
  KorvaBoolParameter(std::string name, bool value, std::string description);
  virtual void set(bool value);
  virtual bool getValue() { return value; }

  bool value = false;
};

class KorvaStringParameter : public KorvaParameter {
 public:
  KorvaStringParameter(std::string name, std::string value, std::string options_text, std::string description);
  void set(std::string value) override;
  virtual std::string getValue() { return value; }
  virtual bool validate(std::string candidate);

  std::string value;
  std::string options_text;
  char separator = '|';
  std::vector<std::string> options;
};

// Options text cut at every '|'; a trailing '|' gives a last empty option, "" gives one (a
// string record without options text takes any value all the same).
std::vector<std::string> splitOptions(const std::string& options_text, char separator = '|');

// "Valid options: a b " for "a|b"; an empty item after a final '|' is not listed.
std::string optionsConstraint(const std::string& options_text);

// The whole tree in block style, as the YAML library emits it.
std::string emitParamTree(const YAML::Node& tree);

// A file a program reads at start that is there but cannot be used: a read error, a folder, a
// FIFO or device, a size no valid file reaches. error is the errno korva::hostio::readRegularFile
// gave; what() is one line naming the file.
class UnreadableFile : public YAML::Exception {
 public:
  UnreadableFile(int error, const std::string& reason)
      : YAML::Exception(YAML::Mark::null_mark(), reason), error(error) {}
  int error;
};

// The YAML document of a file read at start (host path), read through korva::hostio's bounded
// non-blocking reader. Throws YAML::BadFile when nothing is there (as YAML::LoadFile does),
// UnreadableFile when what is there cannot be used, and the parser's exception for bad YAML.
YAML::Node loadYamlFile(const std::string& host_path);

// Replaces the file at path with text so that a crash or power cut leaves either the old or the
// new file, never a partial one: a temporary ".<name>.korva-XXXXXX" in the same folder, synced, renamed
// over the file, then the folder synced. The file keeps its mode and owner; a new file gets 0644, or
// mode when it is not negative (which also overrides an existing file's). Throws
// std::runtime_error with the reason on failure.
void writeFileAtomically(const std::string& path, const std::string& text, int mode = -1);

// Replaces the file at path with the tree so that a crash or power cut leaves either the old
// or the new file, never a partial one. Throws std::runtime_error with the reason on failure.
void writeParamFileAtomically(const std::string& path, const YAML::Node& tree);

// Removes the temporaries (".<name>.korva-XXXXXX") that writes cut short by a crash left beside the
// file at path. Each program calls it at start for the files it writes.
void removeStaleParamTemporaries(const std::string& path);

}  // namespace KorvaCommon
