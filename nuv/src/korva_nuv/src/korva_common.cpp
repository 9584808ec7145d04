/*
 * Holds a log that goes to ROS 2 and to a rotated file, a folder copy that gathers its failures, a
 * locked holder for a reload callback, and a parameter manager that keeps a YAML file, typed
 * records and ROS 2 parameters in step. The manager loads the file into records and declares them;
 * later sets are checked and stored by apply, then written by commit, which puts the old values
 * back when the write fails. A changed value raises a flag that the reload thread turns into a
 * callback. mutex_ guards the shared state and must be free while declaring, since that calls
 * apply.
 */
#include "korva_common.hpp"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include <rcl_interfaces/msg/floating_point_range.hpp>
#include <rcl_interfaces/msg/integer_range.hpp>
#include <rcl_interfaces/msg/parameter_descriptor.hpp>
#include <rcl_interfaces/msg/parameter_type.hpp>

#include <korva/hostio.hpp>

namespace KorvaCommon {

// ---------------------------------------------------------------------------------------------
// Log manager

std::string logBackupPath(const std::string& path) {
  // Same rule as spdlog's rotating sink: the index goes before the extension.
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // A dot counts as an extension only inside the file name and not as its first character.
  // "/log/k8.log" gives "/log/k8.1.log", while "/a.b/log" (dot in the folder) and "/log/.hidden"
  // (dot right after the slash) just get ".1" at the end.
  if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot <= slash + 1)) {
    return path + ".1";
  }
  return path.substr(0, dot) + ".1" + path.substr(dot);
}

namespace {

// The program's log file, rotated as spdlog's rotating file sink does (the message that would
// pass the limit starts the new file, the former one becomes the backup). A file that cannot be
// rotated or opened (a log folder remounted read-only after an error, a full card) is told once
// on standard error, and the program runs on without it: its messages still reach ROS 2, and the
// file is tried again at the next rotation, which comes as if the lines had been written.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(std::string host_path, std::string label, std::size_t max_size)
      : host_path_(std::move(host_path)), label_(std::move(label)), max_size_(max_size) {
    rotate();
  }
  ~LogFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A line longer than the whole limit is still written when nothing has been counted yet, since
    // rotating again would gain no room. With a limit of 100, 90 bytes counted and a line of 20,
    // the sum of 110 rotates first and size_ then restarts at 20.
    if (size_ > 0 && size_ + line.size() > max_size_) {
      rotate();
      size_ = 0;
    }
    // Counted before fd_ is looked at. Counted after it, size_ would stay at 0 while there is no
    // file, and rotate would not be called again to try for one.
    size_ += line.size();
    if (fd_ < 0) return;
    // write may take only part of the line, so the loop goes on from the first byte not yet
    // written. A signal that interrupts it before any byte went out is no failure and the same
    // bytes are tried again.
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        tell("cannot be written", errno);
        return;
      }
      done += static_cast<std::size_t>(n);
    }
    // A whole line went out, so the next failure is news again and tell may report it.
    told_ = false;
  }
  void flush_() override {}  // every line is written whole as it comes

 private:
  // Leaves fd_ at -1 on every failure, which is what makes sink_it_ skip the writing. The
  // constructor calls it too, so a former run's file is moved away before the first line.
  void rotate() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    struct stat st {};
    const std::string backup = logBackupPath(host_path_);
    // lstat looks at the entry itself, so a symbolic link is renamed as a link and its target is
    // left alone, even when it points nowhere. No entry at all skips the rename. rename replaces
    // an older backup, so one backup is kept.
    if (::lstat(host_path_.c_str(), &st) == 0 && ::rename(host_path_.c_str(), backup.c_str()) != 0) {
      return tell("cannot be rotated", errno);
    }
    std::error_code ec;
    // The result in ec is not looked at: when the folder could not be made, the open below fails
    // and tells the reason.
    std::filesystem::create_directories(std::filesystem::path(host_path_).parent_path(), ec);
    // Not blocking, so a FIFO standing there cannot hang the program; only a file is written.
    const int fd = ::open(host_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                          0644);
    if (fd < 0) return tell("cannot be opened", errno);
    // The check is made on the open descriptor, not on the path, so it concerns the very file that
    // would be written. errno means nothing for a file of the wrong kind, hence the fixed EINVAL.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return tell("cannot be opened", EINVAL);
    }
    fd_ = fd;
    told_ = false;
  }
  // Goes to standard error and not through the logger, which would come back into this sink while
  // sink_it_ runs under its mutex. told_ keeps a lasting failure to one message until a rotation
  // or a whole line succeeds.
  void tell(const char* what, int error) {
    if (told_) return;
    told_ = true;
    const std::string line = "Log file " + label_ + " " + what + ": " + std::strerror(error) +
                             "; running without it until the next rotation\n";
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size())).flush();
  }

  const std::string host_path_;
  const std::string label_;
  const std::size_t max_size_;
  // Bytes of formatted lines since the last rotation, whether or not they reached a file.
  std::size_t size_ = 0;
  int fd_ = -1;
  bool told_ = false;
};

}  // namespace

