/*
 * Keeps one set of current radar values and passes it on to ROS topics and to a web bridge. The
 * device thread owns the radar while it runs, merges each frame into values_ and raises new_data_
 * once per cycle. The publisher thread sends a copy of the values at its own rate, while the
 * bridge's status builder sends them only when new_data_ is up, and lowers it. value_mutex_ guards
 * both members. The threads start last in the constructor and are joined before the publishers and
 * the radar are released.
 */
#include "RadarNode.hpp"

#include <algorithm>
#include <iostream>
#include <optional>

#include <korva/hostio.hpp>

#include "Main.pb.h"

namespace korva_radar {

// A frame carries one kind of report, so only the fields of that kind are overwritten and the
// others keep what earlier frames gave. State 0, nothing decoded, changes nothing.
void applyPresence(const BreathHeart60GHz& radar, RadarValues& values) {
  static const char* const kStatus[] = {"Nobody here", "Someone is here", "No human activity messages",
                                        "Someone stop", "Someone moving"};
  const int state = radar.state;
  // States count from 1 and the table from 0: state 4 takes entry 3, "Someone stop".
  if (state >= 1 && state <= 5) values.human_status = kStatus[state - 1];
  if (state == 6) values.activity = radar.activity;
  if (state == 7) values.distance = radar.distance;
  if (state == 8) {
    values.x = radar.x;
    values.y = radar.y;
    values.z = radar.z;
  }
}

// Merges like applyPresence. The states of the two functions do not overlap, so a frame changes
// values through one of them at most.
void applyVitals(const BreathHeart60GHz& radar, RadarValues& values) {
  switch (radar.state) {
    case 9:
      values.heart_rate = radar.heart_rate;
      break;
    case 16:
      std::copy(std::begin(radar.heart_wave), std::end(radar.heart_wave), values.heart_wave.begin());
      break;
    case 21:
      values.breath_rate = radar.breath_rate;
      break;
    case 22:
      std::copy(std::begin(radar.breath_wave), std::end(radar.breath_wave), values.breath_wave.begin());
      break;
    default:
      break;  // breathing status (17 to 20) is not shown
  }
}

}  // namespace korva_radar

// config_dir is handed on without a move because the launch file is loaded from it just below.
RadarNode::RadarNode(std::string config_dir, std::string node_name)
    : KorvaROS2Node(config_dir, std::move(node_name), "radar") {
  // Missing file or keys, or keys of the wrong kind, end the program (the caller reports).
  loadLaunchConfig(config_dir, "launch_config_radar.yaml");
  mode = launchKey<int>("mode");
  uart_path = launchKey<std::string>("uart_path");

  startParameters([this] { paramReload(); });

  printConfig([this](std::ostream& out) {
    out << "c_uart_path: " << uart_path << "\n"
        << "p_frequency: " << p_frequency << "\n";
  });

  const std::string prefix = "korva/" + device_type + "/" + name_space;
  // Keeps the last ten messages for each topic.
  const rclcpp::QoS qos(10);
  heart_rate_publisher_ = node->create_publisher<std_msgs::msg::Float32>(prefix + "/heart/rate", qos);
  breath_rate_publisher_ = node->create_publisher<std_msgs::msg::Float32>(prefix + "/breath/rate", qos);
  human_status_publisher_ = node->create_publisher<std_msgs::msg::String>(prefix + "/human/status", qos);
  position_publisher_ = node->create_publisher<geometry_msgs::msg::Vector3Stamped>(prefix + "/human/position", qos);
  activity_publisher_ = node->create_publisher<std_msgs::msg::Int32>(prefix + "/human/activity", qos);
  distance_publisher_ = node->create_publisher<std_msgs::msg::Float32>(prefix + "/human/distance", qos);

  KorvaWebBridgeConfig web{web_port, "Radar", "Radar", web_rate};
  web.max_message_bytes = 4096;  // frames are ignored; a command is a word, a number and a short status
  bridge_ = std::make_shared<KorvaWebBridge>(web, stop_threads);
  // Only a completed device cycle is sent; the flag is taken only while a client is there.
  bridge_->setStatusBuilder([this]() -> std::optional<std::string> {
    DeviceRadarStatus s;
    {
      std::lock_guard<std::mutex> lock(value_mutex_);
      // An empty result means no cycle was completed since the last status. Lowering the flag
      // under the same lock as the copy keeps a cycle that ends meanwhile from being lost.
      if (!new_data_) return std::nullopt;
      new_data_ = false;
      const korva_radar::RadarValues& v = values_;
      s.set_heart_rate(std::to_string(v.heart_rate));
      s.set_breath_rate(std::to_string(v.breath_rate));
      s.set_pose_x(v.x);
      s.set_pose_y(v.y);
      s.set_pose_z(v.z);
      s.set_human_status(v.human_status);
      s.set_body_signs(std::to_string(v.activity));
      s.set_human_distance(std::to_string(v.distance));
      s.set_heart_wave_1(v.heart_wave[0]);
      s.set_heart_wave_2(v.heart_wave[1]);
      s.set_heart_wave_3(v.heart_wave[2]);
      s.set_heart_wave_4(v.heart_wave[3]);
      s.set_heart_wave_5(v.heart_wave[4]);
      s.set_breath_wave_1(v.breath_wave[0]);
      s.set_breath_wave_2(v.breath_wave[1]);
      s.set_breath_wave_3(v.breath_wave[2]);
      s.set_breath_wave_4(v.breath_wave[3]);
      s.set_breath_wave_5(v.breath_wave[4]);
    }
    // Encoded after the lock is released, so the device thread does not wait for it.
    return KorvaWebEncode(s);
  });
  // No frame handler: browser frames are ignored unread.
  bridge_->start();
  // Started after the publishers exist, since threadPublisher uses them without a check.
  main_thread_ = std::make_shared<std::thread>(&RadarNode::threadMain, this);
  publisher_thread_ = std::make_shared<std::thread>(&RadarNode::threadPublisher, this);

  log_manager->ROSINFO("NUV Radar Ready. NUV Version: " + version);
}

