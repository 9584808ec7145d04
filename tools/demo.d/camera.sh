# Camera board: the camera program on a simulated USB camera (MJPG and YUYV, a moving test
# pattern with a tag36h11 marker, id 7), under the board simulator; the application loader's
# unit runs our component container with the AprilTag component.
camera_topic() { echo "/korva/camera/$NS/image"; }

demo_layout() {
  cat >"$BOARD/sim/board.yaml" <<EOB
devices:
  - kind: v4l2
    path: /dev/video0
  - kind: v4l2_model
    camera: /dev/video0
    model: usb
    marker: true
EOB
}

demo_units() {
  unit korva-nuv-camera.service env LD_PRELOAD="$SIM_BOARD" "$BUILD/bin/korva_nuv_camera"
  unit korva-app-loader.service "$BUILD/bin/component_container" \
    "$BUILD/lib/libfiducial_finder.so" fiducial_finder::FiducialFinder
}

# The banner says the rate the board gives: the camera's frequency sets the pause after each
# frame, so frames come slower than it, by how long this machine takes for one.
CAMERA_RATE=
demo_ready() {
  wait_for_line "$LOGS/korva-nuv-camera.log" "NUV Camera Ready" 30 || return 1
  local out end=$((SECONDS + 30))
  until [ -n "$CAMERA_RATE" ] || [ $SECONDS -ge $end ]; do
    out=$(timeout --foreground -s INT 5 "$ROS2" topic hz "$(camera_topic)/compressed" 2>&1 || true)
    CAMERA_RATE=$(sed -n 's/^average rate: \([0-9]*\)\..*/\1/p' <<<"$out" | tail -n 1)
  done
  [ -n "$CAMERA_RATE" ] || { echo "$out" >&2; return 1; }
}

demo_check() {
  check_first "$(camera_topic)/camera_info" plumb_bob 30 CameraInfo
}

demo_banner() {
  cat <<EOB
  korva_nuv_camera   node /korva_camera_${NS}_nuv_cam, fake USB camera on /dev/video0 (moving test pattern)
                     image topics $(camera_topic)/compressed (sensor_msgs/CompressedImage, JPEG, about $CAMERA_RATE Hz here:
                                  frequency 30 is the pause after each frame, not the rate)
                                  $(camera_topic)/camera_info (sensor_msgs/CameraInfo after every frame)
                     browser WebSocket ws://127.0.0.1:5510 (DeviceCameraStatus every 40 ms)
                     the first start (about 4 s) turns the camera's controls into parameters
  component_container node /fiducial_finder (AprilTag component, unit korva-app-loader.service)
                     tags topic /korva/camera/$NS/tags (apriltag_msgs/AprilTagDetectionArray, the moving marker id 7)
    $ROS2 topic echo /korva/camera/$NS/tags
    $ROS2 topic hz $(camera_topic)/compressed
    $ROS2 param list /korva_camera_${NS}_nuv_cam
    $ROS2 param set /korva_camera_${NS}_nuv_cam resolution 640x480
    echo "/dev/video0 fail" >$BOARD/sim/faults   # the camera fails ("slow <ms>" for a slow one, "unplug" for one pulled out and plugged in again); : >$BOARD/sim/faults mends it
EOB
}