KorvaLogManager::KorvaLogManager(std::shared_ptr<rclcpp::Node> node, std::string path)
    : node(std::move(node)), path(std::move(path)) {
  // Refuse a second manager before touching the files the first one writes.
  if (spdlog::get("korva_logger")) {
    throw spdlog::spdlog_ex("logger with name 'korva_logger' already exists");
  }
  // The previous run's log (the last words of a crashed run) takes the backup slot.
  auto sink = std::make_shared<LogFileSink>(korva::hostio::path(this->path), this->path,
                                            static_cast<std::size_t>(max_file_size));
  logger = std::make_shared<spdlog::logger>("korva_logger", std::move(sink));
  spdlog::register_logger(logger);
  // spdlog starts a logger at info, which would drop what ROSDEBUG sends to the file.
  logger->set_level(spdlog::level::trace);
  // this-> matters here and for the sink above: the parameter of the same name hides the member
  // and has already been moved from.
  std::cout << "Log Manager Path " << this->path << std::endl;
}

// Sends the message to ROS 2 under the node's name when there is a node, and to the file either
// way.
void KorvaLogManager::log(int severity, const std::string& message) {
  if (node) {
    // The message is passed as an argument of "%s", so a percent sign in it is printed and not
    // taken as a format.
    RCUTILS_LOG_COND_NAMED(severity, RCUTILS_LOG_CONDITION_EMPTY, RCUTILS_LOG_CONDITION_EMPTY,
                           node->get_logger().get_name(), "%s", message.c_str());
  }
  // A severity not listed below, such as fatal, is written to the file as an error.
  spdlog::level::level_enum level = spdlog::level::err;
  switch (severity) {
    case RCUTILS_LOG_SEVERITY_DEBUG: level = spdlog::level::debug; break;
    case RCUTILS_LOG_SEVERITY_INFO: level = spdlog::level::info; break;
    case RCUTILS_LOG_SEVERITY_WARN: level = spdlog::level::warn; break;
    default: break;
  }
  logger->log(level, spdlog::string_view_t(message));
  logger->flush();
}

void KorvaLogManager::ROSDEBUG(std::string message) { log(RCUTILS_LOG_SEVERITY_DEBUG, message); }
void KorvaLogManager::ROSINFO(std::string message) { log(RCUTILS_LOG_SEVERITY_INFO, message); }
void KorvaLogManager::ROSWARN(std::string message) { log(RCUTILS_LOG_SEVERITY_WARN, message); }
void KorvaLogManager::ROSERROR(std::string message) { log(RCUTILS_LOG_SEVERITY_ERROR, message); }

// ---------------------------------------------------------------------------------------------
// Folder copy

namespace {

namespace fs = std::filesystem;

// Joins reasons with "; ", as in "a; b". An empty string stands for success in the folder copy, so
// a reason must not be empty.
void noteFailure(std::string& reasons, const std::string& reason) {
  if (!reasons.empty()) reasons += "; ";
  reasons += reason;
}

// Reads the whole file before the target is touched, so a source that fails halfway leaves the
// former target as it was.
void copyFile(const fs::path& from, const fs::path& to, std::string& reasons) {
  // Configuration files only: a read error, or a file past any configuration's size, is one file
  // not copied, named with the reason.
  std::string text, reason;
  if (korva::hostio::readRegularFile(from.string(), korva::hostio::kYamlFileLimit, text, &reason) != 0) {
    return noteFailure(reasons, "Unable to read " + reason);
  }
  std::error_code ec;
  const auto perms = fs::status(from, ec).permissions();
  // The exception ends here so that one file that cannot be written does not stop the copy of the
  // others.
  try {
    writeFileAtomically(to.string(), text, ec ? -1 : static_cast<int>(perms));
  } catch (const std::exception& e) {
    noteFailure(reasons, e.what());
  }
}

void copyEntry(const fs::path& from, const fs::path& to, std::string& reasons);

// What a program set aside stays where it was found; a copy would carry a damaged file on.
bool isSetAside(const std::string& name) {
  // The name must be longer than the suffix: "k8.yaml.rejected" matches, ".rejected" alone does
  // not, though copyContent passes over that one for its leading dot.
  const std::string word = ".rejected";
  return name.size() > word.size() && name.compare(name.size() - word.size(), word.size(), word) == 0;
}

// Merges into the target: what stands there under a name the source lacks is kept. Only the top
// level leaves out dot files and set-aside files; copyEntry calls back with top_level false, so
// deeper ones are copied.
void copyContent(const fs::path& from, const fs::path& to, bool top_level, std::string& reasons) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return noteFailure(reasons, "Unable to create " + to.string() + ": " + ec.message());
  fs::directory_iterator it(from, ec), end;
  if (ec) return noteFailure(reasons, "Unable to read the folder " + from.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (top_level && ((!name.empty() && name[0] == '.') || isSetAside(name))) continue;
    copyEntry(it->path(), to / name, reasons);
  }
  // A failed increment turns the iterator into the end one, so the loop stops as if the folder
  // were finished. Only ec tells a listing cut short from a complete one.
  if (ec) noteFailure(reasons, "Unable to read the folder " + from.string() + ": " + ec.message());
}

