# Sonar board: the sonar program on a simulated RCWL-1005 whose target comes and goes.
sonar_topic() { echo "/korva/sonar/$NS/range"; }

demo_simulators() {
  # An object approaches from 1.8 m to 0.3 m and leaves again every 8 s. A frame every 120 ms
  # keeps the reader (10 Hz) from falling behind the line.
  start sim-ultrasonic "$BUILD/bin/sim_ultrasonic" --root "$BOARD" --port /dev/ttySTM1 \
    --distance 1800 --near 300 --sweep 8000 --period 120
  local end=$((SECONDS + 5))
  until [ -e "$BOARD/dev/ttySTM1" ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
}

demo_units() {
  unit korva-nuv-sonar.service "$BUILD/bin/korva_nuv_sonar"
}

demo_check() {
  local out
  out=$(timeout 20 "$ROS2" topic echo "$(sonar_topic)" --once 2>&1 || true)
  grep -q "range" <<<"$out" || { echo "$out" >&2; return 1; }
  echo "korva demo --check: first Range received on $(sonar_topic)"
}

demo_banner() {
  cat <<EOB
  korva_nuv_sonar    node /korva_sonar_${NS}_nuv_snr, ranger sim_ultrasonic on /dev/ttySTM1 (sweep 1.8 m to 0.3 m)
                     range topic $(sonar_topic) (sensor_msgs/Range, metres, 10 Hz)
                     browser WebSocket ws://127.0.0.1:5540 (DeviceSonarStatus every 100 ms)
    $ROS2 topic echo $(sonar_topic)
    $ROS2 param set /korva_sonar_${NS}_nuv_snr frequency 20
EOB
}
