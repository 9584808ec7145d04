# Radar board: the radar program on a simulated 60 GHz vital-signs radar. A person walks in,
# sits down and stays, breathing with a heartbeat.
radar_topic() { echo "/korva/radar/$NS/$1"; }

demo_simulators() {
  start_serving sim-radar60 /dev/ttySTM1 "$BUILD/bin/sim_radar60" --root "$BOARD" --port /dev/ttySTM1
}

demo_units() {
  unit korva-nuv-radar.service "$BUILD/bin/korva_nuv_radar"
}

demo_check() {
  check_first "$(radar_topic human/status)" data 20 "human status"
}

demo_banner() {
  cat <<EOB
  korva_nuv_radar    node /korva_radar_${NS}_nuv_radar, radar sim_radar60 on /dev/ttySTM1 (115200 8N1)
                     topics $(radar_topic heart/rate), $(radar_topic breath/rate) (std_msgs/Float32)
                            $(radar_topic human/status) (std_msgs/String), $(radar_topic human/activity) (std_msgs/Int32)
                            $(radar_topic human/position) (geometry_msgs/Vector3Stamped), $(radar_topic human/distance) (std_msgs/Float32)
                     5 publications a second (parameter "frequency")
                     browser WebSocket ws://127.0.0.1:5560 (DeviceRadarStatus after each 200 ms device cycle)
    $ROS2 topic echo $(radar_topic human/status)
    $ROS2 topic echo $(radar_topic heart/rate)
    $ROS2 param set /korva_radar_${NS}_nuv_radar frequency 1
EOB
}