// The order matters: the stop request lets the loops end, the bridge goes down while the members
// its builder reads still exist, and the joins come before the publishers and the port are
// released, because the threads use them until they return.
RadarNode::~RadarNode() {
  requestStop();
  if (bridge_) bridge_->shutdown();
  for (auto* t : {&main_thread_, &publisher_thread_}) {
    if (*t && (*t)->joinable()) (*t)->join();
  }
  heart_rate_publisher_.reset();
  breath_rate_publisher_.reset();
  human_status_publisher_.reset();
  position_publisher_.reset();
  activity_publisher_.reset();
  distance_publisher_.reset();
  radar_.reset();  // closes the port
}

void RadarNode::paramReload() { reloadFrequency(p_frequency); }

// Each decoder clears the radar's record, so its values have to be merged before the other one
// runs. The decoder whose class does not match leaves state 0 and adds nothing. One lock around it
// all keeps readers from seeing a new x with an old y.
void RadarNode::applyFrame() {
  std::lock_guard<std::mutex> lock(value_mutex_);
  radar_->decodePresence();
  korva_radar::applyPresence(*radar_, values_);
  radar_->decodeVitals();
  korva_radar::applyVitals(*radar_, values_);
}

// Acts once per loss: radar_lost_ stays set until a frame arrives, so repeated silence or failed
// reopening neither logs nor clears again. It takes value_mutex_ itself, so the caller must not
// hold it.
void RadarNode::radarLost(const std::string& why) {
  if (radar_lost_) return;
  radar_lost_ = true;
  log_manager->ROSWARN("Radar lost (" + why + "): values cleared until it reports again");
  std::lock_guard<std::mutex> lock(value_mutex_);
  values_ = korva_radar::RadarValues{};
  new_data_ = true;  // the browser sees the cleared values once
}

// The pause comes first so that failed attempts are spaced out. Success does not end the lost
// state; threadMain does that once a frame has arrived.
bool RadarNode::reopen() {
  if (!pause(korva_radar::kReopenMs)) return false;
  // A port that stays away was reported when the radar was lost, not at every attempt.
  if (radar_->openSerial(/*quiet=*/true) == 0) {
    radar_->closeSerial();  // an attribute failure leaves the descriptor open
    return false;
  }
  radar_->ModeSelectFunc(1);
  return true;
}

