/*
 * Collects the settings a node is created with: context, arguments, parameter overrides and on/off
 * switches. A getter and its setter share one name and are told apart by the argument, and setters
 * return the object itself so that calls chain, as in
 * NodeOptions().enable_rosout(false).use_global_arguments(false). Setters only store: they
 * validate nothing and change no other setting. Call order therefore matters only within one
 * setting, above all for parameter overrides, where replacing and appending work on the same list.
 */
#ifndef RCLCPP__NODE_OPTIONS_HPP_
#define RCLCPP__NODE_OPTIONS_HPP_

#include <string>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/parameter.hpp"

namespace rclcpp
{

// Builder-style node options, as rclcpp's.
class NodeOptions
{
public:
  NodeOptions();

  rclcpp::Context::SharedPtr context() const {return context_;}
  NodeOptions & context(rclcpp::Context::SharedPtr context)
  {
    context_ = std::move(context);
    return *this;
  }

  const std::vector<std::string> & arguments() const {return arguments_;}
  // Replaces the whole list with a copy, so later changes to the caller's vector are not seen
  // here.
  NodeOptions & arguments(const std::vector<std::string> & arguments)
  {
    arguments_ = arguments;
    return *this;
  }

  bool use_global_arguments() const {return use_global_arguments_;}
  NodeOptions & use_global_arguments(bool use_global_arguments)
  {
    use_global_arguments_ = use_global_arguments;
    return *this;
  }

  bool enable_rosout() const {return enable_rosout_;}
  NodeOptions & enable_rosout(bool enable_rosout)
  {
    enable_rosout_ = enable_rosout;
    return *this;
  }

  bool use_intra_process_comms() const {return use_intra_process_comms_;}
  NodeOptions & use_intra_process_comms(bool use_intra_process_comms)
  {
    use_intra_process_comms_ = use_intra_process_comms;
    return *this;
  }

  bool start_parameter_services() const {return start_parameter_services_;}
  NodeOptions & start_parameter_services(bool start_parameter_services)
  {
    start_parameter_services_ = start_parameter_services;
    return *this;
  }

  bool start_parameter_event_publisher() const {return start_parameter_event_publisher_;}
  NodeOptions & start_parameter_event_publisher(bool start_parameter_event_publisher)
  {
    start_parameter_event_publisher_ = start_parameter_event_publisher;
    return *this;
  }

  bool allow_undeclared_parameters() const {return allow_undeclared_parameters_;}
  NodeOptions & allow_undeclared_parameters(bool allow_undeclared_parameters)
  {
    allow_undeclared_parameters_ = allow_undeclared_parameters;
    return *this;
  }

  bool automatically_declare_parameters_from_overrides() const
  {
    return automatically_declare_parameters_from_overrides_;
  }
  NodeOptions & automatically_declare_parameters_from_overrides(bool value)
  {
    automatically_declare_parameters_from_overrides_ = value;
    return *this;
  }

  // --- parameters ---
  const std::vector<rclcpp::Parameter> & parameter_overrides() const
  {
    return parameter_overrides_;
  }
  // Drops overrides appended earlier, so call it before append_parameter_override: appending a and
  // then setting {b} leaves only b.
  NodeOptions & parameter_overrides(const std::vector<rclcpp::Parameter> & parameter_overrides)
  {
    parameter_overrides_ = parameter_overrides;
    return *this;
  }
  // Adds at the end without looking for the same name, so a repeated name leaves two entries in
  // call order.
  template<typename ParameterT>
  NodeOptions & append_parameter_override(const std::string & name, const ParameterT & value)
  {
    // The C++ type of the value picks the parameter type: 10 becomes an integer, 10.0 a double.
    parameter_overrides_.emplace_back(name, rclcpp::ParameterValue(value));
    return *this;
  }

private:
  std::vector<rclcpp::Parameter> parameter_overrides_;

public:

private:
  // Copies of the options share this one context, while the argument and override lists are
  // duplicated.
  rclcpp::Context::SharedPtr context_;
  std::vector<std::string> arguments_;
  bool use_global_arguments_ = true;
  bool enable_rosout_ = true;
  bool use_intra_process_comms_ = false;
  bool start_parameter_services_ = true;
  bool start_parameter_event_publisher_ = true;
  bool allow_undeclared_parameters_ = false;
  bool automatically_declare_parameters_from_overrides_ = false;
};

}  // namespace rclcpp

#endif  // RCLCPP__NODE_OPTIONS_HPP_