// Chooses by the entry's own type, without following links, and first clears away an entry of
// another kind that would block the copy. Sockets, FIFOs and devices are reported and not opened.
void copyEntry(const fs::path& from, const fs::path& to, std::string& reasons) {
  std::error_code ec;
  const auto status = fs::symlink_status(from, ec);
  if (ec) return noteFailure(reasons, "Unable to read " + from.string() + ": " + ec.message());
  if (fs::is_symlink(status)) {
    // The link is made anew with the same target text, so a relative link then points from its new
    // place. Whatever stands at the target path is removed first, because create_symlink fails on
    // an existing entry.
    const auto target = fs::read_symlink(from, ec);
    if (!ec && fs::symlink_status(to).type() != fs::file_type::not_found) fs::remove_all(to, ec);
    if (!ec) fs::create_symlink(target, to, ec);
    if (ec) noteFailure(reasons, "Unable to copy the link " + from.string() + ": " + ec.message());
  } else if (fs::is_directory(status)) {
    // A link to a folder is not a directory for symlink_status, so it is removed as well.
    // Otherwise the content would be copied through the link into some other folder.
    if (fs::exists(fs::symlink_status(to)) && !fs::is_directory(fs::symlink_status(to))) fs::remove(to, ec);
    copyContent(from, to, false, reasons);
  } else if (fs::is_regular_file(status)) {
    // A folder cannot be replaced by a file in one step, so it goes first, with all it holds.
    if (fs::is_directory(fs::symlink_status(to))) fs::remove_all(to, ec);
    copyFile(from, to, reasons);
  } else {
    noteFailure(reasons, "Not a file or folder: " + from.string());
  }
}

}  // namespace

// Goes on past each failure and returns true only when there was none. The caller's error string
// is overwritten in both cases, with an empty text on success.
bool copyFolder(const std::string& from, const std::string& to, std::string* error) {
  std::string reasons;
  std::error_code ec;
  if (!fs::is_directory(from, ec)) {
    reasons = "No folder " + from;
  } else {
    copyContent(from, to, true, reasons);
  }
  if (error != nullptr) *error = reasons;
  if (reasons.empty()) return true;
  std::cerr << "Folder copy from " << from << " to " << to << " failed: " << reasons << std::endl;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Reload callback holder

ReloadCallback& ReloadCallback::operator=(std::function<void()> fn) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  fn_ = std::move(fn);
  return *this;
}

ReloadCallback::operator bool() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return static_cast<bool>(fn_);
}

// The lock is held while the function runs, so an assignment from another thread waits for the
// call to end, and once it returns the former function is no longer running. The mutex is
// recursive so that the callback can test this holder without blocking itself. Returns false when
// no function is set.
bool ReloadCallback::operator()() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!fn_) return false;
  fn_();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Parameter manager

