# CAN motor drive board: the program's CAN socket reaches four simulated motors through the
# board simulator (sim/board, kind can) and sim_k8_motors' peer socket.
demo_layout() {
  mkdir -p "$BOARD/sim"
  cat >"$BOARD/sim/board.yaml" <<'EOB'
devices:
  - kind: can
    interface: can0
    peer: /sim/can0.sock
EOB
}

demo_simulators() {
  start_serving sim-k8-motors /sim/can0.sock "$BUILD/bin/sim_k8_motors" --root "$BOARD" --report 1000
}

demo_units() {
  unit korva-nuv-k8.service env LD_PRELOAD="$SIM_BOARD" "$BUILD/bin/korva_nuv_k8"
  unit_stop_post korva-nuv-k8.service env LD_PRELOAD="$SIM_BOARD" "$BUILD/bin/korva_nuv_outputs_off" k8
}

# The program opens its CAN socket a second after it is ready and starts the motors a second
# later: a speed sent before that is lost.
demo_ready() {
  wait_for_line "$LOGS/korva-nuv-k8.log" "Starting motors" 20
}

demo_check() {
  check_ready korva-nuv-k8 "NUV K8 Ready"
}

demo_banner() {
  cat <<EOB
  korva_nuv_k8       node /korva_k8_${NS}_nuv_k8, four motors on can0 (sim_k8_motors, log $LOGS/sim-k8-motors.log)
                     speed topics /korva/k8/$NS/motor_0_speed .. motor_3_speed (std_msgs/Float32)
                     browser WebSocket ws://127.0.0.1:5550 (empty DeviceK8Status every second)
    $ROS2 topic pub /korva/k8/$NS/motor_2_speed std_msgs/msg/Float32 "{data: 1.5}" --once
    tail -f $LOGS/sim-k8-motors.log      # motor 3 now turns at 1.5
    echo "can0 fail" >$BOARD/sim/faults   # the motors' CAN bus fails ("slow <ms>" for a slow one); : >$BOARD/sim/faults mends it
EOB
}