// Each round ends in one of four ways: a closed port is tried again, a failed one is closed,
// silence is reported as a loss, and received frames are released to the browser. The stop flag
// and the silence limit are set before the first read, which could otherwise wait without end.
void RadarNode::threadMain() {
  {
    std::lock_guard<std::mutex> lock(value_mutex_);
    values_ = korva_radar::RadarValues{};
    new_data_ = false;
  }
  radar_ = std::make_shared<BreathHeart60GHz>(uart_path);
  radar_->setStopFlag(&stop_threads);
  radar_->setFrameLimit(korva_radar::kRadarSilenceMs);
  serial_status = radar_->openSerial() != 0;
  std::cout << "serial status: " << (serial_status ? 1 : 0) << std::endl;
  if (serial_status) radar_->ModeSelectFunc(1);
  if (!pause(1000)) return;
  if (!serial_status) radarLost("port " + uart_path + " cannot be opened");

  while (!stop_threads) {
    if (radar_->fd < 0) {
      if (reopen()) serial_status = true;
      continue;
    }
    // Wait for a frame, then take every frame already waiting: decoded in order, the newest
    // report of each kind wins and no backlog builds up whatever the radar's rate.
    radar_->recvRadarBytes();
    int frames = 0;
    while (radar_->frame_ready) {
      applyFrame();
      // frameWaiting avoids a wait for a frame that has not started. The cap ends the cycle even
      // if bytes keep coming, so the stop check and the release of new values below get their
      // turn.
      if (++frames >= korva_radar::kMaxFramesPerCycle || radar_->port_failed || !radar_->frameWaiting()) break;
      radar_->recvRadarBytes();
    }
    // Catches up with the driver's running total, one call per dropped frame: 5 seen and 8 counted
    // gives three calls. Frames left unfinished are in that total too.
    for (; dropped_seen_ < radar_->bad_frames; ++dropped_seen_)
      dropped_log_.failed("Radar frame dropped: its length, sum or tail is wrong");
    // A stop also makes the reader return without a frame, and without this check it would be
    // reported below as a silent radar.
    if (stop_threads) break;
    // Tested before the frame count, because a failed read can also leave frames at 0 but needs
    // the port closed, so that the next round goes to reopen.
    if (radar_->port_failed) {
      radar_->closeSerial();
      serial_status = false;
      radarLost("port " + uart_path + " hung up");
      continue;
    }
    if (frames == 0) {
      // Read before radarLost sets the flag. The mode command thus goes out once per loss and not
      // after every silent wait.
      const bool first = !radar_lost_;
      radarLost("no frame for " + std::to_string(korva_radar::kRadarSilenceMs / 1000) + " s");
      if (first) radar_->ModeSelectFunc(1);  // a radar that restarted reports only when asked
      // No pause is needed here, since the read has already waited for the whole silence limit.
      continue;
    }
    if (radar_lost_) {
      radar_lost_ = false;
      log_manager->ROSINFO("Radar reports again");
    }
    {
      std::lock_guard<std::mutex> lock(value_mutex_);
      new_data_ = true;
    }
    pause(1000 / device_rate);
  }
}

// Publishes at every turn whether or not anything changed, so after a loss the topics carry the
// cleared values. The copy keeps the lock short: publishing does not hold up the device thread.
void RadarNode::threadPublisher() {
  if (!pause(1000)) return;
  while (!stop_threads) {
    korva_radar::RadarValues v;
    {
      std::lock_guard<std::mutex> lock(value_mutex_);
      v = values_;
    }
    std_msgs::msg::Float32 number;
    number.data = static_cast<float>(v.heart_rate);
    heart_rate_publisher_->publish(number);
    // The message can be used again, as publish takes it by const reference and leaves it with the
    // caller.
    number.data = static_cast<float>(v.breath_rate);
    breath_rate_publisher_->publish(number);
    std_msgs::msg::String status;
    status.data = v.human_status;
    human_status_publisher_->publish(status);
    std_msgs::msg::Int32 activity;
    activity.data = v.activity;
    activity_publisher_->publish(activity);
    geometry_msgs::msg::Vector3Stamped position;
    // The stamp is the time of publishing, not the time the radar measured the position.
    position.header.stamp = node->now();
    position.header.frame_id = frame_id;
    position.vector.x = v.x;
    position.vector.y = v.y;
    position.vector.z = v.z;
    position_publisher_->publish(position);
    number.data = v.distance;
    distance_publisher_->publish(number);
    // Read anew each round, so a changed frequency takes effect at the next pause. The lower bound
    // of 1 prevents a division by zero: 10 gives 100 ms, and 0 is treated as 1 and gives 1000 ms.
    pause(1000 / std::max(1, p_frequency.load()));
  }
}