namespace {

using rcl_interfaces::msg::ParameterDescriptor;
using rcl_interfaces::msg::ParameterType;

const char* const kRangeRefused = "Invalid parameter. Check the min/max range. [ECODE: 5]";
const char* const kOptionsRefused = "Invalid parameter. Check the param options. [ECODE: 5]";

ParameterDescriptor describe(const std::string& name, const std::string& description) {
  ParameterDescriptor d;
  d.name = name;
  d.description = description;
  return d;
}

ParameterDescriptor intDescriptor(const std::string& name, const std::string& description, int min, int max) {
  ParameterDescriptor d = describe(name, description);
  d.type = ParameterType::PARAMETER_INTEGER;
  rcl_interfaces::msg::IntegerRange range;
  range.from_value = min;
  range.to_value = max;
  // A step of 0 lets ROS 2 take any value from one bound to the other, both included.
  range.step = 0;
  d.integer_range.push_back(range);
  return d;
}

ParameterDescriptor doubleDescriptor(const std::string& name, const std::string& description, double min,
                                     double max) {
  ParameterDescriptor d = describe(name, description);
  d.type = ParameterType::PARAMETER_DOUBLE;
  rcl_interfaces::msg::FloatingPointRange range;
  range.from_value = min;
  range.to_value = max;
  range.step = 0;
  d.floating_point_range.push_back(range);
  return d;
}

ParameterDescriptor boolDescriptor(const std::string& name, const std::string& description) {
  ParameterDescriptor d = describe(name, description);
  d.type = ParameterType::PARAMETER_BOOL;
  return d;
}

ParameterDescriptor stringDescriptor(const std::string& name, const std::string& description,
                                     const std::string& options) {
  ParameterDescriptor d = describe(name, description);
  d.type = ParameterType::PARAMETER_STRING;
  if (!options.empty()) d.additional_constraints = optionsConstraint(options);
  return d;
}

// The record's class decides the ROS 2 type. A record of none of the four classes gives a value
// that is not set.
rclcpp::ParameterValue recordValue(KorvaParameter* record) {
  if (auto* r = dynamic_cast<KorvaIntParameter*>(record)) return rclcpp::ParameterValue(r->value);
  if (auto* r = dynamic_cast<KorvaDoubleParameter*>(record)) return rclcpp::ParameterValue(r->value);
  if (auto* r = dynamic_cast<KorvaBoolParameter*>(record)) return rclcpp::ParameterValue(r->value);
  if (auto* r = dynamic_cast<KorvaStringParameter*>(record)) return rclcpp::ParameterValue(r->value);
  return rclcpp::ParameterValue();
}

// Stores without checking: get throws when the value has another type than the record. The cast to
// int loses nothing for values that went through check, which refuses those outside int.
void storeValue(KorvaParameter* record, const rclcpp::ParameterValue& value) {
  if (auto* r = dynamic_cast<KorvaIntParameter*>(record)) r->set(static_cast<int>(value.get<int64_t>()));
  else if (auto* r = dynamic_cast<KorvaDoubleParameter*>(record)) r->set(value.get<double>());
  else if (auto* r = dynamic_cast<KorvaBoolParameter*>(record)) r->set(value.get<bool>());
  else if (auto* r = dynamic_cast<KorvaStringParameter*>(record)) r->set(value.get<std::string>());
}

// Throws with the refusal text when the record does not accept the parameter's value.
void check(KorvaParameter* record, const rclcpp::Parameter& parameter) {
  // as_int and its siblings throw when the parameter has another type, and apply turns that into a
  // refusal. This is the one test a bool gets, having no range.
  if (auto* r = dynamic_cast<KorvaIntParameter*>(record)) {
    const int64_t v = parameter.as_int();
    // ROS 2 integers have 64 bits and the record has an int, so the size is tested before the
    // cast. 4294967297 would otherwise become 1 and could pass the record's own range.
    if (v < INT_MIN || v > INT_MAX || !r->validate(static_cast<int>(v))) throw std::runtime_error(kRangeRefused);
  } else if (auto* r = dynamic_cast<KorvaDoubleParameter*>(record)) {
    if (!r->validate(parameter.as_double())) throw std::runtime_error(kRangeRefused);
  } else if (dynamic_cast<KorvaBoolParameter*>(record) != nullptr) {
    (void)parameter.as_bool();
  } else if (auto* r = dynamic_cast<KorvaStringParameter*>(record)) {
    if (!r->validate(parameter.as_string())) throw std::runtime_error(kOptionsRefused);
  }
}

}  // namespace

KorvaParameterManager::KorvaParameterManager(std::shared_ptr<rclcpp::Node> node,
                                             std::shared_ptr<KorvaLogManager> log_manager, std::string path)
    : node(std::move(node)), log_manager(std::move(log_manager)), param_path(std::move(path)) {
  parameters_client = std::make_shared<rclcpp::SyncParametersClient>(this->node);
  // Each entry is checked and stored as it is set; the file is written once per set call.
  callback_handle = this->node->add_on_set_parameters_callback(
      [this](const std::vector<rclcpp::Parameter>& parameters) { return apply(parameters, false); });
  commit_handle_ = this->node->add_on_parameters_commit_callback(
      [this](const std::vector<rclcpp::Parameter>& parameters) { return commit(parameters); });
  // Last, so that nothing above can fail with the thread running.
  reload_thread = std::make_shared<std::thread>(&KorvaParameterManager::threadMain, this);
}

KorvaParameterManager::~KorvaParameterManager() {
  // First, because the thread uses the log, the callback and the flags of this object.
  stopReloadThread();
  // Both callbacks hold this, and the node may live longer than the manager. Left registered, they
  // would be called on a destroyed object at the next set.
  if (callback_handle && node) {
    try {
      node->remove_on_set_parameters_callback(callback_handle.get());
      node->remove_on_parameters_commit_callback(commit_handle_.get());
    } catch (const std::exception&) {
      // Already gone with the node.
    }
  }
  callback_handle.reset();
  commit_handle_.reset();
}

void KorvaParameterManager::stopReloadThread() {
  {
    // stop is atomic, yet it is set under the mutex: set between waitFor's test and its sleep, it
    // would miss the wake-up, and the thread would sleep out its period.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop = true;
  }
  stop_cv_.notify_all();
  // Makes a second call harmless, since a thread already joined or detached is not joinable.
  if (!reload_thread || !reload_thread->joinable()) return;
  if (reload_thread->get_id() == std::this_thread::get_id()) {
    reload_thread->detach();  // asked from inside a reload: the loop ends on its own
  } else {
    reload_thread->join();
  }
}

// True when the whole period went by, false as soon as a stop is asked for. The predicate also
// covers a stop that came before the wait and wake-ups without cause.
bool KorvaParameterManager::waitFor(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, period, [this] { return stop.load(); });
}

