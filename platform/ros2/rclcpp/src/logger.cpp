/*
 * Builds dotted child logger names and keeps levels in rcutils under the full name, so equal names
 * share a level.
 */
#include "rclcpp/logger.hpp"

#include <stdexcept>

#include "rcutils/logging.h"

namespace rclcpp
{

Logger get_logger(const std::string & name)
{
  return Logger(name);
}

Logger Logger::get_child(const std::string & suffix)
{
  // With no name to extend, the child is a copy of this logger and stays nameless too.
  if (!name_) {
    return *this;
  }
  return Logger(*name_ + "." + suffix);
}

void Logger::set_level(Level level)
{
  if (!name_) {
    return;
  }
  if (rcutils_logging_set_logger_level(name_->c_str(), static_cast<int>(level)) != RCUTILS_RET_OK) {
    throw std::runtime_error("could not set the level of logger '" + *name_ + "'");
  }
}

Logger::Level Logger::get_effective_level() const
{
  if (!name_) {
    return Level::Unset;
  }
  return static_cast<Level>(rcutils_logging_get_logger_effective_level(name_->c_str()));
}

}  // namespace rclcpp
