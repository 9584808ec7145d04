# Servo board: the servo program in position mode on the board simulator, whose encoder angle
# follows the motor duty cycles (a first-order motor behind the H-bridges).
servo_prefix() { echo "/korva/servo/$NS"; }

demo_layout() {
  # An encoder read of 100 us, as on the real bus: the loop then never takes a whole core.
  mkdir -p "$BOARD/sim"
  cat >"$BOARD/sim/board.yaml" <<'EOY'
devices:
  - kind: i2c
    path: /dev/i2c-0
    chips:
      - {model: AS5048B, address: 0x40}
  - kind: servo_plant
    latency_us: 100
    angle: 0.5
EOY
}

demo_units() {
  unit korva-nuv-servo.service env LD_PRELOAD="$BUILD/lib/libkorva_sim_board.so" "$BUILD/bin/korva_nuv_servo"
  unit_stop_post korva-nuv-servo.service env LD_PRELOAD="$BUILD/lib/libkorva_sim_board.so" "$BUILD/bin/korva_nuv_outputs_off" servo
}

demo_check() {
  check_first "$(servo_prefix)/joint/state" position 20 "joint state"
}

demo_banner() {
  local p
  p=$(servo_prefix)
  cat <<EOB
  korva_nuv_servo    node /korva_servo_${NS}_nuv_srv, position mode, simulated encoder and motor
                     goal topic $p/goal/position (std_msgs/Float32, rad in [-3.14, 3.14])
                     joint state $p/joint/state, telemetry $p/joint/{current,voltage,bemf,control_loop}
                     services $p/setTorqueEnable, $p/setTorqueDisable, $p/setZero (std_srvs/Trigger)
                     browser WebSocket ws://127.0.0.1:5520 (DeviceServoStatus every 40 ms)
    $ROS2 service call $p/setTorqueEnable std_srvs/srv/Trigger
    $ROS2 topic pub $p/goal/position std_msgs/msg/Float32 "{data: 1.5}" --once
    $ROS2 topic echo $p/joint/state
    $BUILD/bin/korva-ws 5520 DeviceServoCommand 'command: "WEB" command_value: 0' --count 3   # the browser: goal 0.0
    cat $BOARD/sys/class/pwm/pwmchip0/pwm2/duty_cycle        # motor 1, channel A
    echo "/dev/i2c-0 fail" >$BOARD/sim/faults   # the encoder fails ("slow <ms>" for a slow one); : >$BOARD/sim/faults mends it
EOB
}
