# Sonar board: the sonar program on a simulated RCWL-1005 whose target comes and goes.
sonar_topic() { echo "/korva/sonar/$NS/range"; }

demo_simulators() {
  # An object approaches from 1.8 m to 0.3 m and leaves again every 8 s. A frame every 120 ms
  # keeps the reader (a 100 ms pause after each reading) from falling behind the line.
  start_serving sim-ultrasonic /dev/ttySTM1 "$BUILD/bin/sim_ultrasonic" --root "$BOARD" --port /dev/ttySTM1 \
    --distance 1800 --near 300 --sweep 8000 --period 120
}

demo_units() {
  unit korva-nuv-sonar.service "$BUILD/bin/korva_nuv_sonar"
}

demo_check() {
  check_first "$(sonar_topic)" range 20 Range
}

demo_banner() {
  cat <<EOB
  korva_nuv_sonar    node /korva_sonar_${NS}_nuv_snr, ranger sim_ultrasonic on /dev/ttySTM1 (sweep 1.8 m to 0.3 m)
                     range topic $(sonar_topic) (sensor_msgs/Range, metres); "frequency" 10 is a
                     100 ms pause after each reading, so about 8 ranges a second here
                     browser WebSocket ws://127.0.0.1:5540 (DeviceSonarStatus every 100 ms)
    $ROS2 topic echo $(sonar_topic)
    $ROS2 param set /korva_sonar_${NS}_nuv_snr frequency 20
EOB
}