void KorvaParameterManager::threadMain() {
  using namespace std::chrono_literals;
  if (!waitFor(1000ms)) return;
  while (!stop) {
    // The flag is cleared before the reload, not after it: a set that comes while the callback
    // runs raises it again and gets a reload of its own in the next round.
    if (changed.exchange(false)) {
      // Gives a series of sets half a second to be stored, so that one reload can cover them.
      if (!waitFor(500ms)) return;
      // An exception that left the thread's function would end the whole program.
      try {
        reload_callback();
      } catch (const std::exception& e) {
        log_manager->ROSERROR(std::string("Parameter reload failed: ") + e.what());
      }
    }
    if (!waitFor(500ms)) return;
  }
}

// The record must already be in records, where apply looks it up during the declaration. When the
// declaration throws, the record is taken out again, so none stays behind without its ROS 2
// parameter.
void KorvaParameterManager::declareRecorded(KorvaParameter* record, const rclcpp::ParameterValue& value,
                                            const rcl_interfaces::msg::ParameterDescriptor& descriptor) {
  try {
    node->declare_parameter(record->name, value, descriptor);
  } catch (...) {
    dropRecord(record);
    throw;
  }
}

// Compares addresses, not names, so another record of the same name is left alone. Erasing
// destroys the record: the caller's pointer is dead afterwards.
void KorvaParameterManager::dropRecord(KorvaParameter* record) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = records.begin(); it != records.end(); ++it) {
    if (it->get() == record) {
      records.erase(it);
      return;
    }
  }
}

namespace {

// ".../config/current/<type>/<file>" -> ".../config/default/<type>/<file>": the package's factory
// copy of a board's parameter file, or "" for a file outside that tree.
std::string factoryCopyOf(const std::string& param_path) {
  const std::string current = "/config/current/";
  const auto at = param_path.rfind(current);
  if (at == std::string::npos) return "";
  return param_path.substr(0, at) + "/config/default/" + param_path.substr(at + current.size());
}

}  // namespace

