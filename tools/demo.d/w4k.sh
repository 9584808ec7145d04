# Mobile-network board: the program's configuration, topic and browser port; no modem traffic.
demo_units() {
  unit korva-nuv-w4k.service "$BUILD/bin/korva_nuv_w4k"
}

demo_check() {
  check_ready korva-nuv-w4k "NUV W4K Ready"
}

demo_banner() {
  cat <<EOB
  korva_nuv_w4k      node /korva_w4k_${NS}_nuv_w4k, modem port /dev/ttySTM1 (configured, not opened)
                     navigation fix topic /korva/w4k/$NS/w4k (sensor_msgs/NavSatFix, nothing published yet)
                     browser WebSocket ws://127.0.0.1:5570 (accepts clients, sends nothing)
    $ROS2 topic list
EOB
}
