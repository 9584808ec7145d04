# Servo2 board: the servo2 program in position mode on the simulated GIM drive behind "can0",
# with the motor supply on (ADC channel 0 at 24 V).
servo2_prefix() { echo "/korva/servo2/$NS"; }

demo_layout() {
  mkdir -p "$BOARD/sim" "$BOARD/sys/bus/iio/devices/iio:device0"
  cat >"$BOARD/sim/board.yaml" <<'EOY'
devices:
  - kind: can
    drive: /sim/gim.sock
EOY
  local i
  for i in $(seq 0 19); do echo 0 >"$BOARD/sys/bus/iio/devices/iio:device0/in_voltage${i}_raw"; done
  # 24 V through the supply divisor 2052.79.
  echo 49267 >"$BOARD/sys/bus/iio/devices/iio:device0/in_voltage0_raw"
}

demo_simulators() {
  start sim_gim_drive "$BUILD/bin/sim_gim_drive" --socket "$BOARD/sim/gim.sock" --angle 0.2
}

demo_units() {
  unit korva-nuv-servo2.service env LD_PRELOAD="$BUILD/lib/libkorva_sim_board.so" "$BUILD/bin/korva_nuv_servo2"
}

demo_check() {
  local out
  out=$(timeout 30 "$ROS2" topic echo "$(servo2_prefix)/joint/state" --once 2>&1 || true)
  grep -q "position" <<<"$out" || { echo "$out" >&2; return 1; }
  echo "korva demo --check: first joint state received on $(servo2_prefix)/joint/state"
}

demo_banner() {
  local p
  p=$(servo2_prefix)
  cat <<EOB
  korva_nuv_servo2   node /korva_servo2_${NS}_nuv_srv2, position mode, simulated GIM drive on can0
                     (the drive is ready about 7.5 s after start: "Motor init done!")
                     goal topic $p/goal/position (std_msgs/Float32, rad in [-3.14, 3.14])
                     joint state $p/joint/state, telemetry $p/joint/{current,voltage,bemf,control_loop}
                     services $p/setTorqueEnable, $p/setTorqueDisable, $p/setZero (std_srvs/Trigger)
                     browser WebSocket ws://127.0.0.1:5520 (DeviceServoStatus every 40 ms)
    $ROS2 service call $p/setTorqueEnable std_srvs/srv/Trigger
    $ROS2 topic pub $p/goal/position std_msgs/msg/Float32 "{data: 1.0}" --once
    $ROS2 topic echo $p/joint/state
EOB
}
