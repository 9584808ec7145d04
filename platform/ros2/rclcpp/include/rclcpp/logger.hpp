/*
 * Defines a copyable handle to a logger name; the constructor is private, so outside code starts
 * from get_logger().
 */
#ifndef RCLCPP__LOGGER_HPP_
#define RCLCPP__LOGGER_HPP_

#include <memory>
#include <string>

namespace rclcpp
{

// The friend declaration below uses a qualified name, so get_logger() must be declared before the
// class.
class Logger;

// A named logger; the name selects the level and shows in every line.
Logger get_logger(const std::string & name);

class Logger
{
public:
  enum class Level
  {
    Unset = 0,
    Debug = 10,
    Info = 20,
    Warn = 30,
    Error = 40,
    Fatal = 50,
  };

  Logger(const Logger &) = default;
  Logger & operator=(const Logger &) = default;

  const char * get_name() const {return name_ ? name_->c_str() : nullptr;}
  Logger get_child(const std::string & suffix);
  void set_level(Level level);
  Level get_effective_level() const;

private:
  friend Logger rclcpp::get_logger(const std::string & name);
  explicit Logger(const std::string & name)
  : name_(std::make_shared<std::string>(name)) {}

  // Shared between copies, so a pointer from get_name() stays valid while one of them lives.
  std::shared_ptr<const std::string> name_;
};

}  // namespace rclcpp

#endif  // RCLCPP__LOGGER_HPP_
