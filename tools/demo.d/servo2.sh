# Servo2 board: the servo2 program in position mode, its CAN socket connected through the board
# simulator (sim/board, kind can) to sim_gim_drive, with the drive's 24 V supply on ADC channel 0.
servo2_prefix() { echo "/korva/servo2/$NS"; }
# The drive's supply as the program reads it: ADC channel 0, 49267 counts for 24 V.
SUPPLY=/sys/bus/iio/devices/iio:device0/in_voltage0_raw

demo_layout() {
  mkdir -p "$BOARD/sim" "$BOARD/sys/bus/iio/devices/iio:device0"
  for ch in $(seq 0 19); do echo 0 >"$BOARD/sys/bus/iio/devices/iio:device0/in_voltage${ch}_raw"; done
  echo 49267 >"$BOARD$SUPPLY"  # 24 V
  cat >"$BOARD/sim/board.yaml" <<'EOB'
devices:
  - kind: can
    peer: /sim/gim.sock
EOB
}

demo_simulators() {
  start_serving sim-gim-drive /sim/gim.sock "$BUILD/bin/sim_gim_drive" --root "$BOARD" --angle 0.2
}

demo_units() {
  unit korva-nuv-servo2.service env LD_PRELOAD="$SIM_BOARD" "$BUILD/bin/korva_nuv_servo2"
  unit_stop_post korva-nuv-servo2.service env LD_PRELOAD="$SIM_BOARD" "$BUILD/bin/korva_nuv_outputs_off" servo2
}

# The drive is up about 7.5 s after the start (power, CAN, its gains, the zero read): a goal sent
# before is dropped, and the joint states published meanwhile hold a 0.0 the drive never sent.
# Once the zero is taken the position reads about 0.0 as well, so the program's line is the proof
# (the check runs after it).
demo_ready() {
  wait_for_line "$LOGS/korva-nuv-servo2.log" "Motor init done!" 30
}

demo_check() {
  check_first "$(servo2_prefix)/joint/state" position 20 "joint state"
}

demo_banner() {
  local p
  p=$(servo2_prefix)
  cat <<EOB
  korva_nuv_servo2   node /korva_servo2_${NS}_nuv_srv2, position mode, drive sim_gim_drive on can0
                     (log $LOGS/sim-gim-drive.log); the banner waits for the drive (about 7.5 s)
                     goal topic $p/goal/position (std_msgs/Float32, rad in [-3.14, 3.14])
                     joint state $p/joint/state, telemetry $p/joint/{current,voltage,bemf,control_loop}
                     services $p/setTorqueEnable, $p/setTorqueDisable, $p/setZero (std_srvs/Trigger)
                     browser WebSocket ws://127.0.0.1:5520 (DeviceServoStatus every 40 ms)
    $ROS2 service call $p/setTorqueEnable std_srvs/srv/Trigger
    $ROS2 topic pub $p/goal/position std_msgs/msg/Float32 "{data: 1.0}" --once
    $ROS2 topic echo $p/joint/state
    tail -f $LOGS/sim-gim-drive.log      # the frames on the bus
    echo "can0 fail" >$BOARD/sim/faults   # the drive's CAN bus fails ("slow <ms>" for a slow one); : >$BOARD/sim/faults mends it
                     after a bus fault the program keeps the drive stopped ("Power or communication problem")
                     until its 24 V supply is cycled, as on a real board; the bus mended, cycle it with:
    echo 0 >$BOARD$SUPPLY; sleep 3; echo 49267 >$BOARD$SUPPLY
EOB
}