// Reads the file, builds all records, waits for the parameter service, then declares the records
// one by one. False means that ROS 2 was shut down during the wait; a damaged entry or a refused
// declaration leaves as an exception, before loaded is set.
bool KorvaParameterManager::loadParams() {
  log_manager->ROSINFO("Load param from: " + param_path);
  const std::string host_path = korva::hostio::path(param_path);
  YAML::Node tree;
  bool unreadable = false;
  try {
    // Only UnreadableFile is handled below. Any other exception from the loading goes on to the
    // caller.
    tree = loadYamlFile(host_path);
  } catch (const UnreadableFile& e) {
    // A read error or a folder in its place would stop the program at every start: what stood
    // there is kept for whoever looks, and the program runs on the values it was built with.
    // One that cannot be kept is not written over.
    const auto aside = korva::hostio::setAsideAt(host_path, param_path);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // False makes each later saveLocked fail, which is what keeps the file on disk from being
      // written over.
      store_ = aside.kept;
    }
    // The factory copy, where the package has one, takes the file's place: its parameters are
    // declared, so sets work, and the next start finds a file to load instead of none.
    std::string note = aside.note;
    std::string text, reason;
    const std::string factory = factoryCopyOf(param_path);
    bool from_factory = false;
    if (!factory.empty() &&
        korva::hostio::readStartFile(factory, korva::hostio::kYamlFileLimit, text, &reason) == 0) {
      try {
        tree = YAML::Load(text);
        // A copy that parses but is no map, such as an empty one, counts as no copy at all, just
        // like one with a syntax error.
        from_factory = tree.IsMap();
      } catch (const YAML::Exception&) {
      }
    }
    if (from_factory && aside.kept) {
      // A failure here costs only the file: the parsed tree is used all the same, and as store_ is
      // true, a later save tries to write the file again.
      try {
        korva::hostio::replaceFileAtomically(host_path, text, -1, param_path);
        note += "; the factory copy " + factory + " put in its place";
      } catch (const std::exception& failed) {
        note += "; the factory copy " + factory + " is used but not put in its place: " + failed.what();
      }
    } else if (from_factory) {
      note += "; the factory copy " + factory + " is used and not stored";
    } else {
      // The factory text may have parsed to something other than a map, so the tree is emptied and
      // no entry of it is declared.
      tree = YAML::Node();
      // Holds back the warning about a file without parameters, since the error logged below
      // already names the defaults.
      unreadable = true;
      file_unreadable_ = true;
      note += aside.kept ? "; the built-in defaults are used" : "; the built-in defaults are used and not stored";
    }
    log_manager->ROSERROR("Parameter file " + std::string(e.what()) + "; " + note);
  }
  removeStaleParamTemporaries(host_path);
  // Nothing is declared then, and the program runs on the values it was built with: say so,
  // or a file emptied by mistake goes unnoticed.
  if (!unreadable && (tree.IsNull() || tree.IsScalar() || (tree.IsMap() && tree.size() == 0))) {
    // An empty file parses to null, "{}" to a map of size 0 and a lone word to a scalar.
    log_manager->ROSWARN("Parameter file " + param_path + " holds no parameters: the built-in defaults are used");
  }

  // Every entry is read before any is kept or declared: a damaged entry refuses the file whole
  // and leaves nothing half loaded for a caller that builds the parameters again.
  struct Entry {
    std::unique_ptr<KorvaParameter> record;
    rclcpp::ParameterValue value;
    ParameterDescriptor descriptor;
  };
  std::vector<Entry> entries;
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    // const matters: looking up a missing key then gives an invalid node, on which as throws,
    // where a lookup on a non-const node could add the key to the tree that is later written back.
    const YAML::Node entry = it->second;
    const auto name = entry["name"].as<std::string>();
    const auto type = entry["type"].as<std::string>();
    const auto description = entry["description"].as<std::string>();

    Entry e;
    if (type == "double") {
      // The value is not compared with its bounds here. The descriptor carries them to
      // declare_parameter, which throws for a value outside them.
      const auto v = entry["value"].as<double>();
      const auto min = entry["min"].as<double>();
      const auto max = entry["max"].as<double>();
      e.descriptor = doubleDescriptor(name, description, min, max);
      e.record = std::make_unique<KorvaDoubleParameter>(name, min, max, v, description);
      e.value = rclcpp::ParameterValue(v);
    } else if (type == "int") {
      const auto v = entry["value"].as<int>();
      const auto min = entry["min"].as<int>();
      const auto max = entry["max"].as<int>();
      e.descriptor = intDescriptor(name, description, min, max);
      e.record = std::make_unique<KorvaIntParameter>(name, min, max, v, description);
      e.value = rclcpp::ParameterValue(v);
    } else if (type == "bool") {
      const auto v = entry["value"].as<bool>();
      e.descriptor = boolDescriptor(name, description);
      e.record = std::make_unique<KorvaBoolParameter>(name, v, description);
      e.value = rclcpp::ParameterValue(v);
    } else if (type == "string") {
      const auto v = entry["value"].as<std::string>();
      // Run-time string entries without options are written without the key.
      const auto options = entry["options"] ? entry["options"].as<std::string>() : std::string();
      e.descriptor = stringDescriptor(name, description, options);
      e.record = std::make_unique<KorvaStringParameter>(name, v, options, description);
      e.value = rclcpp::ParameterValue(v);
    } else {
      // An entry of an unknown type gets no record but stays in the tree, so saveLocked writes it
      // back unchanged.
      continue;
    }
    entries.push_back(std::move(e));
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Assigning a YAML::Node shares the data, it does not copy it: params keeps the tree alive
    // after this function returns.
    params = tree;
  }
  // Waits without a limit, looking once a second whether ROS 2 is still up.
  while (!parameters_client->wait_for_service(std::chrono::seconds(1))) {
    if (!rclcpp::ok()) {
      log_manager->ROSERROR("Interrupted while waiting for the service. [ECODE: 3].");
      return false;
    }
  }

  for (auto& e : entries) {
    // Taken before the move. The pointer stays good, because moving a unique_ptr or growing the
    // vector does not move the record itself.
    KorvaParameter* raw = e.record.get();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      records.push_back(std::move(e.record));
    }
    declareRecorded(raw, e.value, e.descriptor);
  }
  // From here on apply checks and stores what it is given; until now it let declarations through
  // without touching the records or the changed flag.
  loaded = true;
  return true;
}

// Unlike the callback registered on the node, this one writes the file within the call and leaves
// nothing for commit.
rcl_interfaces::msg::SetParametersResult KorvaParameterManager::ParametersCallback(
    const std::vector<rclcpp::Parameter>& parameters) {
  return apply(parameters, true);
}

// Works in two ways. With save, the changes are written at once and taken back when that fails.
// Without it, they are stored and queued in pending_, and commit writes or undoes them. A
// parameter without a record here is accepted untouched, as it may belong to another user of the
// node.
rcl_interfaces::msg::SetParametersResult KorvaParameterManager::apply(const std::vector<rclcpp::Parameter>& parameters,
                                                                      bool save) {
  rcl_interfaces::msg::SetParametersResult result;
  result.successful = true;
  result.reason = "success";
  auto refuse = [&](const std::string& reason) {
    result.successful = false;
    result.reason = reason;
    log_manager->ROSERROR(reason);
    return result;
  };

  std::lock_guard<std::mutex> lock(mutex_);
  if (!loaded) {
    // Declarations pass unchecked, but ROS 2's range check lets NaN through: a non-finite file
    // value or launch override fails its declaration as an out-of-range one does.
    for (const auto& parameter : parameters) {
      if (parameter.get_type() != rclcpp::ParameterType::PARAMETER_DOUBLE) continue;
      if (std::isfinite(parameter.as_double())) continue;
      for (auto& record : records) {
        if (record->name == parameter.get_name() && record->type == "double") return refuse(kRangeRefused);
      }
    }
    return result;
  }
  // Check the whole request first: a refused request leaves every record as it was.
  std::vector<PendingChange> changes;
  try {
    for (const auto& parameter : parameters) {
      for (auto& record : records) {
        if (record->name != parameter.get_name()) continue;
        check(record.get(), parameter);
        // The former value is noted before anything is stored, so every change can be undone.
        changes.push_back({record.get(), parameter.get_parameter_value(), recordValue(record.get())});
      }
    }
  } catch (const std::exception& e) {
    return refuse(e.what());
  }

  for (auto& change : changes) storeValue(change.record, change.value);
  // Only a value that really changed reloads: a set to the value held, or another manager's
  // declarations on the same node, must not re-read what the program set up at start.
  const bool differs = std::any_of(changes.begin(), changes.end(),
                                   [](const PendingChange& c) { return !(c.value == c.previous); });
  // The file is still the old one at this point; a set of several entries would otherwise rewrite
  // it for each.
  if (!save) {
    pending_.insert(pending_.end(), changes.begin(), changes.end());
    // A reload after a failed write only re-reads the values it restored.
    if (differs) changed = true;
    return result;
  }
  if (!changes.empty()) {
    std::string reason;
    if (!saveLocked(&reason)) {
      // The file keeps the old values, so ROS 2 must too.
      for (auto it = changes.rbegin(); it != changes.rend(); ++it) storeValue(it->record, it->previous);
      result.successful = false;
      result.reason = reason;
      return result;
    }
  }
  // Reached only when the write went through or nothing had to be written, so a failed save starts
  // no reload.
  if (differs) changed = true;
  return result;
}

