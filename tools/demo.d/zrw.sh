# GNSS board: the GNSS program on a simulated ErinomeI receiver that walks east and finds its
# first fix 8 s after the program opens the port.
zrw_fix() { echo "/korva/zrw/$NS/zrw"; }

demo_simulators() {
  start_serving sim-nmea-receiver /dev/ttySTM1 "$BUILD/bin/sim_nmea_receiver" --protocol erinome \
    --root "$BOARD" --port /dev/ttySTM1 --speed 3.9 --course 90 --fix-after 8
}

demo_units() {
  unit korva-nuv-zrw.service "$BUILD/bin/korva_nuv_zrw"
}

demo_check() {
  check_first "$(zrw_fix)" latitude 30 NavSatFix
}

demo_banner() {
  cat <<EOB
  korva_nuv_zrw      node /korva_zrw_${NS}_nuv_zrw, receiver sim_nmea_receiver on /dev/ttySTM1 (ErinomeI, walking east at 3.9 kn)
                     fix topic $(zrw_fix) (sensor_msgs/NavSatFix, status -1 while searching)
                     side topics /korva/zrw/$NS/{sat_count,time,altitude,ortho_height,geoid_height,speed}
                     browser WebSocket ws://127.0.0.1:5550 (DeviceZRWStatus every 1000 ms)
    $ROS2 topic echo $(zrw_fix)
    $ROS2 param set /korva_zrw_${NS}_nuv_zrw frequency 2

The first fix record (status -1 until the receiver has its fix):
EOB
  timeout --foreground 20 "$ROS2" topic echo "$(zrw_fix)" --once 2>&1 | sed 's/^/    /' || true
}