// Settles everything apply has queued since the last commit: one write of the file for all of it,
// or every record back to its old value and a failed result.
rcl_interfaces::msg::SetParametersResult KorvaParameterManager::commit(
    const std::vector<rclcpp::Parameter>& committed) {
  rcl_interfaces::msg::SetParametersResult result;
  result.successful = true;
  result.reason = "success";
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PendingChange> pending;
  // Empties pending_ at once, so that changes of a failed commit are not taken up again by the
  // next.
  pending.swap(pending_);
  // No record of this manager was concerned, so the file is not rewritten.
  if (pending.empty()) return result;

  // The records as they were before the call; then the values the call really set (another
  // callback may have refused an entry this manager had accepted).
  auto restore = [&] {
    // Backwards, because a record may have changed twice. Held at 1, set to 2 and then 3, its
    // noted values are 1 and 2: going back stores 2, then 1, while going forwards would leave 2.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) storeValue(it->record, it->previous);
  };
  restore();
  // If a and b were accepted here but the call set only a, b keeps the old value just restored and
  // a gets its new one.
  for (const auto& parameter : committed) {
    for (auto& change : pending) {
      if (change.record->name == parameter.get_name()) storeValue(change.record, parameter.get_parameter_value());
    }
  }
  std::string reason;
  if (!saveLocked(&reason)) {
    // The file keeps the old values, so ROS 2 must too.
    restore();
    result.successful = false;
    result.reason = reason;
    return result;
  }
  return result;
}

bool KorvaParameterManager::saveParams() {
  std::lock_guard<std::mutex> lock(mutex_);
  return saveLocked(nullptr);
}

// The caller must hold mutex_. Fills the tree from the records, then writes the tree whole; reason
// may be null and is set only on failure.
bool KorvaParameterManager::saveLocked(std::string* reason) {
  // Decides which record an entry takes its value from when several share its name: an int comes
  // before a string, then double, then bool.
  static const char* const kind_order[] = {"int", "string", "double", "bool"};
  for (auto it = params.begin(); it != params.end(); ++it) {
    // A node copy shares its data with params, so assigning to entry["value"] below changes the
    // tree to be written. The const reference is for the lookups, which must not add keys.
    YAML::Node entry = it->second;
    const YAML::Node& read = entry;
    if (!read.IsMap() || !read["name"]) continue;
    const auto name = read["name"].as<std::string>();
    KorvaParameter* found = nullptr;
    for (const char* kind : kind_order) {
      for (auto& record : records) {
        if (record->name == name && record->type == kind) {
          found = record.get();
          break;
        }
      }
      if (found != nullptr) break;
    }
    // Without a record, the entry keeps the value read from the file.
    if (found == nullptr) continue;
    if (auto* r = dynamic_cast<KorvaIntParameter*>(found)) entry["value"] = r->value;
    else if (auto* r = dynamic_cast<KorvaStringParameter*>(found)) entry["value"] = r->value;
    else if (auto* r = dynamic_cast<KorvaDoubleParameter*>(found)) entry["value"] = r->value;
    else if (auto* r = dynamic_cast<KorvaBoolParameter*>(found)) entry["value"] = r->value;
  }
  try {
    if (!store_) throw std::runtime_error(param_path + " could not be set aside and is not written over");
    writeParamFileAtomically(korva::hostio::path(param_path), params);
  } catch (const std::exception& e) {
    const std::string text = std::string("Unable to save parameters: ") + e.what();
    log_manager->ROSERROR(text);
    if (reason != nullptr) *reason = text;
    // The tree still holds the values that could not be written. That needs no undoing, as the
    // next save fills the recorded entries from the records again.
    return false;
  }
  return true;
}

// Makes later saves fail, so sets of recorded parameters are refused from then on and the file
// stays as it is.
void KorvaParameterManager::keepUnusableFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  store_ = false;
}

int KorvaParameterManager::getNextFreeParamIndex() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Finds the lowest free number: with p1, p2 and p4 present it gives 3, and an empty tree gives
  // 1. The const reference keeps the lookups from adding the keys they ask for.
  const YAML::Node& tree = params;
  int n = 1;
  while (tree.IsMap() && tree["p" + std::to_string(n)]) ++n;
  return n;
}

namespace {
// The file entry of a number parameter declared at run time.
template <typename T>
YAML::Node rangedEntry(const std::string& name, const std::string& description, const char* type, T value, T min,
                       T max) {
  // The keys are those loadParams needs for a number; an entry that lacks one makes the next load
  // throw.
  YAML::Node entry;
  entry["name"] = name;
  entry["description"] = description;
  entry["type"] = type;
  entry["value"] = value;
  entry["min"] = min;
  entry["max"] = max;
  return entry;
}
}  // namespace

// The file entry is added last, so a refused declaration, which throws, leaves neither a record
// nor an entry. The entry goes into the tree in memory and reaches the file with the next save.
void KorvaParameterManager::declareDynamic(std::unique_ptr<KorvaParameter> record, const rclcpp::ParameterValue& value,
                                           const rcl_interfaces::msg::ParameterDescriptor& descriptor,
                                           YAML::Node entry) {
  KorvaParameter* raw = record.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records.push_back(std::move(record));
  }
  declareRecorded(raw, value, descriptor);
  addEntry(entry);
}

void KorvaParameterManager::addEntry(YAML::Node entry) {
  // Must come before the lock: getNextFreeParamIndex takes mutex_ itself, and the thread would
  // block on its own lock.
  const int index = getNextFreeParamIndex();
  std::lock_guard<std::mutex> lock(mutex_);
  // On a null tree this assignment makes the map, so the first entry of an empty file works as
  // well.
  params["p" + std::to_string(index)] = entry;
}

bool KorvaParameterManager::declareIntParamDynamically(const std::string& name, const std::string& description,
                                                       int value, int min, int max) {
  // A parameter already declared, for instance from the file, keeps its value and bounds; the
  // arguments are then ignored.
  if (node->has_parameter(name)) return false;
  const auto descriptor = intDescriptor(name, description, min, max);
  std::cout << "declare  " << name << " " << min << " " << max << " " << value << std::endl;
  int v = value;
  // Brought to the nearest bound, since the declaration would refuse a value outside the range: 12
  // with bounds 0 and 10 becomes 10. The same v goes to the record, ROS 2 and the entry, so the
  // three agree from the start.
  if (v < min) v = min;
  if (v > max) v = max;
  declareDynamic(std::make_unique<KorvaIntParameter>(name, min, max, v, description), rclcpp::ParameterValue(v),
                 descriptor, rangedEntry(name, description, "int", v, min, max));
  return true;
}

bool KorvaParameterManager::declareDoubleParamDynamically(const std::string& name,
                                                          const std::string& description, double value,
                                                          double min, double max) {
  if (node->has_parameter(name)) return false;
  const auto descriptor = doubleDescriptor(name, description, min, max);
  double v = value;
  if (v < min) v = min;
  if (v > max) v = max;
  declareDynamic(std::make_unique<KorvaDoubleParameter>(name, min, max, v, description), rclcpp::ParameterValue(v),
                 descriptor, rangedEntry(name, description, "double", v, min, max));
  return true;
}

bool KorvaParameterManager::declareBoolParamDynamically(const std::string& name, const std::string& description,
                                                        bool value) {
  if (node->has_parameter(name)) return false;
  const auto descriptor = boolDescriptor(name, description);
  YAML::Node entry;
  entry["name"] = name;
  entry["description"] = description;
  entry["type"] = "bool";
  entry["value"] = value;
  declareDynamic(std::make_unique<KorvaBoolParameter>(name, value, description), rclcpp::ParameterValue(value),
                 descriptor, entry);
  return true;
}

bool KorvaParameterManager::declareStringParamDynamically(const std::string& name,
                                                          const std::string& description,
                                                          const std::string& value, const std::string& options) {
  // The value is not compared with the options before it is declared, unlike the numbers, which
  // are fitted to their bounds.
  if (node->has_parameter(name)) return false;
  const auto descriptor = stringDescriptor(name, description, options);
  YAML::Node entry;
  entry["name"] = name;
  entry["description"] = description;
  entry["type"] = "string";
  entry["value"] = value;
  // loadParams reads a missing key as no options, so leaving it out comes back the same at the
  // next start.
  if (!options.empty()) entry["options"] = options;
  declareDynamic(std::make_unique<KorvaStringParameter>(name, value, options, description),
                 rclcpp::ParameterValue(value), descriptor, entry);
  return true;
}

}  // namespace KorvaCommon
